/*
 * Drives an upload through its three stages: bytes are spooled to a private temporary file and
 * hashed, a multipart request is read into fields plus such a spool, and the finished form is
 * either accepted or answered with an HTTP status and text. The helpers build the inputs and run
 * one coroutine at a time on a runtime of its own. Ownership of the spool file moves along with
 * the data, from open spool to finished spool to form to accepted upload, and dropping the current
 * owner must delete the file. The tests check that by listing a temporary directory once the owner
 * is gone.
 */
#include "publish/spool.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "model/coremeta.hpp"
#include "platform/crypto.hpp"
#include "platform/runtime.hpp"
#include "publish/checks.hpp"
#include "publish/form.hpp"
#include "platform/zip_builder.hpp"
#include "support/on_runtime.hpp"
#include "support/string_body.hpp"
#include "support/temp_dir.hpp"

namespace marlith {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
namespace fs = std::filesystem;
using platform::crypto::hex_lower;

// Starts `task`, waits until it reports that it is parked, then shuts the runtime down,
// which destroys the task where it is suspended (as a cancelled request is).
void destroy_when_parked(asio::awaitable<void> task, std::future<void> parked) {
  // The single worker thread runs the task while this thread blocks below, so the wait does not
  // starve the task it waits for.
  auto rt = platform::Runtime::create({.worker_threads = 1, .blocking_threads = 2});
  // A failed assertion returns from this helper only, so the caller's own checks still run
  // afterwards.
  ASSERT_TRUE(rt);
  (void)(*rt)->spawn(std::move(task));
  // There is no time limit here: a task that never fulfils its promise hangs the test instead of
  // failing it.
  parked.wait();
  // The caller looks at the directory as soon as this helper returns, so the suspended task and
  // the spool among its locals must be gone by the end of this line. It also ends any use of the
  // caller's variables that the task captured by reference.
  rt->reset();
}

using testing::run_on_own_runtime;
using testing::TempDir;

// A file that cannot be opened reads as an empty string, because the stream state is not checked.
// A comparison with empty content therefore does not prove that the file exists.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives the same bytes for the same length, so a test can build the expected content a second
// time. The i / 7 term stretches the repeat from 256 to 896 bytes, which makes shifted or swapped
// blocks easier to notice. For i = 7 the sum is 917 + 1 = 918, and the low byte is 150.
std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

// How the chunks reach the spool: buffered, written through, the two in turn, or handed
// over as pieces to the write and hash lanes (waiting for a buffer, or passed without
// waiting and retried once the room callback ran).
enum class Writes { Buffered, Through, Alternating, Piped, Passed };

// What the write lane reported, in order.
using WrittenReports = std::pair<std::mutex, std::vector<std::uint64_t>>;

// Pieces handed to the lanes in buffers of `chunk` bytes.
asio::awaitable<Result<void>> hand_pieces(UploadSpool& spool, std::string_view bytes, std::size_t chunk,
                                          std::shared_ptr<WrittenReports> reports) {
  // The callback shares ownership of the reports because it may still run after this coroutine has
  // returned, while the spool is being finished. The lock is there because reports may arrive on
  // another thread than the one that reads them.
  spool_on_written(spool, [reports](std::uint64_t n) {
    std::lock_guard lock(reports->first);
    reports->second.push_back(n);
  });
  // The buffer keeps its full length throughout. A shorter last piece is described by the size
  // handed over with it: 300 KiB in chunks of 7000 makes 44 pieces, the last holding 6200 bytes.
  std::string buffer(chunk, 'x');
  std::set<const char*> buffers;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    const std::string_view piece = bytes.substr(at, chunk);
    std::memcpy(buffer.data(), piece.data(), piece.size());
    // Moving a heap-allocated string keeps its data address, so the set counts distinct buffers.
    // This needs chunks too long for the string's inline storage; the smallest one used here is
    // 1024 bytes.
    buffers.insert(buffer.data());
    // Handing over gives the filled buffer away and waits for another to fill next, so at most one
    // buffer is held here at any time.
    Result<std::string> next = co_await spool_hand_piece(spool, std::move(buffer), piece.size());
    if (!next) co_return fail(std::move(next.error()));
    EXPECT_EQ(next->size(), chunk) << "a buffer keeps its length";
    buffer = std::move(*next);
  }
  // The buffer returned by the last hand-over is never filled, so the loop has not counted it yet.
  buffers.insert(buffer.data());
  EXPECT_LE(buffers.size(), kPipedPieces) << "buffers are reused past the bound";
  co_return Result<void>{};
}

// Pieces passed without waiting: at the bound, the writer goes on once the room callback ran.
asio::awaitable<Result<void>> pass_pieces(UploadSpool& spool, std::string_view bytes, std::size_t chunk) {
  // The counter is shared with the callback, so it stays valid if the callback runs after this
  // coroutine has ended, and atomic, so it can be raised from another thread.
  auto rooms = std::make_shared<std::atomic<int>>(0);
  spool_on_room(spool, [rooms] { rooms->fetch_add(1); });
  std::set<const char*> buffers;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    // The counter is read before asking for a buffer, not after a refusal. If room appears between
    // the refusal and the wait, the count already differs from this value and the wait ends at
    // once; read later, that signal would be missed and the loop could spin for good.
    int seen = rooms->load();
    std::optional<std::string> buffer = spool_spare_piece(spool, chunk);
    // While it waits, the coroutine posts itself back to its executor, which lets other work on
    // that executor run. A raised counter is only a hint, so the request for a buffer is repeated
    // until it succeeds.
    while (!buffer) {
      while (rooms->load() == seen) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      // Taken again before the retry, for the same reason as the first reading.
      seen = rooms->load();
      buffer = spool_spare_piece(spool, chunk);
    }
    EXPECT_EQ(buffer->size(), chunk) << "a buffer keeps its length";
    buffers.insert(buffer->data());
    const std::string_view piece = bytes.substr(at, chunk);
    std::memcpy(buffer->data(), piece.data(), piece.size());
    // The buffer is given away without getting one in return; used buffers are expected to come
    // back through spool_spare_piece, which is what the address count below checks.
    Result<void> passed = spool_pass_piece(spool, std::move(*buffer), piece.size());
    if (!passed) co_return fail(std::move(passed.error()));
  }
  EXPECT_LE(buffers.size(), kPipedPieces) << "buffers are reused past the bound";
  co_return Result<void>{};
}

// Spools the bytes from open to finish in the chosen way and passes on the first error. The
// directory and the bytes are taken by value so that the coroutine frame owns them, since the
// writers below only hold views into them across suspensions.
asio::awaitable<Result<FinishedSpool>> spool_chunks(std::string dir, std::string bytes, std::size_t chunk,
                                                    Writes writes = Writes::Buffered,
                                                    SpoolDigests digests = SpoolDigests::Sha256AndMd5) {
  Result<UploadSpool> spool = co_await open_spool(dir, {}, digests);
  if (!spool) co_return fail(std::move(spool.error()));
  if (writes == Writes::Piped) {
    auto reports = std::make_shared<WrittenReports>();
    Result<void> handed = co_await hand_pieces(*spool, bytes, chunk, reports);
    if (!handed) co_return fail(std::move(handed.error()));
    // The spool is finished before the reports are examined, because only then must the last piece
    // have been reported. The lock is taken after this wait, so it is never held across a
    // suspension.
    Result<FinishedSpool> finished = co_await finish_spool(std::move(*spool), true);
    // Every report grows, one per piece, the last one the whole.
    std::lock_guard lock(reports->first);
    EXPECT_TRUE(std::is_sorted(reports->second.begin(), reports->second.end()));
    // The piece count is rounded up: 307200 bytes in chunks of 7000 give 44 reports, 3 bytes in a
    // chunk of 1024 give 1, and an empty body gives none, which is why the last report is looked
    // at only for a body with bytes.
    EXPECT_EQ(reports->second.size(), (bytes.size() + chunk - 1) / chunk);
    if (!bytes.empty()) {
      EXPECT_EQ(reports->second.back(), bytes.size());
    }
    co_return finished;
  }
  if (writes == Writes::Passed) {
    Result<void> passed = co_await pass_pieces(*spool, bytes, chunk);
    if (!passed) co_return fail(std::move(passed.error()));
    co_return co_await finish_spool(std::move(*spool), true);
  }
  // Alternating starts with a buffered write, so its first write-through finds bytes still waiting
  // in the buffer.
  bool through = writes == Writes::Through;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    // The view is cut at the end of the data, so the last piece may be shorter than the chunk.
    const std::string_view piece = std::string_view(bytes).substr(at, chunk);
    Result<void> w;
    if (through) w = co_await spool_write_through(*spool, piece);
    else w = co_await spool_write(*spool, piece);
    if (!w) co_return fail(std::move(w.error()));
    if (through) {
      // The file is read by path while the spool is still open, so bytes held back in memory would
      // show as a short size. With 100 KiB chunks in turn, the second write must leave 200 KiB on
      // disk, which means the earlier buffered chunk was written out before it.
      EXPECT_EQ(read_file(spool->path()).size(), at + piece.size()) << "written through at once";
    }
    if (writes == Writes::Alternating) through = !through;
  }
  co_return co_await finish_spool(std::move(*spool), true);
}

// Gives tests that start from a finished spool a real file in dir, written in 64 KiB chunks and
// hashed with both digests. The returned object owns that file, so it must be kept, moved on or
// released for the file to stay.
FinishedSpool spool_of(const std::string& dir, const std::string& bytes) {
  Result<FinishedSpool> s = run_on_own_runtime(spool_chunks(dir, bytes, 64 * 1024));
  EXPECT_TRUE(s) << s.error().to_string();
  return std::move(*s);
}

// ---------------------------------------------------------------- spool

TEST(UploadSpool, StreamsChunksIntoAPrivateFileWithItsDigests) {
  ::umask(022);
  const std::string big = pattern_bytes(300 * 1024);  // crosses the 256 KiB buffer
  struct Case {
    std::string bytes;
    std::size_t chunk;
    Writes writes = Writes::Buffered;
    SpoolDigests digests = SpoolDigests::Sha256AndMd5;
  };
  // The empty body makes no write call at all, so opening and finishing alone must give a valid
  // empty file. Chunks of 7000 do not divide the buffer size: the 38th spans bytes 259000 to
  // 266000 and so straddles the 262144-byte mark.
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
  // The name holds a time without leading zeros, the process id and a counter that may be zero.
  // The sweep of leftovers relies on the process id in the middle.
  const std::regex name("marlith-upload-[1-9][0-9]*-" + std::to_string(::getpid()) + "-(0|[1-9][0-9]*)\\.spool");
  for (const Case& c : cases) {
    TempDir dir;
    std::string path;
    {
      // The finished spool lives in this inner block, so its destructor has run by the time the
      // directory is checked after the block.
      Result<FinishedSpool> s = run_on_own_runtime(spool_chunks(dir.path(), c.bytes, c.chunk, c.writes, c.digests));
      ASSERT_TRUE(s) << s.error().to_string();
      path = s->path();
      EXPECT_EQ(s->size(), c.bytes.size());
      EXPECT_EQ(s->sha256(), hex_lower(platform::crypto::sha256(c.bytes)));
      // Without MD5 hashing the spool reports an empty string, not a digest of nothing.
      EXPECT_EQ(s->md5(), c.digests == SpoolDigests::Sha256Only ? "" : hex_lower(platform::crypto::md5(c.bytes)));
      EXPECT_EQ(read_file(path), c.bytes);
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // Under the umask of 022 set above, a file created with the usual 0666 would end up as 0644.
      // Only a spool that asks for owner-only access passes this check.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      ASSERT_EQ(dir.files().size(), 1u);
      EXPECT_TRUE(std::regex_match(dir.files()[0], name)) << dir.files()[0];
    }
    EXPECT_TRUE(dir.files().empty()) << "a dropped finished spool removes its file";
  }
}

// A fixed clock and a private counter make the names predictable, so the test can occupy them
// beforehand.
TEST(UploadSpool, NamesSkipTakenOnesAndGiveUpAfterEight) {
  using namespace std::chrono;
  platform::ManualClock clock(system_clock::time_point(seconds(1700000000)));
  // The same instant as the clock's 1700000000 seconds, in the nanoseconds that file names use.
  const std::uint64_t nanos = 1'700'000'000'000'000'000;
  const auto pid = static_cast<std::uint32_t>(::getpid());
  struct Case {
    unsigned taken;  // names already present for counters 0..taken-1
    std::optional<std::string> error;
  };
  // With 3 names taken the counters 0, 1 and 2 collide and the open succeeds on 3. With 8 taken
  // the counters 0 to 7 all collide, and the open reports an error instead of trying a ninth name.
  const Case cases[] = {
      {0, std::nullopt},
      {3, std::nullopt},
      {8, "open upload spool: name kept colliding: File exists (os error 17)"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (unsigned i = 0; i < c.taken; ++i) dir.touch(spool_file_name(nanos, pid, i));
    std::atomic<std::uint64_t> counter{0};
    Result<UploadSpool> s =
        run_on_own_runtime(open_spool(dir.path(), SpoolNaming{.clock = &clock, .counter = &counter}));
    if (c.error) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().to_string(), *c.error);
      // A failed open adds no file and leaves the ones it collided with alone, since they may
      // belong to other uploads.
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
  // The default action of SIGXFSZ ends the process, so the signal is ignored before the limit
  // drops; only then does a write past it return an error. The destructor works in the opposite
  // order, limit first and handler second.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lower = saved_;
    // Only the soft limit is lowered. The hard limit stays, so an unprivileged process can raise
    // the soft one again. The limit holds for the whole process and affects other file writes made
    // while the object lives.
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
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
  // The spool buffers 256 KiB. Writing 300 KiB overflows that buffer, so the write itself meets
  // the 100 KiB limit. Writing 150 KiB still fits, so the write succeeds and the error appears
  // only when finishing flushes the buffer.
  const Case cases[] = {
      {"dropped unfinished", 1000, std::nullopt, false, std::nullopt},
      {"write fails", bytes.size(), 100 * 1024, false, "write upload spool: File too large (os error 27)"},
      {"final flush fails", 150 * 1024, 100 * 1024, true, "write upload spool: File too large (os error 27)"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The coroutine reads its captures through the lambda object, so the lambda is kept in a named
    // variable that outlives the run. The captured locals outlive it too, because the run ends
    // before this iteration does.
    auto task = [&]() -> asio::awaitable<std::optional<std::string>> {
      Result<UploadSpool> spool = co_await open_spool(dir.path());
      EXPECT_TRUE(spool);
      // Declared after the spool and filled after the open, so the limit covers just the write and
      // the finish and is lifted again before the spool is destroyed.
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
    // By the time the run returns, the coroutine's locals are destroyed, so the directory check
    // that follows sees the state after the spool was dropped.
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
  // What the system answers to a reservation of 2^60 bytes depends on the file system, so only the
  // start of that message is fixed. 2^63 is one more than the largest signed 64-bit file offset,
  // so its error text is known in full.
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
      // A refused reservation leaves no finished spool to examine.
      continue;
    }
    ASSERT_TRUE(f) << c.what << ": " << f.error().to_string();
    EXPECT_EQ(read_file(f->path()), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(f->path().c_str(), &st), 0);
    // Block counts are in units of 512 bytes and show the space really held, which the file's
    // length does not. The full 4 MiB reservation would be 8192 blocks and 100 KiB of data needs
    // about 200, so staying under 2048 shows that the unused tail was given back.
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, std::uint64_t{1024 * 1024}) << c.what;
  }
}

TEST(UploadSpool, ReleasedFilesAreRemovedByTheirOwner) {
  TempDir dir;
  // Releasing the path takes the file away from the finished spool. Without it, the temporary
  // would delete the file at the end of this statement.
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
    // More than the spool's buffer holds, so part of the data has reached the file when the task
    // stops.
    std::string data = pattern_bytes(300 * 1024);
    EXPECT_TRUE(co_await spool_write(*spool, data));
    // The timer is far longer than any test run; it only gives the coroutine a place to stay
    // suspended with the spool still open.
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
    // Counted before the promise is fulfilled, since the runtime may be torn down right after
    // that. Fulfilling the promise also makes this plain variable visible to the waiting test
    // thread.
    files_while_parked = dir.files().size();
    parked.set_value();
    co_await never.async_wait(asio::use_awaitable);
  };
  destroy_when_parked(task(), parked.get_future());
  EXPECT_EQ(files_while_parked, 1u);
  EXPECT_TRUE(dir.files().empty());
}

// The process id in a file's name decides its fate: spools of a running process stay, those of a
// process that is gone are removed, and names that do not fit the pattern are left alone.
TEST(UploadSpool, StartUpSweepRemovesSpoolsOfDeadProcesses) {
  TempDir dir;
  const auto self = static_cast<std::uint32_t>(::getpid());
  // The parent process serves as another process that is known to be running.
  const auto live = static_cast<std::uint32_t>(::getppid());
  // Spools with this process's own id are swept as well. Before any upload has started, such a
  // file can only come from an earlier process that had the same id, so the sweep belongs at
  // start-up and not later.
  const std::string own = spool_file_name(5, self, 1);
  // Linux hands out no process id this large, so no running process can own this file.
  const std::string dead = spool_file_name(5, INT_MAX, 2);
  // Besides the live process's spool, these are a name with one number too few, an unrelated file
  // and a name whose process id is not a number.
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

  // A directory that does not exist yet counts as nothing to sweep and is not an error.
  Result<std::size_t> none = sweep_stale_spool_files(dir.path() + "/missing");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

// ---------------------------------------------------------------- form

constexpr std::string_view kBoundary = "----twine7d3b";

// Setting filename also adds a content type to the part. The nameless flag leaves out the name
// parameter altogether, which differs on the wire from sending an empty name.
struct Part {
  std::string name;
  std::string data;
  std::optional<std::string> filename{};
  bool nameless = false;
};

// Joins the parts into one body with CRLF line ends and a closing delimiter. Nothing is escaped,
// so names must not contain quotes and data must not contain the boundary line. An empty list
// gives just the closing delimiter.
std::string multipart_body(const std::vector<Part>& parts) {
  std::string out;
  for (const Part& p : parts) {
    out += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data";
    if (!p.nameless) out += "; name=\"" + p.name + "\"";
    if (p.filename) out += "; filename=\"" + *p.filename + "\"\r\nContent-Type: application/octet-stream";
    out += "\r\n\r\n" + p.data + "\r\n";
  }
  return out + "--" + std::string(kBoundary) + "--\r\n";
}

// Holds a request together with the body it reads from. The request is given the address of the
// body member, so the object must stay where it is, neither copied nor moved, while the request is
// in use.
struct PostedForm {
  testing::StringBody body;
  http::Request request;

  explicit PostedForm(std::string bytes, std::optional<std::string> content_type = std::nullopt,
                      std::optional<std::string> content_length = std::nullopt)
      : body(std::move(bytes), 10'000) {
    request.reset("POST", "/legacy/", http::Version::Http11);
    request.headers().add("content-type",
                          content_type.value_or("multipart/form-data; boundary=" + std::string(kBoundary)));
    // The declared length is set apart from the real body, so a test can claim more than a
    // gigabyte while sending a few bytes.
    if (content_length) request.headers().add("content-length", *content_length);
    request.body().reset(&body, true, std::nullopt);
  }

  // Runs the form reader to its end and returns either the form, which then owns the spool, or the
  // reply to send. The request is passed by reference and can be read only once per object, as its
  // body is consumed.
  std::expected<UploadForm, UploadReply> read(const std::string& spool_dir, bool is_admin = false) {
    FormReadOptions options{.spool_dir = spool_dir, .is_admin = is_admin};
    return run_on_own_runtime(read_upload_form(request, std::move(options)));
  }
};

TEST(UploadForm, DeclaredLength) {
  // One leading plus sign is accepted, two are not. The largest 64-bit value is still a length,
  // but one more gives no value instead of wrapping or being capped. A malformed header thus looks
  // the same as a missing one.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"100", 100},
      {"+100", 100},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"1a", std::nullopt},
      {"++1", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"1\xff", std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    http::Headers h;
    h.add("Content-Length", value);
    EXPECT_EQ(declared_upload_length(h), want) << value;
  }
  EXPECT_EQ(declared_upload_length(http::Headers{}), std::nullopt);
}

TEST(UploadForm, PermissionRefusals) {
  // Either of the first two flags lets the upload through. Otherwise the third decides between
  // 401, when there is a credential the client could send, and 403, when none is configured; the
  // last flag turns the 401 into a 403 for a credential that is valid but lacks the right.
  EXPECT_EQ(upload_permission_refusal(true, false, true), std::nullopt);
  EXPECT_EQ(upload_permission_refusal(false, true, true), std::nullopt);
  EXPECT_EQ(upload_permission_refusal(false, false, true), (UploadReply{401, "Unauthorized"}));
  // A valid credential without the right: refused, but no failed login.
  EXPECT_EQ(upload_permission_refusal(false, false, true, true),
            (UploadReply{403, "The supplied credential does not grant uploads"}));
  EXPECT_EQ(upload_permission_refusal(false, false, false),
            (UploadReply{403, "Uploads are disabled (no upload credential configured)"}));
  http::Response r = upload_response(UploadReply{400, "Missing filename"});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(std::get<std::string>(r.body), "Missing filename");
}

TEST(UploadForm, BodyComesInCappedPiecesUpToTheLimit) {
  struct Case {
    std::size_t size;
    std::uint64_t limit;
    bool over;
  };
  // The limit is inclusive: 200000 bytes pass a limit of 200000 and fail one of 199999. An empty
  // body passes a limit of zero.
  const Case cases[] = {{200'000, 200'000, false}, {200'000, 199'999, true}, {0, 0, false}};
  for (const Case& c : cases) {
    testing::StringBody source(pattern_bytes(c.size), 150'000);
    http::BodyReader reader;
    reader.reset(&source, true, std::nullopt);
    auto task = [&]() -> asio::awaitable<Result<std::string>> {
      UploadBody body(reader, c.limit);
      std::string got;
      for (;;) {
        Result<std::string_view> piece = co_await body.next();
        if (!piece) co_return fail(std::move(piece.error()));
        // An empty piece marks the end of the body, so the loop needs no length known beforehand.
        if (piece->empty()) co_return got;
        EXPECT_LE(piece->size(), kUploadPieceBytes);
        // A piece is a view that owns no bytes, so its content is copied before the next one is
        // requested.
        got += *piece;
      }
    };
    Result<std::string> got = run_on_own_runtime(task());
    if (c.over) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "upload body over the size limit");
    } else {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, pattern_bytes(c.size));
    }
  }
}

// Distinct names exercise the limit on the number of names, while one repeated name exercises the
// limit on total text without reaching the other limit first.
std::vector<Part> fields_named(std::size_t n, std::size_t value_bytes, bool distinct) {
  std::vector<Part> parts;
  for (std::size_t i = 0; i < n; ++i)
    parts.push_back({distinct ? "f" + std::to_string(i) : "summary", std::string(value_bytes, 'v')});
  return parts;
}

TEST(UploadForm, Refusals) {
  // Some cases cut this body 20 bytes short. That removes the 19-byte closing delimiter and the
  // line feed before it, so the text field has no end.
  const std::string text_part = multipart_body({{"name", "demo"}});
  const std::string file_part =
      multipart_body({{"name", "demo"}, {"content", pattern_bytes(50'000), "demo-1.0.tar.gz"}});
  // The search starts at the filename so that it skips the blank line of the first part. It finds
  // the one that ends the file part's headers, and 1000 bytes further on lies well within the
  // 50000 bytes of file data.
  const std::size_t in_file = file_part.find("\r\n\r\n", file_part.find("filename")) + 1000;
  struct Case {
    std::string what;
    std::string body;
    std::optional<std::string> content_type{};
    std::optional<std::string> content_length{};
    bool is_admin = false;
    // Makes the body fail at this offset, as when the connection breaks, in contrast to a body
    // that simply ends early. The two must lead to the same reply.
    std::optional<std::size_t> fail_at{};
    bool missing_spool_dir = false;
    UploadReply want{};
  };
  // Values sit one past their limits: 1 GiB + 1 and 5 GiB + 1 for the declared length, 64 KiB + 1
  // and 4 MiB + 1 for a field, 257 names. For the text total, 513 values of 65536 bytes are one
  // more than the 512 that make exactly 32 MiB. The declared lengths are refused although the
  // bodies are tiny.
  const Case cases[] = {
      {.what = "declared over the limit",
       .body = text_part,
       .content_length = "1073741825",
       .want = {413, "Upload is larger than this server accepts (1073741824 bytes)"}},
      {.what = "declared over the admin limit",
       .body = text_part,
       .content_length = "+5368709121",
       .is_admin = true,
       .want = {413, "Upload is larger than this server accepts (5368709120 bytes)"}},
      {.what = "not multipart",
       .body = text_part,
       .content_type = "application/x-www-form-urlencoded",
       .want = {400, "Invalid `boundary` for `multipart/form-data` request"}},
      {.what = "no boundary",
       .body = text_part,
       .content_type = "multipart/form-data",
       .want = {400, "Invalid `boundary` for `multipart/form-data` request"}},
      {.what = "not a multipart body", .body = "name=demo", .want = {400, "Invalid multipart form data"}},
      {.what = "ends inside a text field",
       .body = text_part.substr(0, text_part.size() - 20),
       .want = {400, "Invalid multipart form data"}},
      {.what = "ends inside the file",
       .body = file_part.substr(0, in_file),
       .want = {400, "Could not read uploaded file"}},
      {.what = "peer gone inside a text field",
       .body = text_part,
       .fail_at = text_part.size() - 20,
       .want = {400, "Invalid multipart form data"}},
      {.what = "peer gone inside the file",
       .body = file_part,
       .fail_at = in_file,
       .want = {400, "Could not read uploaded file"}},
      {.what = "two file parts",
       .body = multipart_body({{"file", "one", "a-1.0.tar.gz"}, {"content", "two", "b-1.0.tar.gz"}}),
       .want = {400, "Upload form has more than one file part"}},
      {.what = "field over 64 KiB",
       .body = multipart_body({{"summary", std::string(65'537, 's')}}),
       .want = {400, "Form field 'summary' is too large"}},
      {.what = "provenance over 4 MiB",
       .body = multipart_body({{"provenance", std::string(4'194'305, 'p')}}),
       .want = {400, "Form field 'provenance' is too large"}},
      {.what = "257 names",
       .body = multipart_body(fields_named(257, 1, true)),
       .want = {400, "Too many metadata fields"}},
      {.what = "over 32 MiB of text",
       .body = multipart_body(fields_named(513, 65'536, false)),
       .want = {400, "Metadata fields too large"}},
      {.what = "spool directory missing",
       .body = file_part,
       .missing_spool_dir = true,
       // The spool's directory is named ({dir}): a bare "No such file or directory" says not which.
       .want = {500,
                "Could not open upload spool: open upload spool in {dir}/missing: No such file or directory (os "
                "error 2)"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    PostedForm post(c.body, c.content_type, c.content_length);
    // Set after construction, which works because the request refers to this same body object.
    post.body.fail_at = c.fail_at;
    auto got = post.read(c.missing_spool_dir ? dir.path() + "/missing" : dir.path(), c.is_admin);
    ASSERT_FALSE(got) << c.what;
    UploadReply want = c.want;
    // The temporary directory is not known when the table is built, so its path replaces the
    // five-character placeholder here.
    if (auto at = want.text.find("{dir}"); at != std::string::npos) want.text.replace(at, 5, dir.path());
    EXPECT_EQ(got.error(), want) << c.what;
    // This also covers refusals that come after a spool was opened, such as a second file part or
    // a file that breaks off.
    EXPECT_TRUE(dir.files().empty()) << c.what;
  }
}

TEST(UploadForm, FieldsAndTheFilePart) {
  struct Case {
    std::string what;
    std::vector<Part> parts;
    std::map<std::string, std::string> fields;
    std::optional<std::string> file_name;
    std::optional<std::string> file;
  };
  // 512 values of 65536 bytes are exactly 32 MiB, the most that is accepted. The last one gets
  // other content so that the result shows which value was kept.
  std::vector<Part> many = fields_named(512, 65'536, false);
  many.back().data = std::string(65'536, 'w');
  // The part's name makes it the file, namely file or content in lower case. A file name attribute
  // alone does not: a part called File with one becomes a text field. Empty and non-UTF-8 values
  // neither replace an earlier value nor create a field.
  const Case cases[] = {
      {"file and fields",
       {{":action", "file_upload"}, {"content", "bytes", "demo-1.0.tar.gz"}, {"name", "demo"}},
       {{":action", "file_upload"}, {"name", "demo"}},
       "demo-1.0.tar.gz",
       "bytes"},
      {"file part without a file name",
       {{"file", "bytes"}, {"filename", "x.tar.gz"}},
       {{"filename", "x.tar.gz"}},
       std::nullopt,
       "bytes"},
      {"a File part is text", {{"File", "bytes", "x.tar.gz"}}, {{"File", "bytes"}}, std::nullopt, std::nullopt},
      {"nameless part", {{"", "v", std::nullopt, true}}, {{"", "v"}}, std::nullopt, std::nullopt},
      {"empty and non-UTF-8 values leave the earlier one",
       {{"summary", "kept"}, {"summary", ""}, {"summary", "\xff\xfe"}, {"other", ""}},
       {{"summary", "kept"}},
       std::nullopt,
       std::nullopt},
      {"values at their caps",
       {{"summary", std::string(65'536, 's')}, {"provenance", std::string(4'194'304, 'p')}},
       {{"summary", std::string(65'536, 's')}, {"provenance", std::string(4'194'304, 'p')}},
       std::nullopt,
       std::nullopt},
      {"32 MiB under one name, the last wins",
       many,
       {{"summary", std::string(65'536, 'w')}},
       std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    PostedForm post(multipart_body(c.parts));
    auto got = post.read(dir.path());
    ASSERT_TRUE(got) << c.what << ": " << got.error().text;
    EXPECT_EQ(got->fields, c.fields) << c.what;
    EXPECT_EQ(got->file_name, c.file_name) << c.what;
    // Checked with an assertion because the spool is dereferenced next; a missing one must stop
    // the test here.
    ASSERT_EQ(got->spool.has_value(), c.file.has_value()) << c.what;
    if (c.file) {
      EXPECT_EQ(read_file(got->spool->path()), *c.file) << c.what;
    }
  }
  TempDir dir;
  // 256 distinct names are the most that are accepted; the refusals above use 257.
  PostedForm post(multipart_body(fields_named(256, 3, true)));
  auto distinct = post.read(dir.path());
  ASSERT_TRUE(distinct);
  EXPECT_EQ(distinct->fields.size(), 256u);
}

TEST(UploadForm, ACancelledUploadLeavesNoSpool) {
  TempDir dir;
  const std::string body = multipart_body({{"content", pattern_bytes(400'000), "demo-1.0.tar.gz"}});
  PostedForm post(body);
  // The offset lies inside the 400000 bytes of file data and beyond the spool's 256 KiB buffer, so
  // the reader has a spool open when the body stops delivering.
  post.body.stall_at = 300'000;
  std::promise<void> stalled;
  std::size_t files_while_stalled = 0;
  // Called at the moment the read gets stuck. The files are counted before the promise is
  // fulfilled, because the runtime may be destroyed right after that.
  post.body.on_stall = [&] {
    files_while_stalled = dir.files().size();
    stalled.set_value();
  };
  auto task = [&]() -> asio::awaitable<void> {
    FormReadOptions options{.spool_dir = dir.path()};
    auto form = co_await read_upload_form(post.request, std::move(options));
    // Reached only if the read returns despite the stalled body. In a passing run the coroutine is
    // destroyed while suspended in the read.
    ADD_FAILURE() << "the stalled read ended";
  };
  destroy_when_parked(task(), stalled.get_future());
  EXPECT_EQ(files_while_stalled, 1u);
  EXPECT_TRUE(dir.files().empty());
}

// ---------------------------------------------------------------- checks

const std::string kMetadata = "Metadata-Version: 2.1\nName: demo-pkg\nVersion: 1.0\nRequires-Python: >=3.8\n";

// Builds a small but real zip. Leaving out METADATA still keeps the WHEEL member, so the archive
// has a dist-info directory and lacks just the file that the check looks for.
std::string wheel_bytes(bool with_metadata = true, const std::string& metadata = kMetadata) {
  std::vector<testing::ZipMember> members = {{.name = "demo_pkg/__init__.py", .data = "X = 1\n"}};
  if (with_metadata) members.push_back({.name = "demo_pkg-1.0.dist-info/METADATA", .data = metadata});
  members.push_back({.name = "demo_pkg-1.0.dist-info/WHEEL", .data = "Wheel-Version: 1.0\n"});
  return testing::build_zip(members);
}

// Sdist stands for a few plain bytes, not an archive. That is enough because the tests expect no
// look inside files without a wheel name, and the same bytes serve as a wheel that is no zip.
enum class Body : std::uint8_t { None, Wheel, WheelWithoutMetadata, Sdist };

struct FormSetup {
  std::optional<std::string> file_name;
  std::map<std::string, std::string> fields{};
  Body body = Body::Sdist;
  bool is_admin = false;
  bool upper_case_digest = false;         // send the spool's own digest in upper case
  std::optional<std::string> metadata{};  // the wheel's METADATA instead of kMetadata
};

// Builds the form directly, without a multipart request, but with a real spool file in dir. The
// upper-case digest is taken from that spool, so it cannot be combined with Body::None, and it
// replaces a sha256_digest given in the fields.
UploadForm make_form(const std::string& dir, const FormSetup& setup) {
  UploadForm form;
  form.fields = setup.fields;
  form.file_name = setup.file_name;
  form.is_admin = setup.is_admin;
  switch (setup.body) {
    case Body::None: break;
    case Body::Wheel: form.spool = spool_of(dir, wheel_bytes(true, setup.metadata.value_or(kMetadata))); break;
    case Body::WheelWithoutMetadata: form.spool = spool_of(dir, wheel_bytes(false)); break;
    case Body::Sdist: form.spool = spool_of(dir, "sdist bytes"); break;
  }
  if (setup.upper_case_digest) {
    std::string upper = form.spool->sha256();
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    form.fields["sha256_digest"] = upper;
  }
  return form;
}

// The form is moved in, so its spool ends up in the accepted upload or is destroyed with the
// refusal. The caller holds nothing that would keep the file.
std::expected<AcceptedUpload, UploadReply> check(UploadForm form, UploadCheckSettings settings) {
  return run_on_own_runtime(check_upload(std::move(form), std::move(settings)));
}

const UploadCheckSettings kAdminConfigured{.admin_configured = true};

TEST(UploadChecks, Refusals) {
  const std::string sdist = "demo-1.0.tar.gz";
  const std::string wheel = "demo_pkg-1.0-py3-none-any.whl";
  const std::string sdist_sha = hex_lower(platform::crypto::sha256("sdist bytes"));
  // One text answers several broken combinations, so the cases share it.
  const std::string mode_fields =
      "upload_time requires mirror=true or migration=true (admin); yanked fields require mirror=true";
  struct Case {
    std::string what;
    FormSetup form;
    UploadCheckSettings settings;
    UploadReply want;
  };
  // Some cases pin down how strict a comparison is: a digest with a trailing newline is not
  // trimmed, and version 1.0 does not match 1.0.post1 although it is a prefix. For a migration
  // without admin rights, the reply from the settings is passed on unchanged.
  const Case cases[] = {
      {"no file name", {.file_name = std::nullopt}, {}, {400, "Missing filename"}},
      {"no file", {.file_name = sdist, .body = Body::None}, {}, {400, "Missing file content"}},
      {"path in the name", {.file_name = "../" + sdist}, {}, {400, "Invalid filename"}},
      {"space in the name",
       {.file_name = "demo 1.0.tar.gz"},
       {},
       {400, "Invalid filename: file names may not contain spaces, quotes, '#', '%', '?', '<' or '>'"}},
      {"companion name", {.file_name = sdist + ".metadata"}, {}, {400, "Invalid filename"}},
      {"wheel of another project",
       {.file_name = wheel, .fields = {{"name", "other"}}, .body = Body::Wheel},
       {},
       {400, "wheel 'demo_pkg-1.0-py3-none-any.whl' does not belong to project 'other'"}},
      {"bad project name",
       {.file_name = sdist, .fields = {{"name", "d\xc3\xa9mo"}}},
       {},
       {400, "Invalid package name"}},
      {"digest mismatch",
       {.file_name = sdist, .fields = {{"sha256_digest", std::string(64, '0')}}},
       {},
       {400, "sha256_digest mismatch: form says " + std::string(64, '0') + ", file is " + sdist_sha}},
      {"digest with a trailing newline",
       {.file_name = sdist, .fields = {{"sha256_digest", sdist_sha + "\n"}}},
       {},
       {400, "sha256_digest mismatch: form says " + sdist_sha + "\n, file is " + sdist_sha}},
      {"version disagrees",
       {.file_name = "demo-1.0.post1.tar.gz", .fields = {{"version", "1.0"}}},
       {},
       {400, "version '1.0' does not match filename 'demo-1.0.post1.tar.gz'"}},
      {"migration without admin",
       {.file_name = sdist, .fields = {{"migration", "true"}}},
       {.admin_configured = true, .admin_refusal = UploadReply{401, "Admin credential required"}},
       {401, "Admin credential required"}},
      {"migration and mirror",
       {.file_name = sdist, .fields = {{"migration", "true"}, {"mirror", "true"}}, .is_admin = true},
       kAdminConfigured,
       {400, "migration and mirror are mutually exclusive"}},
      {"mirror without admin",
       {.file_name = sdist, .fields = {{"mirror", "true"}}},
       kAdminConfigured,
       {403, "Mirror uploads require the admin credential"}},
      {"mirror with no admin configured",
       {.file_name = sdist, .fields = {{"mirror", "true"}}},
       {},
       {403, "Mirror uploads are disabled (no admin credential configured)"}},
      {"plain with an upload time",
       {.file_name = sdist, .fields = {{"upload_time", "2024-01-01T00:00:00Z"}}},
       {},
       {400, mode_fields}},
      {"plain with yanked=false", {.file_name = sdist, .fields = {{"yanked", "false"}}}, {}, {400, mode_fields}},
      {"migration with a yank reason",
       {.file_name = sdist, .fields = {{"migration", "true"}, {"yanked_reason", "old"}}, .is_admin = true},
       kAdminConfigured,
       {400, mode_fields}},
      {"plain with attestations",
       {.file_name = sdist, .fields = {{"attestations", "[]"}}},
       {},
       {400,
        "marlith relays mirrored provenance (via the proxy and sync) but does not verify first-party attestations; "
        "re-run the upload without --attestations"}},
      {"sdist without a version",
       {.file_name = "foo.tar.gz"},
       {},
       {400,
        "version '' for 'foo.tar.gz' is not a valid PEP 440 version; marlith rejects legacy versions by default. "
        "Re-tag the release, or pass --allow-legacy-versions (MARLITH_ALLOW_LEGACY_VERSIONS=true) to accept it."}},
      {"wheel without METADATA",
       {.file_name = wheel, .body = Body::WheelWithoutMetadata},
       {},
       {400,
        "'demo_pkg-1.0-py3-none-any.whl' is not a valid wheel: expected a zip with a "
        "<name>-<version>.dist-info/METADATA file"}},
      {"wheel that is no zip",
       {.file_name = wheel, .body = Body::Sdist},
       {},
       {400,
        "'demo_pkg-1.0-py3-none-any.whl' is not a valid wheel: expected a zip with a "
        "<name>-<version>.dist-info/METADATA file"}},
      {"bad upload time",
       {.file_name = sdist, .fields = {{"migration", "true"}, {"upload_time", "yesterday"}}, .is_admin = true},
       kAdminConfigured,
       {400, "upload_time is not RFC 3339: yesterday"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto got = check(make_form(dir.path(), c.form), c.settings);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.want) << c.what;
    EXPECT_TRUE(dir.files().empty()) << c.what << ": the spool goes with the refusal";
  }
}

TEST(UploadChecks, AcceptedUploads) {
  using namespace std::chrono;
  platform::ManualClock clock(system_clock::time_point(seconds(1700000000)));
  // The clock's 1700000000 seconds as the check writes them, with six decimals. It is expected
  // wherever the form brings no upload time.
  const std::string now = "2023-11-14T22:13:20.000000Z";
  struct Case {
    std::string what;
    FormSetup form;
    UploadCheckSettings settings;
    std::string package, version, upload_time;
    Yanked yanked;
    bool mirror, is_wheel, metadata;
  };
  // Values from the form win and keep their spelling: version 1.0.RC1 is stored as sent although
  // the file name says rc1, and a given upload time keeps its offset. A mirror's yank reason is
  // trimmed, and if nothing is left of it the yanked flag counts instead. The suffix .WHL does not
  // make a wheel, so such a file may name another project.
  const Case cases[] = {
      {"wheel, name in another spelling",
       {.file_name = "Foo_Bar-1.0-py3-none-any.whl",
        .fields = {{"name", "foo.bar"}},
        .body = Body::Wheel,
        .metadata = "Metadata-Version: 2.1\nName: Foo.Bar\nVersion: 1.0\n"},
       {},
       "foo-bar",
       "1.0",
       now,
       Yanked{},
       false,
       true,
       true},
      {"upper-case .WHL is not a wheel",
       {.file_name = "demo-1.0.WHL", .fields = {{"name", "other"}, {"version", "1.0"}}},
       {},
       "other",
       "1.0",
       now,
       Yanked{},
       false,
       false,
       false},
      {"upper-case digest, version in another spelling",
       {.file_name = "demo-1.0.rc1.tar.gz", .fields = {{"version", "1.0.RC1"}}, .upper_case_digest = true},
       {},
       "demo",
       "1.0.RC1",
       now,
       Yanked{},
       false,
       false,
       false},
      {"legacy version allowed",
       {.file_name = "foo.tar.gz"},
       {.allow_legacy_versions = true},
       "foo",
       "",
       now,
       Yanked{},
       false,
       false,
       false},
      {"mirror: other project's wheel, no METADATA, attestations, legacy version, yank reason",
       {.file_name = "demo_pkg-banana-py3-none-any.whl",
        .fields = {{"mirror", "true"},
                   {"name", "other"},
                   {"attestations", "[]"},
                   {"yanked_reason", "  withdrawn \t"},
                   {"upload_time", "2020-02-02T02:02:02Z"}},
        .body = Body::WheelWithoutMetadata,
        .is_admin = true},
       kAdminConfigured,
       "other",
       "banana",
       "2020-02-02T02:02:02Z",
       Yanked::reason("withdrawn"),
       true,
       true,
       false},
      {"mirror: blank reason, yanked flag",
       {.file_name = "demo-1.0.tar.gz",
        .fields = {{"mirror", "true"}, {"yanked", "true"}, {"yanked_reason", "   "}},
        .is_admin = true},
       kAdminConfigured,
       "demo",
       "1.0",
       now,
       Yanked::flag(true),
       true,
       false,
       false},
      {"migration keeps its time and offset",
       {.file_name = "demo-1.0.tar.gz",
        .fields = {{"migration", "true"}, {"upload_time", "2024-05-01T10:00:00+01:00"}},
        .is_admin = true},
       kAdminConfigured,
       "demo",
       "1.0",
       "2024-05-01T10:00:00+01:00",
       Yanked{},
       false,
       false,
       false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    UploadForm form = make_form(dir.path(), c.form);
    // Copied before the form, and the spool in it, is moved into the check.
    std::string sha = form.spool->sha256();
    UploadCheckSettings settings = c.settings;
    // The case table is constant, so the clock is set on a copy of the settings.
    settings.clock = &clock;
    auto got = check(std::move(form), settings);
    ASSERT_TRUE(got) << c.what << ": " << got.error().text;
    EXPECT_EQ(got->package.str(), c.package) << c.what;
    EXPECT_EQ(got->version, c.version) << c.what;
    EXPECT_EQ(got->upload_time, c.upload_time) << c.what;
    EXPECT_EQ(got->yanked, c.yanked) << c.what;
    EXPECT_EQ(got->mirror, c.mirror) << c.what;
    EXPECT_EQ(got->is_wheel, c.is_wheel) << c.what;
    EXPECT_EQ(got->metadata.has_value(), c.metadata) << c.what;
    EXPECT_EQ(got->sha256, sha) << c.what;
    // Attestations sent along with a mirror upload are tolerated, but they do not turn up as
    // provenance on the accepted upload.
    EXPECT_FALSE(got->provenance) << c.what;
  }
}

TEST(UploadChecks, FilesThatSayTwoThings) {
  const std::string wheel = "demo_pkg-1.0-py3-none-any.whl";
  // Stores one member per string under the same path, so a list of two makes an archive with a
  // duplicate name, where different readers might pick different copies.
  auto wheel_of = [](const std::vector<std::string>& metadata) {
    std::vector<testing::ZipMember> members = {{.name = "demo_pkg/__init__.py", .data = "X = 1\n"}};
    for (const std::string& m : metadata) members.push_back({.name = "demo_pkg-1.0.dist-info/METADATA", .data = m});
    return testing::build_zip(members);
  };
  auto meta = [](std::string_view name, std::string_view version) {
    return fmt::format("Metadata-Version: 2.1\nName: {}\nVersion: {}\n", name, version);
  };
  const std::string sdist = "demo-1.0.tar.gz";
  const std::string md5 = hex_lower(platform::crypto::md5("sdist bytes"));
  const std::string wrong(32, '0');
  const std::string md5_mismatch = "md5_digest mismatch: form says " + wrong + ", file is " + md5;
  auto upper = [](std::string text) {
    for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return text;
  };
  const std::string wheel_says = "'" + wheel + "' is not a valid wheel: ";
  // As long as the whole limit, so any METADATA that holds it is too big. Placed after a blank
  // line it is body text, and the headers before it can still be read. Placed inside the Summary
  // header it pushes the end of the headers past the limit.
  const std::string padding(kMaxWheelMetadataBytes, 'p');
  struct Case {
    std::string what;
    std::string file_name;
    std::string bytes;
    std::map<std::string, std::string> fields;
    bool spool_md5;                   // the spool hashed MD5 (the field came before the file)
    std::optional<UploadReply> want;  // none: accepted
  };
  // Mirror copies may disagree with their file name, since they keep what upstream published, but
  // a duplicate METADATA member is refused even for them. MD5 decides only when no SHA-256 is
  // sent: a wrong MD5 next to a right SHA-256 is accepted.
  const Case cases[] = {
      {"METADATA of another project",
       wheel,
       wheel_of({meta("other", "1.0")}),
       {},
       true,
       UploadReply{400, wheel_says + "its METADATA names the project 'other', but the file name says 'demo-pkg'"}},
      {"METADATA of another version",
       wheel,
       wheel_of({meta("demo-pkg", "1.0.post1")}),
       {},
       true,
       UploadReply{400, wheel_says + "its METADATA names the version '1.0.post1', but the file name says '1.0'"}},
      {"a second Name header of another project",
       wheel,
       wheel_of({meta("demo-pkg", "1.0") + "Name: other\n"}),
       {},
       true,
       UploadReply{400, wheel_says + "its METADATA names the project 'other', but the file name says 'demo-pkg'"}},
      {"two METADATA members",
       wheel,
       wheel_of({meta("demo-pkg", "1.0"), meta("other", "1.0")}),
       {},
       true,
       UploadReply{400, wheel_says + "it holds two members named 'demo_pkg-1.0.dist-info/METADATA'"}},
      {"two members, even for a mirror copy",
       wheel,
       wheel_of({meta("demo-pkg", "1.0"), meta("demo-pkg", "1.0")}),
       {{"mirror", "true"}},
       true,
       UploadReply{400, wheel_says + "it holds two members named 'demo_pkg-1.0.dist-info/METADATA'"}},
      {"other spellings of the name and version", wheel, wheel_of({meta("Demo.PKG", "1.0.0")}), {}, true, std::nullopt},
      // Over the companion's limit the headers are checked all the same.
      {"METADATA of another project, padded over the limit",
       wheel,
       wheel_of({meta("other", "1.0") + "\n" + padding}),
       {},
       true,
       UploadReply{400, wheel_says + "its METADATA names the project 'other', but the file name says 'demo-pkg'"}},
      {"METADATA of another version, padded over the limit",
       wheel,
       wheel_of({meta("demo-pkg", "2.0") + "\n" + padding}),
       {},
       true,
       UploadReply{400, wheel_says + "its METADATA names the version '2.0', but the file name says '1.0'"}},
      {"headers that run past the limit",
       wheel,
       wheel_of({"Metadata-Version: 2.1\nSummary: " + padding + "\nName: other\n"}),
       {},
       true,
       UploadReply{400, wheel_says + "its METADATA is over 16777216 bytes and its headers do not end within them"}},
      {"METADATA of this project, padded over the limit",
       wheel,
       wheel_of({meta("demo-pkg", "1.0") + "\n" + padding}),
       {},
       true,
       std::nullopt},
      {"a mirror copy padded over the limit",
       wheel,
       wheel_of({meta("other", "2.0") + "\n" + padding}),
       {{"mirror", "true"}},
       true,
       std::nullopt},
      {"a mirror copy keeps upstream's METADATA",
       wheel,
       wheel_of({meta("other", "2.0")}),
       {{"mirror", "true"}},
       true,
       std::nullopt},
      {"MD5 alone, wrong", sdist, "sdist bytes", {{"md5_digest", wrong}}, true, UploadReply{400, md5_mismatch}},
      {"MD5 alone, wrong, sent after the file",
       sdist,
       "sdist bytes",
       {{"md5_digest", wrong}},
       false,
       UploadReply{400, md5_mismatch}},
      {"MD5 alone, right, in upper case, sent after the file",
       sdist,
       "sdist bytes",
       {{"md5_digest", upper(md5)}},
       false,
       std::nullopt},
      {"SHA-256 right, MD5 wrong",
       sdist,
       "sdist bytes",
       {{"sha256_digest", hex_lower(platform::crypto::sha256("sdist bytes"))}, {"md5_digest", wrong}},
       false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    UploadForm form;
    form.file_name = c.file_name;
    form.fields = c.fields;
    FinishedSpool spool = spool_of(dir.path(), c.bytes);
    if (c.spool_md5) {
      form.spool = std::move(spool);
    } else {
      // The digest and the size are read first, because releasing the path gives up the spool
      // object.
      std::string sha = spool.sha256();
      std::uint64_t size = spool.size();
      // A new spool takes over the same file without an MD5, as if the field had arrived after the
      // file. The check must then work out the MD5 from the file itself.
      form.spool.emplace(std::move(spool).release_path(), std::move(sha), std::string(), size);
    }
    UploadCheckSettings settings;
    // Mirror uploads need admin rights on the form and a configured admin in the settings; without
    // both the case would be refused before it reaches the wheel checks.
    if (c.fields.contains("mirror")) {
      form.is_admin = true;
      settings = kAdminConfigured;
    }
    auto got = check(std::move(form), settings);
    if (c.want) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), *c.want) << c.what;
      EXPECT_TRUE(dir.files().empty()) << c.what << ": the spool goes with the refusal";
    } else {
      ASSERT_TRUE(got) << c.what << ": " << got.error().text;
      // When MD5 is the only digest sent, the accepted upload must carry it in lower case, even if
      // the form sent upper case and the spool had none.
      if (c.fields.contains("md5_digest") && !c.fields.contains("sha256_digest")) {
        EXPECT_EQ(got->md5, md5) << c.what;
      }
    }
  }
}

TEST(UploadChecks, VersionMatchKeys) {
  // Keys are lower case, and a run of other characters becomes a single underscore, with none left
  // at either end. So 1.0.RC1 and 1-0_rc1 share the key 1_0_rc1, while 1.0 and 1.0.post1 stay
  // apart.
  const std::pair<std::string, std::string> cases[] = {
      {"1.0.RC1", "1_0_rc1"}, {"1-0_rc1", "1_0_rc1"}, {"1.0", "1_0"}, {"1.0.post1", "1_0_post1"},
      {"..1..", "1"},         {"v1\xc3\xa9", "v1"},   {"", ""},       {"1!2.0+local", "1_2_0_local"},
  };
  for (const auto& [version, key] : cases) EXPECT_EQ(version_match_key(version), key) << version;
}

// What twine sends for one file.
std::vector<Part> twine_parts(const std::string& filename, const std::string& bytes, const std::string& filetype) {
  // The digests come before the content part, so they are known when the file begins. The BLAKE2
  // value is filler and not the file's digest, so an accepted upload shows that this field is not
  // compared.
  return {
      {":action", "file_upload"},
      {"protocol_version", "1"},
      {"name", "demo-pkg"},
      {"version", "1.0"},
      {"filetype", filetype},
      {"pyversion", filetype == "sdist" ? "source" : "py3"},
      {"metadata_version", "2.1"},
      {"summary", "A demo"},
      {"requires_python", ">=3.8"},
      {"md5_digest", hex_lower(platform::crypto::md5(bytes))},
      {"sha256_digest", hex_lower(platform::crypto::sha256(bytes))},
      {"blake2_256_digest", std::string(64, 'b')},
      {"content", bytes, filename},
  };
}

// Takes both kinds of file through the whole path, from multipart body to accepted upload, with
// the fields a client really sends.
TEST(UploadChecks, TwineUploadsOfAWheelAndAnSdist) {
  struct Case {
    std::string filename, bytes, filetype;
    bool is_wheel;
  };
  // The sdist is just compressed binary data, not a tar archive; it must pass because its content
  // is not inspected.
  const Case cases[] = {
      {"demo_pkg-1.0-py3-none-any.whl", wheel_bytes(), "bdist_wheel", true},
      {"demo_pkg-1.0.tar.gz", testing::raw_deflate(pattern_bytes(100'000)), "sdist", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    {
      PostedForm post(multipart_body(twine_parts(c.filename, c.bytes, c.filetype)));
      auto form = post.read(dir.path());
      ASSERT_TRUE(form) << form.error().text;
      // The default settings have no admin configured, which is enough for a plain upload.
      auto got = check(std::move(*form), UploadCheckSettings{});
      ASSERT_TRUE(got) << c.filename << ": " << got.error().text;
      EXPECT_EQ(got->package.str(), "demo-pkg");
      EXPECT_EQ(got->filename, c.filename);
      EXPECT_EQ(got->version, "1.0");
      EXPECT_EQ(got->size, c.bytes.size());
      EXPECT_EQ(got->sha256, hex_lower(platform::crypto::sha256(c.bytes)));
      EXPECT_EQ(got->md5, hex_lower(platform::crypto::md5(c.bytes)));
      EXPECT_EQ(got->requires_python, ">=3.8");
      EXPECT_EQ(got->is_wheel, c.is_wheel);
      // The METADATA text is expected byte for byte from the wheel, while an sdist gives none.
      EXPECT_EQ(got->metadata, c.is_wheel ? std::optional<std::string>(kMetadata) : std::nullopt);
      EXPECT_EQ(read_file(got->spool.path()), c.bytes);
    }
    EXPECT_TRUE(dir.files().empty()) << "the accepted upload owns the spool until it is dropped";
  }
}

}  // namespace
}  // namespace marlith
