/*
 * Exercises the life of an upload spool against a real temporary directory: opening under a
 * generated name, writing, finishing, and the removal of its file. Coroutines are run to
 * completion on a runtime of their own, and the directory is then listed to see what stayed
 * behind. A spool owns its file until the path is released, so most tests let the object die and
 * expect an empty directory. The last test covers files that no object owns, left behind by other
 * processes.
 */
#include "publish/spool.hpp"

#include <gtest/gtest.h>

#include "publish/upload_fixture.hpp"
#include "support/temp_dir.hpp"

namespace marlith {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
namespace fs = std::filesystem;
using namespace upload_testing;
using platform::crypto::hex_lower;
using testing::run_on_own_runtime;
using testing::TempDir;

TEST(UploadSpool, StreamsChunksIntoAPrivateFileWithItsDigests) {
  ::umask(022);
  const std::string big = pattern_bytes(300 * 1024);  // crosses the 256 KiB buffer
  struct Case {
    std::string bytes;
    std::size_t chunk;
    Writes writes = Writes::Buffered;
    SpoolDigests digests = SpoolDigests::Sha256AndMd5;
  };
  // With 7000-byte chunks neither the buffer nor the input ends on a chunk edge: the 38th chunk
  // runs from 259000 to 266000, across 262144, and the 44th holds just 6200 of the 307200 bytes.
  const Case cases[] = {{"", 1},
                        {"abc", 1},
                        {big, big.size()},
                        {big, 1},
                        {big, 7000},
                        {big, 7000, Writes::Through},
                        {big, 100 * 1024, Writes::Alternating},
                        {big, 70 * 1024, Writes::Through, SpoolDigests::Sha256Only},
                        {big, 7000, Writes::Buffered, SpoolDigests::Sha256Only},
                        {big, 7000, Writes::Piped},
                        {big, 64 * 1024, Writes::Piped, SpoolDigests::Sha256Only},
                        {"abc", 1024, Writes::Piped},
                        {big, 7000, Writes::Passed, SpoolDigests::Sha256Only},
                        {"abc", 1024, Writes::Passed}};
  // Three numbers make up the name: a nonzero one, this process's pid and a counter that may be 0,
  // all without leading zeros.
  const std::regex name("marlith-upload-[1-9][0-9]*-" + std::to_string(::getpid()) + "-(0|[1-9][0-9]*)\\.spool");
  for (const Case& c : cases) {
    TempDir dir;
    // The inner block ends the finished spool's life while the directory still exists, so the
    // removal can be observed.
    std::string path;
    {
      Result<FinishedSpool> s = run_on_own_runtime(spool_chunks(dir.path(), c.bytes, c.chunk, c.writes, c.digests));
      ASSERT_TRUE(s) << s.error().to_string();
      path = s->path();
      EXPECT_EQ(s->size(), c.bytes.size());
      EXPECT_EQ(s->sha256(), hex_lower(platform::crypto::sha256(c.bytes)));
      EXPECT_EQ(s->md5(), c.digests == SpoolDigests::Sha256Only ? "" : hex_lower(platform::crypto::md5(c.bytes)));
      EXPECT_EQ(read_file(path), c.bytes);
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // Under the umask set above, a file created with the usual 0666 would end up 0644; 0600
      // shows that the spool asks for owner-only access itself.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      ASSERT_EQ(dir.files().size(), 1u);
      EXPECT_TRUE(std::regex_match(dir.files()[0], name)) << dir.files()[0];
    }
    EXPECT_TRUE(dir.files().empty()) << "a dropped finished spool removes its file";
  }
}

TEST(UploadSpool, NamesSkipTakenOnesAndGiveUpAfterEight) {
  using namespace std::chrono;
  platform::ManualClock clock(system_clock::time_point(seconds(1700000000)));
  // The same instant as the manual clock, in nanoseconds, which lets the test work out the exact
  // names the open will try.
  const std::uint64_t nanos = 1'700'000'000'000'000'000;
  const auto pid = static_cast<std::uint32_t>(::getpid());
  struct Case {
    unsigned taken;  // names already present for counters 0..taken-1
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {0, std::nullopt},
      {3, std::nullopt},
      {8, "open upload spool: name kept colliding: File exists (os error 17)"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // With three names taken, counters 0 to 2 collide and the open must settle on 3. With eight
    // taken, 0 to 7 all collide and it fails, leaving the existing files in place.
    for (unsigned i = 0; i < c.taken; ++i) dir.touch(spool_file_name(nanos, pid, i));
    std::atomic<std::uint64_t> counter{0};
    Result<UploadSpool> s =
        run_on_own_runtime(open_spool(dir.path(), SpoolNaming{.clock = &clock, .counter = &counter}));
    if (c.error) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().to_string(), *c.error);
      EXPECT_EQ(dir.files().size(), c.taken);
    } else {
      ASSERT_TRUE(s) << s.error().to_string();
      EXPECT_EQ(s->path(), dir.path() + "/" + spool_file_name(nanos, pid, c.taken));
    }
  }
  TempDir dir;
  Result<UploadSpool> missing = run_on_own_runtime(open_spool(dir.path() + "/gone"));
  ASSERT_FALSE(missing);
  // The message names the directory: a bare "No such file or directory" leaves the operator guessing.
  EXPECT_EQ(missing.error().to_string(),
            "open upload spool in " + dir.path() + "/gone: No such file or directory (os error 2)");
}

// Lowers the file-size limit for one scope, so writes past it fail with EFBIG.
class FileSizeLimit {
 public:
  // SIGXFSZ by default kills the process on a write past the limit; ignoring it makes the write
  // return EFBIG instead. The limit applies to the whole process.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lower = saved_;
    // Just the soft limit drops: raising it again up to an unchanged hard limit needs no
    // privilege.
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  // The limit goes back up before the signal handler returns, so the default action is never in
  // force while the limit is low.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_{};
};

TEST(UploadSpool, EveryFailureAndDropRemovesTheFile) {
  const std::string bytes = pattern_bytes(300 * 1024);
  struct Case {
    std::string what;
    std::size_t write_bytes;
    std::optional<rlim_t> size_limit;
    bool finish;
    std::optional<std::string> error;  // of the write or the finish
  };
  // The limit is the same 100 KiB in both failing cases, but the amount written decides where it
  // bites: 300 KiB overflows the 256 KiB buffer and fails inside the write, while 150 KiB stays
  // buffered and fails at the finish.
  const Case cases[] = {
      {"dropped unfinished", 1000, std::nullopt, false, std::nullopt},
      {"write fails", bytes.size(), 100 * 1024, false, "write upload spool: File too large (os error 27)"},
      {"final flush fails", 150 * 1024, 100 * 1024, true, "write upload spool: File too large (os error 27)"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto task = [&]() -> asio::awaitable<std::optional<std::string>> {
      Result<UploadSpool> spool = co_await open_spool(dir.path());
      EXPECT_TRUE(spool);
      // Declared after the spool, so it is destroyed first and the normal limit is back when the
      // spool is dropped.
      std::optional<FileSizeLimit> limit;
      if (c.size_limit) limit.emplace(*c.size_limit);
      Result<void> w = co_await spool_write(*spool, std::string_view(bytes).substr(0, c.write_bytes));
      if (!w) co_return w.error().to_string();
      if (c.finish) {
        Result<FinishedSpool> f = co_await finish_spool(std::move(*spool), false);
        if (!f) co_return f.error().to_string();
      }
      co_return std::nullopt;
    };
    EXPECT_EQ(run_on_own_runtime(task()), c.error) << c.what;
    EXPECT_TRUE(dir.files().empty()) << c.what;
  }
}

TEST(UploadSpool, ReservedBlocksAreRefusedWholeOrGivenBackPastAShorterEnd) {
  const std::string bytes = pattern_bytes(100 * 1024);
  struct Case {
    std::string what;
    std::uint64_t reserve;
    std::optional<std::string> error;  // a prefix of the open's
  };
  // 2^63 is one more than the largest signed 64-bit file offset, hence its exact error. For 2^60
  // the test pins just the prefix.
  const Case cases[] = {
      {"more than any disk holds", std::uint64_t{1} << 60, "reserve upload spool: "},
      {"past the largest offset", std::uint64_t{1} << 63, "reserve upload spool: File too large (os error 27)"},
      {"more than is written", 4 * 1024 * 1024, std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto task = [&]() -> asio::awaitable<Result<FinishedSpool>> {
      Result<UploadSpool> spool =
          co_await open_spool(dir.path(), {}, SpoolDigests::Sha256Only, SpoolWriteback::Lazy, c.reserve);
      if (!spool) co_return fail(std::move(spool.error()));
      Result<void> w = co_await spool_write(*spool, bytes);
      if (!w) co_return fail(std::move(w.error()));
      co_return co_await finish_spool(std::move(*spool), false);
    };
    Result<FinishedSpool> f = run_on_own_runtime(task());
    if (c.error) {
      ASSERT_FALSE(f) << c.what;
      EXPECT_TRUE(f.error().to_string().starts_with(*c.error)) << c.what << ": " << f.error().to_string();
      EXPECT_TRUE(dir.files().empty()) << c.what;
      continue;
    }
    ASSERT_TRUE(f) << c.what << ": " << f.error().to_string();
    EXPECT_EQ(read_file(f->path()), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(f->path().c_str(), &st), 0);
    // st_blocks counts 512-byte units, so it shows space held past the end of the file, which the
    // content check can't. The 100 KiB written need about 200 blocks; a kept 4 MiB reservation
    // would show 8192.
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, std::uint64_t{1024 * 1024}) << c.what;
  }
}

TEST(UploadSpool, ReleasedFilesAreRemovedByTheirOwner) {
  TempDir dir;
  // The spool object dies at the end of this statement, yet the file is still readable below:
  // releasing the path passes the duty of removal to the caller.
  std::string path = std::move(spool_of(dir.path(), "wheel bytes")).release_path();
  EXPECT_EQ(read_file(path), "wheel bytes");
  remove_spool_file(path);
  EXPECT_TRUE(dir.files().empty());
  remove_spool_file(path);  // already gone: no error
}

TEST(UploadSpool, ATaskDestroyedMidWriteLeavesNoFile) {
  TempDir dir;
  std::promise<void> parked;
  std::size_t files_while_parked = 0;
  auto task = [&]() -> asio::awaitable<void> {
    Result<UploadSpool> spool = co_await open_spool(dir.path());
    EXPECT_TRUE(spool);
    std::string data = pattern_bytes(300 * 1024);
    EXPECT_TRUE(co_await spool_write(*spool, data));
    // Keeps the coroutine suspended with the spool alive in its frame, so that destroying the
    // frame is what has to remove the file.
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
    // Stored before the promise is fulfilled, so a thread that has waited on the future sees the
    // value.
    files_while_parked = dir.files().size();
    parked.set_value();
    co_await never.async_wait(asio::use_awaitable);
  };
  destroy_when_parked(task(), parked.get_future());
  EXPECT_EQ(files_while_parked, 1u);
  EXPECT_TRUE(dir.files().empty());
}

TEST(UploadSpool, StartUpSweepRemovesSpoolsOfDeadProcesses) {
  TempDir dir;
  const auto self = static_cast<std::uint32_t>(::getpid());
  // The parent is a running process other than this one, so its spool must survive the sweep.
  const auto live = static_cast<std::uint32_t>(::getppid());
  const std::string own = spool_file_name(5, self, 1);
  // INT_MAX lies above the highest pid Linux hands out, so no running process can match it.
  const std::string dead = spool_file_name(5, INT_MAX, 2);
  const std::string kept[] = {spool_file_name(5, live, 3), "marlith-upload-1-2.spool", "notes.txt",
                              "marlith-upload-1-x-3.spool"};
  for (const auto& n : {own, dead}) dir.touch(n);
  for (const auto& n : kept) dir.touch(n);
  Result<std::size_t> removed = sweep_stale_spool_files(dir.path());
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_EQ(*removed, 2u);
  std::vector<std::string> want(std::begin(kept), std::end(kept));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(dir.files(), want);

  // A directory that doesn't exist counts as nothing to sweep, not as an error.
  Result<std::size_t> none = sweep_stale_spool_files(dir.path() + "/missing");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

}  // namespace
}  // namespace marlith
