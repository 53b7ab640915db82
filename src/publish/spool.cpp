// spool.cpp: spool files: exclusive create, buffered writes hashed on lanes of the blocking pool,
// the finishing flush and sync, removal, and the start-up sweep of stale spools.
#include "publish/spool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <limits>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/async_primitives.hpp"

namespace marlith {

namespace asio = boost::asio;
namespace crypto = platform::crypto;

namespace {

constexpr std::string_view kLogTarget = "marlith::publish";
constexpr std::string_view kNamePrefix = "marlith-upload-";
constexpr std::string_view kNameSuffix = ".spool";

std::atomic<std::uint64_t> g_spool_counter{0};

// Every spool file this process made and has not removed: what an interrupted command
// removes on its way out.
struct LiveSpools {
  std::mutex mutex;
  std::set<std::string> paths;
};

LiveSpools& live_spools() {
  static LiveSpools* live = new LiveSpools();  // never destroyed: exit paths may still use it
  return *live;
}

void note_live_spool(const std::string& path) {
  LiveSpools& live = live_spools();
  std::lock_guard lock(live.mutex);
  live.paths.insert(path);
}

Error os_error(std::string what, int err) {
  return Error(fmt::format("{} (os error {})", std::strerror(err), err), ErrorKind::Io)
      .set_code({ErrorCode::Domain::Os, err})
      .context(std::move(what));
}

std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("write upload spool", errno));
    }
    if (n == 0) return fail(ErrorKind::Io, "write upload spool: the file accepted zero bytes");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Allocates the blocks for `bytes` without changing the file's size, so the writes need
// no delayed allocation of their own.
Result<void> reserve_blocks(int fd, std::uint64_t bytes) {
  if (bytes == 0) return {};
  if (bytes > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return fail(os_error("reserve upload spool", EFBIG));
  int r = 0;
  do r = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
  while (r != 0 && errno == EINTR);
  if (r == 0 || errno == EOPNOTSUPP || errno == ENOSYS) return {};
  return fail(os_error("reserve upload spool", errno));
}

// The pid field of a spool file name; none for another name.
std::optional<std::uint64_t> spool_name_pid(std::string_view name) {
  if (!name.starts_with(kNamePrefix) || !name.ends_with(kNameSuffix)) return std::nullopt;
  name.remove_prefix(kNamePrefix.size());
  name.remove_suffix(kNameSuffix.size());
  std::uint64_t fields[3] = {};
  for (int i = 0; i < 3; ++i) {
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fields[i]);
    if (ec != std::errc() || end == name.data()) return std::nullopt;
    name.remove_prefix(static_cast<std::size_t>(end - name.data()));
    if (i < 2) {
      if (!name.starts_with('-')) return std::nullopt;
      name.remove_prefix(1);
    }
  }
  if (!name.empty()) return std::nullopt;
  return fields[1];
}

bool process_gone(std::uint64_t pid) {
  // Neither 0 nor a value beyond pid_t names a process (and kill() would read them as
  // process groups or wrap).
  if (pid == 0 || pid > static_cast<std::uint64_t>(INT_MAX)) return true;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

std::string spool_file_name(std::uint64_t unix_nanos, std::uint32_t pid, std::uint64_t counter) {
  return fmt::format("{}{}-{}-{}{}", kNamePrefix, unix_nanos, pid, counter, kNameSuffix);
}

// ---- FinishedSpool ----

FinishedSpool::FinishedSpool(std::string path, std::string sha256, std::string md5, std::uint64_t size)
    : path_(std::move(path)), sha256_(std::move(sha256)), md5_(std::move(md5)), size_(size) {}

FinishedSpool::~FinishedSpool() {
  if (!path_.empty()) remove_spool_file(path_);
}

FinishedSpool::FinishedSpool(FinishedSpool&& other) noexcept
    : path_(std::exchange(other.path_, std::string())),
      sha256_(std::move(other.sha256_)),
      md5_(std::move(other.md5_)),
      size_(other.size_) {}

FinishedSpool& FinishedSpool::operator=(FinishedSpool&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) remove_spool_file(path_);
    path_ = std::exchange(other.path_, std::string());
    sha256_ = std::move(other.sha256_);
    md5_ = std::move(other.md5_);
    size_ = other.size_;
  }
  return *this;
}

std::string FinishedSpool::release_path() && { return std::exchange(path_, std::string()); }

// ---- UploadSpool ----

// Shared with the blocking jobs in flight, so a task dropped mid-write leaves them a
// valid buffer and descriptor; the descriptor closes with the last owner.
//
// A full buffer is written by a job that the writer awaits (a failure is the caller's),
// while each digest hashes it on a lane of its own: a job on the blocking pool that
// takes the handed buffers in order and runs until none is left. Reading the upload,
// writing it and the digests overlap; a buffer goes back to the free list once the
// write and every digest are done with it.
struct UploadSpool::State {
  // Buffers handed over and not yet free, at most: a digest slower than the
  // disk holds the writer back here.
  static constexpr std::size_t kMaxHanded = 16;
  enum Lane : std::size_t { Write, Sha256, Md5, kLanes };

  std::string path;
  int fd = -1;
  std::string buffer;  // filling; owned by the writer's task
  std::uint64_t size = 0;
  std::uint64_t written = 0;  // bytes in the file; the write jobs' own
  std::uint64_t sent = 0;     // of which sent towards the disk
  static constexpr std::uint64_t kWritebackBytes = 1024 * 1024;
  crypto::Sha256 sha256;
  crypto::Md5 md5;
  bool with_md5 = true;
  bool early_writeback = false;
  bool finished = false;
  std::uint64_t reserved = 0;  // bytes whose blocks were allocated at the open
  asio::thread_pool* pool = nullptr;

  std::mutex m;
  std::condition_variable changed;
  std::deque<std::string> handed;  // in order; the front is number `first`
  std::uint64_t first = 0;
  std::uint64_t done[kLanes] = {};  // buffers each lane has finished
  bool running[kLanes] = {};
  std::size_t writebacks = 0;  // jobs sending written bytes on; the descriptor outlives them
  std::vector<std::string> free;

  // Pieces handed by spool_hand_piece, each taken in order by a write lane and a lane
  // per digest; the front is number `piped_first`.
  enum PipeLane : std::size_t { PipeWrite, PipeHash, PipeMd5, kPipeLanes };
  struct Piece {
    std::string bytes;  // its length is kept, so a buffer is never cleared for reuse
    std::size_t size = 0;
  };
  std::deque<Piece> piped;
  std::uint64_t piped_first = 0;
  std::uint64_t piped_done[kPipeLanes] = {};
  bool piped_running[kPipeLanes] = {};
  std::size_t piped_buffers = 0;  // made so far, the writer's included
  std::vector<std::string> piped_free;
  std::optional<Error> piped_error;  // the first failed write; later pieces are not written
  std::function<void(std::uint64_t)> on_written;
  std::function<void()> on_room;
  bool room_wanted = false;     // spool_spare_piece had none since on_room last ran
  platform::Notify piped_room;  // a piece went through every lane

  State(std::string p, int f, bool md5_too, bool early)
      : path(std::move(p)), fd(f), with_md5(md5_too), early_writeback(early) {}
  ~State() {
    if (fd >= 0) ::close(fd);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  std::size_t lanes() const { return with_md5 ? kLanes : Md5; }
  std::size_t piped_lanes() const { return with_md5 ? kPipeLanes : PipeMd5; }
  std::uint64_t total() const { return first + handed.size(); }

  // With `m` held: frees the buffers that every lane has passed.
  void release() {
    std::uint64_t passed = *std::min_element(done, done + lanes());
    for (; first < passed; ++first) {
      free.push_back(std::move(handed.front()));
      free.back().clear();
      handed.pop_front();
    }
    changed.notify_all();
  }

  // With `m` held: waits until the digest lanes have taken everything handed and the
  // writeback jobs are done.
  void wait_idle(std::unique_lock<std::mutex>& lock) {
    changed.wait(lock, [&] {
      return !running[Sha256] && !running[Md5] && writebacks == 0 && !piped_running[PipeWrite] &&
             !piped_running[PipeHash] && !piped_running[PipeMd5];
    });
  }

  // With `m` held: frees the pieces that every lane has passed.
  void release_piped() {
    const std::uint64_t passed = *std::min_element(piped_done, piped_done + piped_lanes());
    if (passed == piped_first) return;
    for (; piped_first < passed; ++piped_first) {
      piped_free.push_back(std::move(piped.front().bytes));
      piped.pop_front();
    }
    piped_room.notify_one();
    // Only a writer that found no buffer is called back: each call wakes a thread, which
    // may take the CPU from the lane that made it.
    if (on_room && room_wanted) {
      room_wanted = false;
      on_room();
    }
  }

  // Runs on the blocking pool: one lane's pieces in order, until it has none left.
  static void run_piped(const std::shared_ptr<State>& s, PipeLane lane) {
    std::unique_lock lock(s->m);
    while (s->piped_done[lane] < s->piped_first + s->piped.size()) {
      const Piece& piece = s->piped[s->piped_done[lane] - s->piped_first];  // stays put until every lane passes it
      const std::string_view bytes(piece.bytes.data(), piece.size);
      const bool failed = s->piped_error.has_value();
      lock.unlock();
      if (lane == PipeHash) {
        s->sha256.update(bytes);
      } else if (lane == PipeMd5) {
        s->md5.update(bytes);
      } else if (!failed) {
        Result<void> r = write_all(s->fd, bytes);
        if (r) {
          s->start_writeback(bytes.size(), &s);
          if (s->on_written) s->on_written(s->written);
        } else {
          lock.lock();
          s->piped_error = std::move(r.error());
          lock.unlock();
        }
      }
      lock.lock();
      ++s->piped_done[lane];
      s->release_piped();
    }
    s->piped_running[lane] = false;
    s->changed.notify_all();
  }

  void hash(Lane lane, std::string_view bytes) {
    if (lane == Sha256) sha256.update(bytes);
    else md5.update(bytes);
  }

  // Runs on the blocking pool: one lane's buffers in order, until it has none left.
  static void run_lane(const std::shared_ptr<State>& s, Lane lane) {
    std::unique_lock lock(s->m);
    while (s->done[lane] < s->total()) {
      const std::string& bytes = s->handed[s->done[lane] - s->first];
      lock.unlock();
      s->hash(lane, bytes);
      lock.lock();
      ++s->done[lane];
      s->release();
    }
    s->running[lane] = false;
    s->changed.notify_all();
  }

  // On the writer's task: queues the full buffer for the digests and takes a fresh one.
  const std::string* hand(const std::shared_ptr<State>& self) {
    std::lock_guard lock(m);
    handed.push_back(std::move(buffer));
    if (!free.empty()) {
      buffer = std::move(free.back());
      free.pop_back();
    } else {
      buffer = std::string();
      buffer.reserve(kSpoolBufferBytes);
    }
    for (std::size_t l = Sha256; l < lanes(); ++l) {
      if (running[l]) continue;
      running[l] = true;
      auto lane = static_cast<Lane>(l);
      asio::post(*pool, [self, lane] { run_lane(self, lane); });
    }
    return &handed.back();
  }

  // Runs on the blocking pool: writes a handed buffer, then waits until there is room
  // for one more.
  Result<void> write_handed(const std::shared_ptr<State>& self, const std::string& bytes) {
    Result<void> r = write_all(fd, bytes);
    if (r) start_writeback(bytes.size(), &self);
    std::unique_lock lock(m);
    ++done[Write];
    release();
    changed.wait(lock, [&] { return handed.size() < kMaxHanded; });
    return r;
  }

  // The kernel starts writing the new bytes to the disk now, so the sync at the
  // finish is left little to do. Sending them costs about a third of the write
  // itself, so a job of its own does it for every MiB, off the writer's path.
  void start_writeback(std::size_t n, const std::shared_ptr<State>* self = nullptr) {
    written += n;
    if (!early_writeback || written - sent < kWritebackBytes) return;
    const auto at = static_cast<off_t>(sent);
    const auto len = static_cast<off_t>(written - sent);
    sent = written;
    if (self == nullptr) {
      (void)::sync_file_range(fd, at, len, SYNC_FILE_RANGE_WRITE);
      return;
    }
    {
      std::lock_guard lock(m);
      ++writebacks;
    }
    asio::post(*pool, [s = *self, at, len] {
      (void)::sync_file_range(s->fd, at, len, SYNC_FILE_RANGE_WRITE);
      std::lock_guard lock(s->m);
      --s->writebacks;
      s->changed.notify_all();
    });
  }

  // Runs on the blocking pool, once the lanes are idle: writes out the filling buffer.
  Result<void> drain() {
    Result<void> r = write_through(buffer);
    buffer.clear();
    return r;
  }

  // Runs on the blocking pool, once the lanes are idle.
  Result<void> write_through(std::string_view bytes) {
    sha256.update(bytes);
    if (with_md5) md5.update(bytes);
    Result<void> r = write_all(fd, bytes);
    if (r) start_writeback(bytes.size());
    return r;
  }

  // Runs on the blocking pool.
  void settle() {
    std::unique_lock lock(m);
    wait_idle(lock);
  }
};

namespace {

// Writes the full buffer out, so its failure is the caller's, while the digests
// take it on their lanes.
asio::awaitable<Result<void>> hand_off(const std::shared_ptr<UploadSpool::State>& state) {
  const std::string* full = state->hand(state);
  auto job = [state, full]() { return state->write_handed(state, *full); };
  Result<void> written = co_await platform::run_blocking(std::move(job));
  co_return written;
}

}  // namespace

UploadSpool::UploadSpool(std::shared_ptr<State> state) : state_(std::move(state)) {}
UploadSpool::~UploadSpool() { discard(); }
UploadSpool::UploadSpool(UploadSpool&&) noexcept = default;
UploadSpool& UploadSpool::operator=(UploadSpool&& other) noexcept {
  if (this != &other) {
    discard();
    state_ = std::move(other.state_);
  }
  return *this;
}

const std::string& UploadSpool::path() const { return state_->path; }
std::uint64_t UploadSpool::size() const { return state_->size; }

void UploadSpool::discard() {
  if (state_ && !state_->finished) remove_spool_file(state_->path);
  state_.reset();
}

asio::awaitable<Result<UploadSpool>> open_spool(std::string dir, SpoolNaming naming, SpoolDigests digests,
                                                SpoolWriteback writeback, std::uint64_t reserve) {
  const platform::Clock& clock = naming.clock ? *naming.clock : platform::real_clock();
  std::atomic<std::uint64_t>& counter = naming.counter ? *naming.counter : g_spool_counter;
  const bool md5_too = digests == SpoolDigests::Sha256AndMd5;
  const bool early = writeback == SpoolWriteback::Early;
  auto job = [dir = std::move(dir), &clock, &counter, md5_too, early,
              reserve]() -> Result<std::shared_ptr<UploadSpool::State>> {
    int last_err = 0;
    for (unsigned attempt = 0; attempt < kSpoolNameAttempts; ++attempt) {
      std::uint64_t nanos = clock.now_utc().unix_nanos_or_zero();
      std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
      std::string path = join(dir, spool_file_name(nanos, static_cast<std::uint32_t>(::getpid()), n));
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        note_live_spool(path);
        auto state = std::make_shared<UploadSpool::State>(std::move(path), fd, md5_too, early);
        if (Result<void> r = reserve_blocks(fd, reserve); !r) {
          remove_spool_file(state->path);
          return fail(std::move(r.error()));
        }
        state->reserved = reserve;
        return state;
      }
      last_err = errno;
      if (last_err != EEXIST) return fail(os_error(fmt::format("open upload spool in {}", dir), last_err));
    }
    return fail(os_error("open upload spool: name kept colliding", last_err));
  };
  Result<std::shared_ptr<UploadSpool::State>> state = co_await platform::run_blocking(std::move(job));
  if (!state) co_return fail(std::move(state.error()));
  (*state)->pool = &platform::detail::blocking_pool_for(co_await asio::this_coro::executor);
  co_return UploadSpool(std::move(*state));
}

asio::awaitable<Result<void>> spool_write(UploadSpool& spool, std::string_view chunk) {
  UploadSpool::State& s = *spool.state_;
  const std::size_t total = chunk.size();
  while (!chunk.empty()) {
    std::size_t take = std::min(kSpoolBufferBytes - s.buffer.size(), chunk.size());
    s.buffer.append(chunk.substr(0, take));
    chunk.remove_prefix(take);
    if (s.buffer.size() < kSpoolBufferBytes) break;
    Result<void> r = co_await hand_off(spool.state_);
    if (!r) co_return r;
  }
  s.size += total;
  co_return Result<void>{};
}

asio::awaitable<Result<void>> spool_write_through(UploadSpool& spool, std::string_view chunk) {
  // Bytes buffered by spool_write go first; the job holds the state, so a task dropped
  // mid-write leaves it a valid descriptor.
  auto job = [state = spool.state_, chunk]() -> Result<void> {
    state->settle();
    if (!state->buffer.empty()) {
      Result<void> r = state->drain();
      if (!r) return r;
    }
    return state->write_through(chunk);
  };
  Result<void> r = co_await platform::run_blocking(std::move(job));
  if (!r) co_return r;
  spool.state_->size += chunk.size();
  co_return Result<void>{};
}

Result<void> spool_pass_piece(UploadSpool& spool, std::string piece, std::size_t size) {
  const std::shared_ptr<UploadSpool::State>& s = spool.state_;
  using State = UploadSpool::State;
  {
    std::lock_guard lock(s->m);
    if (s->piped_error) return fail(Error(*s->piped_error));
    if (s->piped_buffers == 0) s->piped_buffers = 1;  // the writer's first buffer was its own
    s->piped.push_back(State::Piece{std::move(piece), size});
    for (std::size_t l = 0; l < s->piped_lanes(); ++l) {
      if (s->piped_running[l]) continue;
      s->piped_running[l] = true;
      auto lane = static_cast<State::PipeLane>(l);
      asio::post(*s->pool, [s, lane] { State::run_piped(s, lane); });
    }
  }
  s->size += size;
  return {};
}

std::optional<std::string> spool_spare_piece(UploadSpool& spool, std::size_t capacity) {
  UploadSpool::State& s = *spool.state_;
  std::lock_guard lock(s.m);
  if (!s.piped_free.empty()) {
    std::string next = std::move(s.piped_free.back());
    s.piped_free.pop_back();
    return next;
  }
  if (s.piped_buffers >= kPipedPieces) {
    s.room_wanted = true;
    return std::nullopt;
  }
  ++s.piped_buffers;
  return std::string(capacity, '\0');
}

void spool_on_room(UploadSpool& spool, std::function<void()> room) { spool.state_->on_room = std::move(room); }

asio::awaitable<Result<std::string>> spool_hand_piece(UploadSpool& spool, std::string piece, std::size_t size) {
  const std::size_t capacity = piece.size();
  if (auto passed = spool_pass_piece(spool, std::move(piece), size); !passed) co_return fail(std::move(passed.error()));
  for (;;) {
    {
      std::lock_guard lock(spool.state_->m);
      if (spool.state_->piped_error) co_return fail(Error(*spool.state_->piped_error));
    }
    if (auto next = spool_spare_piece(spool, capacity)) co_return std::move(*next);
    Result<void> woken = co_await spool.state_->piped_room.notified();
    if (!woken) co_return fail(std::move(woken.error()));
  }
}

asio::awaitable<Result<void>> spool_rest(UploadSpool& spool) {
  UploadSpool::State& s = *spool.state_;
  std::vector<std::string> spares;
  for (;;) {
    {
      std::lock_guard lock(s.m);
      if (s.piped_error) co_return fail(Error(*s.piped_error));
      if (s.piped.empty()) {
        spares.swap(s.piped_free);
        s.piped_buffers = 0;
        s.room_wanted = false;
        break;
      }
    }
    Result<void> woken = co_await s.piped_room.notified();
    if (!woken) co_return fail(std::move(woken.error()));
  }
  co_return Result<void>{};  // the spares are freed here, on the writer's thread
}

void spool_on_written(UploadSpool& spool, std::function<void(std::uint64_t)> written) {
  spool.state_->on_written = std::move(written);
}

asio::awaitable<Result<FinishedSpool>> finish_spool(UploadSpool spool, bool fsync_spool) {
  auto job = [state = spool.state_, fsync_spool]() -> Result<std::pair<std::string, std::string>> {
    // The top of a pool job: nothing may unwind into the pool thread.
    try {
      state->settle();
      if (state->piped_error) return fail(Error(*state->piped_error));
      Result<void> r = state->drain();
      if (!r) return fail(std::move(r.error()));
      // Truncating to the same size gives back the reserved blocks past a shorter end.
      if (state->reserved > state->size) (void)::ftruncate(state->fd, static_cast<off_t>(state->size));
      if (fsync_spool && ::fsync(state->fd) != 0) return fail(os_error("sync upload spool", errno));
      int fd = std::exchange(state->fd, -1);
      if (::close(fd) != 0) return fail(os_error("close upload spool", errno));
      std::string md5 = state->with_md5 ? crypto::hex_lower(state->md5.finish()) : std::string();
      return std::pair{crypto::hex_lower(state->sha256.finish()), std::move(md5)};
    } catch (const std::exception&) {
      return fail("background task failed");
    }
  };
  Result<std::pair<std::string, std::string>> digests = co_await platform::run_blocking(std::move(job));
  // On failure `spool` goes out of scope unfinished and removes the file.
  if (!digests) co_return fail(std::move(digests.error()));
  UploadSpool::State& s = *spool.state_;
  s.finished = true;
  co_return FinishedSpool(s.path, std::move(digests->first), std::move(digests->second), s.size);
}

void remove_spool_file(const std::string& path) {
  (void)::unlink(path.c_str());
  LiveSpools& live = live_spools();
  std::lock_guard lock(live.mutex);
  live.paths.erase(path);
}

std::size_t remove_live_spool_files() {
  LiveSpools& live = live_spools();
  std::lock_guard lock(live.mutex);
  std::size_t removed = 0;
  for (const auto& path : live.paths)
    if (::unlink(path.c_str()) == 0) ++removed;
  live.paths.clear();
  return removed;
}

Result<std::size_t> sweep_stale_spool_files(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return std::size_t{0};
    return fail(os_error(fmt::format("list spool directory {}", dir), errno));
  }
  std::size_t removed = 0;
  while (dirent* e = ::readdir(d)) {
    std::optional<std::uint64_t> pid = spool_name_pid(e->d_name);
    if (!pid) continue;
    if (*pid != static_cast<std::uint64_t>(::getpid()) && !process_gone(*pid)) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  if (removed > 0)
    platform::log::info(kLogTarget, "removed stale upload spool files", {{"dir", dir}, {"count", removed}});
  return removed;
}

}  // namespace marlith
