// staging.cpp: staging a source artifact for a streaming copy.
#include "replicate/staging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "replicate/services.hpp"
#include "model/layout.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "records/change_markers.hpp"
#include "replicate/freeze.hpp"

namespace marlith::replicate {

namespace asio = boost::asio;

// Brings a source artifact to local memory or disk with its size and digest known, so that a copy
// can be checked before or while it is written elsewhere. stage_object streams and hashes a body;
// spool_object confirms its length with the store, and copy_via_spool checks it against the
// sidecar or takes over an upload's spool. GrowingSpool does the same work while a destination
// write already follows the file. A spool file has one owner at a time: SpoolFile or GrowingSpool
// while it is filled, then the StagedSource. Digests hashed ahead are shared through a map keyed
// by spool path.
StagedSource StagedSource::memory(storage::Bytes bytes, std::string sha256) {
  StagedSource s;
  s.form_ = Form::Memory;
  s.size_ = bytes.size();
  s.bytes_ = std::move(bytes);
  s.sha256_ = std::move(sha256);
  return s;
}

// Neither opens nor checks the file: size and digest are taken on the caller's word. The form
// decides ownership, since the destructor removes the path for ReplicationSpool alone.
StagedSource StagedSource::file(Form form, std::string path, std::uint64_t size, std::string sha256) {
  StagedSource s;
  s.form_ = form;
  s.path_ = std::move(path);
  s.size_ = size;
  s.sha256_ = std::move(sha256);
  return s;
}

// The moved-from object loses its path and its spool form, so its destructor cannot remove the
// file that now belongs to this one. Its size is left as it was and means nothing afterwards.
StagedSource::StagedSource(StagedSource&& other) noexcept
    : form_(other.form_),
      bytes_(std::move(other.bytes_)),
      path_(std::move(other.path_)),
      size_(other.size_),
      sha256_(std::move(other.sha256_)) {
  other.path_.clear();
  other.form_ = Form::Memory;
}

StagedSource& StagedSource::operator=(StagedSource&& other) noexcept {
  if (this != &other) {
    // Destroying first removes a replication spool this object still owns; the move constructor
    // then builds the new state in place. It is noexcept, so the object cannot be left destroyed
    // halfway, and the self-assignment test keeps it from destroying its own source.
    this->~StagedSource();
    new (this) StagedSource(std::move(other));
  }
  return *this;
}

StagedSource::~StagedSource() {
  if (form_ == Form::ReplicationSpool && !path_.empty()) {
    std::error_code ignored;
    // A destructor has nobody to report to, so a file that cannot be removed stays on disk without
    // an error.
    std::filesystem::remove(path_, ignored);
  }
}

namespace {

// Tells apart names made by this process within the same clock reading.
std::atomic<std::uint64_t> g_spool_counter{0};

// An exclusively created spool file; removed on drop unless released.
struct SpoolFile {
  int fd = -1;
  std::string path;
  // Covers the early returns of stage_object: a failed read, a failed write or an oversized body
  // leaves no partial file behind.
  ~SpoolFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
  // Closes the descriptor and hands over the path; with both members emptied the destructor does
  // nothing, and removing the file is up to the receiver.
  std::string release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    return std::exchange(path, {});
  }
};

Result<void> open_spool_file(const std::string& dir, SpoolFile& out) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::string path = (std::filesystem::path(dir) /
                        fmt::format("marlith-upload-{}-{}-{}.spool", nanos, ::getpid(), g_spool_counter.fetch_add(1)))
                           .string();
    // O_EXCL makes an existing name fail with EEXIST instead of opening a file someone else is
    // writing. The next attempt takes a new counter value and clock reading; other errors, such as
    // a missing directory, end the loop at once.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      out.fd = fd;
      out.path = std::move(path);
      return {};
    }
    if (errno != EEXIST) return fail("open a spool for the replication copy: {}", std::strerror(errno));
  }
  return fail("open upload spool: name kept colliding");
}

// One write may take only part of the chunk: of 1,048,576 bytes with 300,000 taken, the loop goes
// on with the remaining 748,576. It blocks, so the coroutines here run it through run_blocking.
Result<void> write_all(int fd, std::string_view chunk) {
  while (!chunk.empty()) {
    ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written counts as a failure; going round again could loop without progress.
    if (n <= 0) return fail("write replication spool: {}", n < 0 ? std::strerror(errno) : "wrote nothing");
    chunk.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

constexpr std::size_t kChunk = 1024 * 1024;

// Streams `key` into memory (up to the limit) or a spool file; `expected` bounds the
// body: more bytes than that abandon the read.
asio::awaitable<Result<std::optional<StagedSource>>> stage_object(storage::StorageHandle storage, std::string key,
                                                                  std::string dir,
                                                                  std::optional<std::uint64_t> expected) {
  auto response = co_await storage->get_ranged(key, std::nullopt);
  if (!response) {
    // Absence is an empty optional, not an error, so the caller decides: spool_object passes it
    // on, copy_via_spool turns it into a failure.
    if (response.error().is(ErrorKind::NotFound)) co_return std::optional<StagedSource>{};
    co_return fail(std::move(response.error()));
  }
  // The size picks memory or disk before the first byte arrives. A known size wins; else a
  // Content-Length that parses to its last character counts; else it stays 0, which picks memory,
  // and the cap below then holds the body to 64 MiB.
  std::uint64_t declared = expected.value_or(0);
  if (!expected) {
    if (auto len = response->header("Content-Length")) {
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(len->data(), len->data() + len->size(), v);
      if (ec == std::errc{} && p == len->data() + len->size()) declared = v;
    }
  }
  // The limit is inclusive: 67,108,864 declared bytes stay in memory, one more goes to a spool.
  const bool in_memory = declared <= kInMemoryStageLimit;
  platform::crypto::Sha256 hasher;
  storage::Bytes bytes;
  SpoolFile spool;
  if (in_memory) {
    bytes.reserve(declared);
  } else {
    platform::log::debug("marlith::replicate", "staging the replication source to a spool file",
                         {{"key", key}, {"size", std::to_string(declared)}});
    auto job = [&] { return open_spool_file(dir, spool); };
    auto opening = platform::run_blocking(std::move(job));
    auto opened = co_await std::move(opening);
    if (!opened) co_return fail(std::move(opened.error()));
  }
  std::vector<char> buf(kChunk);
  std::uint64_t total = 0;
  // With a known size the cap is that size. Without one, a body held in memory may not outgrow the
  // memory limit whatever its header said, while a spooled body is unbounded here.
  const std::uint64_t cap = expected ? *expected : (in_memory ? kInMemoryStageLimit : UINT64_MAX);
  for (;;) {
    auto n = co_await response->body->read_some(buf);
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) break;
    total += *n;
    // Tested before the chunk is hashed or stored, so the excess never reaches the buffer or the
    // disk. With a cap of 100, reads of 60 and 50 stop at 110 with 60 bytes kept.
    if (total > cap) {
      if (expected)
        co_return fail("source artifact {} is longer than the {} bytes its sidecar attests; abandoning the copy", key,
                       cap);
      co_return fail("source body is longer than the {} bytes its sidecar attests; abandoning the read", cap);
    }
    // A view into buf, not a copy: the spool write must be awaited before the next read overwrites
    // it.
    std::string_view chunk(buf.data(), *n);
    hasher.update(chunk);
    if (in_memory) {
      bytes.append(chunk);
    } else {
      const int fd = spool.fd;
      auto job = [fd, chunk] { return write_all(fd, chunk); };
      auto writing = platform::run_blocking(std::move(job));
      auto wrote = co_await std::move(writing);
      if (!wrote) co_return fail(std::move(wrote.error()));
    }
  }
  std::string digest = platform::crypto::hex_lower(hasher.finish());
  if (in_memory) co_return std::optional<StagedSource>(StagedSource::memory(std::move(bytes), std::move(digest)));
  // From here the returned StagedSource removes the file. A body shorter than expected gets this
  // far too; the callers compare sizes.
  std::string path = spool.release();
  co_return std::optional<StagedSource>(
      StagedSource::file(StagedSource::Form::ReplicationSpool, std::move(path), total, std::move(digest)));
}

// Returns the byte count along with the digest, so a caller learns the spool's size from the same
// pass. Reads with blocking calls and is therefore run through run_blocking.
Result<std::pair<std::uint64_t, std::string>> hash_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open {}: {}", path, std::strerror(errno));
  platform::crypto::Sha256 hasher;
  std::vector<char> buf(kChunk);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = fail("read {}: {}", path, std::strerror(errno));
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    hasher.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return std::pair{total, platform::crypto::hex_lower(hasher.finish())};
}

using SpoolDigest = Result<std::pair<std::uint64_t, std::string>>;

// Shared by the hashing task and the copies waiting for it. An empty result means still running; a
// failed hash is stored as well, so waiters receive the error instead of waiting on.
struct AheadHash {
  std::mutex mutex;
  std::optional<SpoolDigest> result;  // under mutex
};

std::mutex g_ahead_mutex;
// Weak references: the map alone keeps no entry alive, and a lookup may find one that has expired,
// which counts as nothing hashed ahead.
std::map<std::string, std::weak_ptr<AheadHash>> g_ahead;  // under g_ahead_mutex

struct AheadHandle {
  std::string path;
  std::shared_ptr<AheadHash> entry;
  ~AheadHandle() {
    std::lock_guard lock(g_ahead_mutex);
    // Compares entries, not just paths: if the same path was registered again later, that newer
    // registration stays. This handle still holds its entry here, so its own reference can still
    // be locked.
    if (auto it = g_ahead.find(path); it != g_ahead.end() && it->second.lock() == entry) g_ahead.erase(it);
  }
};

// The spool's digest: the one hashed ahead when there is one, else hashed now.
asio::awaitable<SpoolDigest> spool_digest(const std::string& path) {
  std::shared_ptr<AheadHash> ahead;
  {
    std::lock_guard lock(g_ahead_mutex);
    // Holding a strong reference from here on lets the wait go on even if the handle is dropped
    // and the map entry erased.
    if (auto it = g_ahead.find(path); it != g_ahead.end()) ahead = it->second.lock();
  }
  if (!ahead) {
    auto job = [path] { return hash_file(path); };
    co_return co_await platform::run_blocking(std::move(job));
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(ahead->mutex);
      // The result is copied, not moved, since other copies from the same spool may read it too.
      // The lock ends with this block and is not held across the wait below.
      if (ahead->result) co_return *ahead->result;
    }
    // Polls every 2 ms; the entry has no way to wake a waiter.
    timer.expires_after(std::chrono::milliseconds(2));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

std::shared_ptr<void> hash_spool_ahead(asio::any_io_executor executor, std::string path) {
  // The temporary handle is copied and destroyed here. Its destructor runs before the path is
  // registered, so it finds no map entry of its own to erase.
  auto handle = std::make_shared<AheadHandle>(AheadHandle{path, std::make_shared<AheadHash>()});
  {
    std::lock_guard lock(g_ahead_mutex);
    // Registered before the task starts, so a copy that begins right after this call finds the
    // entry and waits rather than hashing the file itself. An earlier registration of the path is
    // replaced.
    g_ahead[path] = handle->entry;
  }
  // The task holds the entry itself, so dropping the handle does not cancel the hash: a copy
  // already waiting still gets its result, while later ones hash for themselves.
  asio::co_spawn(
      executor,
      [entry = handle->entry, path]() -> asio::awaitable<void> {
        auto job = [path] { return hash_file(path); };
        auto hashed = co_await platform::run_blocking(std::move(job));
        std::lock_guard lock(entry->mutex);
        entry->result = std::move(hashed);
      },
      asio::detached);
  return handle;
}

asio::awaitable<Result<std::optional<StagedSource>>> spool_object(storage::StorageHandle storage, std::string key,
                                                                  std::string dir) {
  // No size is passed in, so the length the response declares picks memory or disk, and the check
  // below stands in for the sidecar's size.
  auto staged = co_await stage_object(storage, key, std::move(dir), std::nullopt);
  if (!staged || !*staged) co_return std::move(staged);
  // What is set aside before an object is removed must be all of it, not a torn read.
  auto size = co_await storage->size(key);
  if (!size)
    co_return fail(std::move(size.error()).context(fmt::format("HEAD {} to confirm the read that staged it", key)));
  if (!*size) co_return fail("{} vanished while it was read to set it aside", key);
  // For example, a read that ended after 10 bytes of an object the store reports as 12 is refused,
  // and the partial spool goes with the staged object.
  if (**size != (*staged)->size())
    co_return fail("read of {} gave {} of its {} bytes; setting nothing aside on a torn read", key, (*staged)->size(),
                   **size);
  co_return std::move(staged);
}

asio::awaitable<Result<StagedSource>> copy_via_spool(const ReplicationServices& services, storage::StorageHandle source,
                                                     ValidatedProjectName package, std::string filename,
                                                     const FileState& source_state,
                                                     std::optional<std::string> spool_path) {
  if (!source_state.sidecar) co_return fail("copy verdict with no source sidecar");
  const std::string key = artifact_key(package, filename);
  const std::string sidecar_key = meta_json_key(key);
  const std::string expected = source_state.sidecar->sha256;
  const std::uint64_t expected_size = source_state.sidecar->size;

  // The upload's own file is used where it lies and the source's artifact is not fetched. The
  // UploadSpool form keeps the destructor from deleting it, so it must outlive the returned
  // object.
  if (spool_path) {
    const std::string path = *spool_path;
    auto hashed = co_await spool_digest(path);
    if (!hashed)
      co_return fail(std::move(hashed.error()).context(fmt::format("hash upload spool {} for fan-out", path)));
    // A mismatch here fails the copy without touching the source's sidecar, unlike the path below.
    if (hashed->second != expected)
      co_return fail("upload spool {} hashes to {} but its sidecar names {} for {}", path, hashed->second, expected,
                     key);
    co_return StagedSource::file(StagedSource::Form::UploadSpool, path, hashed->first, hashed->second);
  }

  auto staged = co_await stage_object(source, key, services.spool_dir.string(), expected_size);
  if (!staged) co_return fail(std::move(staged.error()).context(fmt::format("read source artifact {}", key)));
  if (!*staged)
    co_return fail(storage::NotFound{key}.into_error().context(fmt::format("read source artifact {}", key)));
  StagedSource got = std::move(**staged);
  // A body that ended early says nothing about the sidecar: the transport failed.
  if (got.size() < expected_size)
    co_return fail("read source artifact {}: body ended after {} of {} bytes", key, got.size(), expected_size);
  if (got.sha256() == expected) co_return got;

  // The caller's state may be old, so the sidecar is read again before anything is dropped.
  auto reread = co_await source->get(sidecar_key);
  if (reread) {
    auto parsed = parse_sidecar(*reread);
    // State names A, bytes hash to B. A sidecar that now names B was rewritten meanwhile and is
    // kept; one that names A or C is dropped. One that cannot be read or parsed is left alone.
    if (parsed && parsed->sha256 != got.sha256()) {
      // Set aside first: a yank written since the state was read stays recoverable.
      auto kept = co_await write_quarantine_copy(source, package, meta_json_key(filename), *reread);
      if (!kept)
        co_return fail(std::move(kept.error()).context(fmt::format("set aside stale sidecar {}", sidecar_key)));
      std::string keys[] = {sidecar_key};
      auto dropped = co_await source->delete_keys(keys);
      if (!dropped)
        co_return fail(std::move(dropped.error()).context(fmt::format("drop stale sidecar {}", sidecar_key)));
      // Comes after the deletion, so the mark stands for a change that has already happened. The
      // copy fails in any case.
      auto marked = co_await mark_dirty(source, package);
      if (!marked)
        co_return fail(std::move(marked.error())
                           .context(fmt::format("mark {} dirty after dropping stale sidecar", package.view())));
    }
  }
  co_return fail("source artifact sha mismatch for {}: sidecar {}, bytes {}; stale sidecar dropped for rebuild", key,
                 expected, got.sha256());
}

GrowingSpool::~GrowingSpool() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

// size is the full length the source should have. The GrowingFile is told it at once, before any
// byte is there, and fill uses it as the exact length to expect.
Result<GrowingSpool> GrowingSpool::open(const std::string& dir, std::uint64_t size) {
  SpoolFile spool;
  if (auto opened = open_spool_file(dir, spool); !opened) return fail(std::move(opened.error()));
  GrowingSpool out;
  // Emptying the SpoolFile moves ownership here; otherwise its destructor would close the
  // descriptor and unlink the file on return.
  out.fd_ = std::exchange(spool.fd, -1);
  out.path_ = std::exchange(spool.path, {});
  out.file_ = std::make_shared<storage::GrowingFile>(out.path_, size);
  return out;
}

// Appends through the one open descriptor, so it is meant to run once per spool, which must be
// neither moved nor released until it ends. The work sits in an inner coroutine so that its many
// exits all pass through one finish call.
asio::awaitable<Result<void>> GrowingSpool::fill(storage::StorageHandle source, std::string key, std::string sha256) {
  auto filled = [&]() -> asio::awaitable<Result<void>> {
    auto response = co_await source->get_ranged(key, std::nullopt);
    if (!response) co_return fail(std::move(response.error()));
    const std::uint64_t cap = file_->length();
    platform::crypto::Sha256 hasher;
    std::vector<char> buf(kChunk);
    std::uint64_t total = 0;
    for (;;) {
      auto n = co_await response->body->read_some(buf);
      if (!n) co_return fail(std::move(n.error()));
      if (*n == 0) break;
      total += *n;
      if (total > cap)
        co_return fail("source artifact {} is longer than the {} bytes its sidecar attests; abandoning the copy", key,
                       cap);
      std::string_view chunk(buf.data(), *n);
      hasher.update(chunk);
      const int fd = fd_;
      auto job = [fd, chunk] { return write_all(fd, chunk); };
      auto wrote = co_await platform::run_blocking(std::move(job));
      if (!wrote) co_return fail(std::move(wrote.error()));
      // Announced only after the write has returned, so a following reader is never told of bytes
      // that are not yet in the file.
      file_->grew(total);
    }
    // The upper bound was enforced chunk by chunk; with this test the length has to match exactly
    // before the digest is compared.
    if (total < cap) co_return fail("read source artifact {}: body ended after {} of {} bytes", key, total, cap);
    const std::string digest = platform::crypto::hex_lower(hasher.finish());
    // The InvalidInput kind sets a digest mismatch apart from the length errors. Readers may have
    // taken all the bytes by now; the outcome passed to finish tells them not to rely on them.
    if (digest != sha256)
      co_return fail(ErrorKind::InvalidInput, "source artifact sha mismatch for {}: sidecar {}, bytes {}", key, sha256,
                     digest);
    co_return Result<void>{};
  };
  auto outcome = co_await filled();
  // Called on success and failure alike, and the one place where followers learn how the fill
  // ended.
  file_->finish(outcome);
  co_return outcome;
}

// Call after a successful fill: the size reported is the announced length, not a count of what was
// written. Closing the descriptor and emptying the path leave this object's destructor nothing to
// remove.
StagedSource GrowingSpool::release(std::string sha256) {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  return StagedSource::file(StagedSource::Form::ReplicationSpool, std::exchange(path_, {}), file_->length(),
                            std::move(sha256));
}

asio::awaitable<Result<storage::Bytes>> read_spool_file(const StagedSource& staged) {
  if (staged.form() == StagedSource::Form::Memory) co_return staged.bytes();
  // Tested before the file is opened, so a large spool costs no allocation. The memory form was
  // returned above as a copy, and the staged object keeps its bytes.
  if (staged.size() > kInMemoryStageLimit)
    co_return fail("read staged artifact {}: {} bytes exceed the {} bytes a copy may hold in memory", staged.path(),
                   staged.size(), kInMemoryStageLimit);
  const std::string path = staged.path();
  auto job = [path]() -> Result<storage::Bytes> {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec) return fail("{}", ec.message());
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("{}", std::strerror(errno));
    storage::Bytes out(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      ssize_t n = ::read(fd, out.data() + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    return out;
  };
  auto reading = platform::run_blocking(std::move(job));
  auto read = co_await std::move(reading);
  if (!read) co_return fail(std::move(read.error()).context(fmt::format("read staged artifact {}", path)));
  co_return std::move(*read);
}

}  // namespace marlith::replicate
