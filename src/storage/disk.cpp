// disk.cpp: Storage over one local directory: keys are files, writes go through a
// temporary sibling published by hard link (create-only) or rename (replace).
//
// Every path is walked from the root one directory at a time with O_NOFOLLOW,
// so no key and no symbolic link planted in the tree can lead outside the root.
// All file-system calls run on the blocking pool, one job per operation (one
// per chunk for downloads), so an abandoned call never leaves a half-done step.
#include "storage/disk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <system_error>

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/unicode.hpp"
#include "storage/batch_reads.hpp"

namespace marlith::storage {

namespace {

using platform::run_blocking;

constexpr std::string_view kTarget = "marlith::storage";
constexpr std::size_t kChunk = 65536;
// Downloads read larger pieces: each is a round trip to the blocking pool.
constexpr std::size_t kDownloadChunk = 256 * 1024;
// Lock file of put_if_match. Its ".tmp-" prefix keeps it out of listings and
// out of reach of keys; the sweep leaves it alone (no temporary-name fields).
constexpr const char* kLockName = ".tmp-lock";

std::atomic<std::uint64_t> g_temp_counter{0};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Error os_error(int err) {
  if (err == ELOOP) return Error("symbolic link not followed", ErrorKind::Io).set_code({ErrorCode::Domain::Os, err});
  return Error(fmt::format("{} (os error {})", std::system_category().message(err), err), ErrorKind::Io)
      .set_code({ErrorCode::Domain::Os, err});
}

platform::Unexpected os_fail(int err) { return fail(os_error(err)); }

// A name longer than the file system keeps cannot exist: reading it finds nothing.
bool absent_errno(int err) { return err == ENOENT || err == ENAMETOOLONG; }

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> sync_fd(int fd) {
  if (::fsync(fd) != 0) return os_fail(errno);
  return {};
}

// Opens `root`; with `create`, makes it and its ancestors first. Absent: none.
Result<std::optional<Fd>> open_root(const std::string& root, bool create) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) return fail(os_error(ec.value()).context(fmt::format("creating the data directory {}", root)));
    std::filesystem::path parent = std::filesystem::path(root).lexically_normal().parent_path();
    if (parent.empty()) parent = ".";
    if (int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); pfd >= 0) {
      Fd p(pfd);
      (void)sync_fd(p.get());
    }
    fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Fd>();
    return fail(os_error(errno).context(fmt::format("opening the data directory {}", root)));
  }
  return std::optional<Fd>(Fd(fd));
}

// Walks `dirs` below `from`, never through a symbolic link; with `create`,
// makes each missing directory and syncs its parent. A missing one: none.
Result<std::optional<Fd>> open_dirs(Fd from, std::span<const std::string_view> dirs, bool create) {
  Fd cur = std::move(from);
  for (std::string_view d : dirs) {
    std::string name(d);
    int fd = ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(cur.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return os_fail(errno);
      if (auto s = sync_fd(cur.get()); !s) return fail(std::move(s.error()));
      fd = ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      if (errno == ENOENT || (errno == ENAMETOOLONG && !create)) return std::optional<Fd>();
      return os_fail(errno);
    }
    cur = Fd(fd);
  }
  return std::optional<Fd>(std::move(cur));
}

// Where a key lives on disk, for messages.
std::string joined_path(const std::string& root, const std::vector<std::string_view>& parts) {
  return fmt::format("{}/{}", root, fmt::join(parts, "/"));
}

// A key resolved to its parent directory and its last component ("." for the root).
struct Target {
  Fd dir;
  std::string name;
};

Result<std::optional<Target>> resolve(const std::string& root, const std::vector<std::string_view>& parts,
                                      bool create) {
  auto r = open_root(root, create);
  if (!r) return fail(std::move(r.error()));
  if (!*r) return std::optional<Target>();
  if (parts.empty()) return std::optional<Target>(Target{std::move(**r), "."});
  auto d = open_dirs(std::move(**r), std::span(parts).first(parts.size() - 1), create);
  if (!d) return fail(std::move(d.error()).context(create ? "creating its directories" : "opening its directories"));
  if (!*d) return std::optional<Target>();
  return std::optional<Target>(Target{std::move(**d), std::string(parts.back())});
}

Result<std::optional<Fd>> open_dir_path(const std::string& root, const std::vector<std::string_view>& parts) {
  auto r = open_root(root, false);
  if (!r) return fail(std::move(r.error()));
  if (!*r) return std::optional<Fd>();
  return open_dirs(std::move(**r), parts, false);
}

std::string unix_ns_text(const struct timespec& t) {
  if (t.tv_sec < 0) return "0";
  if (t.tv_sec == 0) return fmt::format("{}", t.tv_nsec);
  return fmt::format("{}{:09}", t.tv_sec, t.tv_nsec);
}

std::string listing_tag(const struct stat& st) {
  return fmt::format("{}-{}", unix_ns_text(st.st_mtim), static_cast<std::uint64_t>(st.st_size));
}

// A listed name must make a key this backend accepts: temporary files, the
// lock file and names no key can address stay out of listings.
bool listable(std::string_view name, const std::string& key) {
  return platform::is_valid_utf8(name) && !name.starts_with(".tmp-") && split_key(key).has_value();
}

// Reads the entries of an open directory (without "." and ".."), in the order
// the file system yields them.
Result<std::vector<std::string>> read_dir_names(int dirfd) {
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return os_fail(errno);
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    int err = errno;
    ::close(dup);
    return os_fail(err);
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (!e) {
      int err = errno;
      ::closedir(dir);
      if (err) return os_fail(err);
      return names;
    }
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
}

// ---------------------------------------------------------------------------
// Write primitives. Content goes into a temporary sibling that is fsynced, then
// published by link or rename, then the directory is fsynced.

// Fills a new temporary sibling of `target_name` through `fill(fd)` and fsyncs it; on a
// failure the sibling goes.
template <typename Fill>
Result<std::string> fill_temp(int dirfd, std::string_view target_name, std::size_t name_max, Fill&& fill) {
  auto tmp = temp_sibling_name(target_name, name_max);
  if (!tmp) return tmp;
  int fd = ::openat(dirfd, tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return os_fail(errno);
  Fd f(fd);
  Result<void> w = fill(f.get());
  if (w) w = sync_fd(f.get());
  if (!w) {
    f.reset();
    ::unlinkat(dirfd, tmp->c_str(), 0);
    return fail(std::move(w.error()));
  }
  return tmp;
}

Result<std::string> write_temp(int dirfd, std::string_view target_name, std::string_view bytes, std::size_t name_max) {
  return fill_temp(dirfd, target_name, name_max, [&](int fd) { return write_all(fd, bytes); });
}

// Publishes `tmp` as `name` unless `name` exists; the temporary name goes either way.
Result<bool> link_if_absent(int dirfd, const std::string& tmp, const std::string& name) {
  int rc = ::linkat(dirfd, tmp.c_str(), dirfd, name.c_str(), 0);
  int err = errno;
  ::unlinkat(dirfd, tmp.c_str(), 0);
  if (rc != 0) {
    if (err == EEXIST) return false;
    return os_fail(err);
  }
  if (auto s = sync_fd(dirfd); !s) return fail(std::move(s.error()));
  return true;
}

Result<bool> write_file_if_absent(int dirfd, const std::string& name, std::string_view bytes, std::size_t name_max) {
  auto tmp = write_temp(dirfd, name, bytes, name_max);
  if (!tmp) return fail(std::move(tmp.error()));
  return link_if_absent(dirfd, *tmp, name);
}

Result<void> replace_file(int dirfd, const std::string& name, std::string_view bytes, std::size_t name_max,
                          std::optional<std::string> label) {
  auto tmp = write_temp(dirfd, name, bytes, name_max);
  if (!tmp) return fail(std::move(tmp.error()));
  if (::renameat(dirfd, tmp->c_str(), dirfd, name.c_str()) != 0) {
    Error e = os_error(errno);
    ::unlinkat(dirfd, tmp->c_str(), 0);
    if (label) e = std::move(e).context(std::move(*label));
    return fail(std::move(e));
  }
  return sync_fd(dirfd);
}

Result<std::string> copy_to_temp(int dirfd, const std::string& name, int src, std::size_t name_max) {
  return fill_temp(dirfd, name, name_max, [&](int fd) -> Result<void> {
    std::vector<char> buf(256 * 1024);
    off_t off = 0;
    for (;;) {
      ssize_t n = ::pread(src, buf.data(), buf.size(), off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_fail(errno);
      }
      if (n == 0) return {};
      off += n;
      if (auto w = write_all(fd, std::string_view(buf.data(), static_cast<std::size_t>(n))); !w) return w;
    }
  });
}

// The process's file-creation mask, read without changing it (umask() would, for a
// moment, for every thread).
mode_t process_umask() {
  static const mode_t mask = [] {
    if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
      char line[256];
      unsigned value = 0;
      bool found = false;
      while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &value) == 1;
      std::fclose(f);
      if (found) return static_cast<mode_t>(value & 0777);
    }
    mode_t m = ::umask(022);
    ::umask(m);
    return m;
  }();
  return mask;
}

// Publishes a finished spool file by hard link; across file systems it is
// copied into a temporary sibling first. The spool's content is never changed;
// its mode is: a spool is private to its owner, a stored file is created like
// every other one the backend writes.
Result<bool> link_spool_if_absent(const std::string& spool, int dirfd, const std::string& name, std::size_t name_max) {
  int sfd = ::open(spool.c_str(), O_RDONLY | O_CLOEXEC);
  if (sfd < 0) return os_fail(errno);
  Fd s(sfd);
  if (::fchmod(s.get(), 0644 & ~process_umask()) != 0) return os_fail(errno);
  // The spool's writer may not have synced it; the published name must survive a crash.
  if (auto r = sync_fd(s.get()); !r) return fail(std::move(r.error()));
  if (::linkat(AT_FDCWD, spool.c_str(), dirfd, name.c_str(), 0) == 0) {
    if (auto r = sync_fd(dirfd); !r) return fail(std::move(r.error()));
    return true;
  }
  if (errno == EEXIST) return false;
  if (errno != EXDEV) return os_fail(errno);
  auto tmp = copy_to_temp(dirfd, name, s.get(), name_max);
  if (!tmp) return fail(std::move(tmp.error()));
  return link_if_absent(dirfd, *tmp, name);
}

Result<Bytes> read_whole(int fd) {
  Bytes out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_fail(errno);
  if (S_ISDIR(st.st_mode)) return os_fail(EISDIR);
  // A device or pipe planted in the tree is not content; never block on one.
  if (!S_ISREG(st.st_mode)) return fail(Error("not a regular file", ErrorKind::Io));
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[kChunk];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Opens and reads a key's file. Absent: none; other failures: the OS error.
Result<std::optional<Bytes>> read_key(const std::string& root, const std::vector<std::string_view>& parts) {
  auto t = resolve(root, parts, false);
  if (!t) return fail(std::move(t.error()));
  if (!*t) return std::optional<Bytes>();
  int fd = ::openat((*t)->dir.get(), (*t)->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (absent_errno(errno)) return std::optional<Bytes>();
    return os_fail(errno);
  }
  Fd f(fd);
  auto b = read_whole(f.get());
  if (!b) return fail(std::move(b.error()));
  return std::optional<Bytes>(std::move(*b));
}

void walk_path(int dirfd, const std::string& name, const std::string& key, std::vector<KeyEntry>& out,
               Result<void>& status) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) status = os_fail(errno);
    return;
  }
  if (S_ISLNK(st.st_mode)) return;
  if (!S_ISDIR(st.st_mode)) {
    out.push_back(KeyEntry{key, listing_tag(st), static_cast<std::uint64_t>(st.st_size)});
    return;
  }
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) status = os_fail(errno);
    return;
  }
  Fd d(fd);
  auto names = read_dir_names(d.get());
  if (!names) {
    status = fail(std::move(names.error()));
    return;
  }
  for (const auto& n : *names) {
    std::string child = key + "/" + n;
    if (!listable(n, child)) continue;
    walk_path(d.get(), n, child, out, status);
    if (!status) return;
  }
}

// Removes stale temporary files below an open directory; counts removals.
void sweep_dir(int dirfd, std::int64_t cutoff_sec, std::uint64_t& removed, int depth) {
  if (depth > 256) return;
  auto names = read_dir_names(dirfd);
  if (!names) return;
  for (const auto& n : *names) {
    struct stat st {};
    if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      int fd = ::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      Fd d(fd);
      sweep_dir(d.get(), cutoff_sec, removed, depth + 1);
      continue;
    }
    if (!S_ISREG(st.st_mode) || st.st_mtim.tv_sec >= cutoff_sec) continue;
    // Only names of the temporary form: ".tmp-{time}-{pid}-{counter}-{target}".
    std::string_view rest(n);
    if (!rest.starts_with(".tmp-")) continue;
    rest.remove_prefix(5);
    if (rest.starts_with("-")) rest.remove_prefix(1);
    bool ok = true;
    for (int field = 0; field < 3 && ok; ++field) {
      std::size_t i = 0;
      while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
      ok = i > 0 && i < rest.size() && rest[i] == '-';
      rest.remove_prefix(ok ? i + 1 : 0);
    }
    if (!ok || rest.empty()) continue;
    if (::unlinkat(dirfd, n.c_str(), 0) == 0) ++removed;
  }
}

// ---------------------------------------------------------------------------
// Downloads

class FileReader final : public ByteReader {
 public:
  FileReader(Fd fd, std::uint64_t offset, std::uint64_t length)
      : fd_(std::make_shared<Fd>(std::move(fd))), offset_(offset), remaining_(length) {}
  ~FileReader() override {
    // Closing is a file-system call too; it goes to the blocking pool.
    if (fd_) asio::post(platform::blocking_pool(), [fd = std::move(fd_)] {});
  }

  asio::awaitable<Result<std::size_t>> read_some(std::span<char> buf) override {
    if (remaining_ == 0 || buf.empty()) co_return std::size_t{0};
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({buf.size(), remaining_, kDownloadChunk}));
    if (!chunk_ || chunk_->size() < want) chunk_ = std::make_shared<std::vector<char>>(want);
    // The job reads into a buffer it co-owns: an abandoned read must not write
    // into the caller's memory after the caller has gone.
    auto job = [fd = fd_, chunk = chunk_, off = offset_, want]() -> Result<std::size_t> {
      while (true) {
        ssize_t n = ::pread(fd->get(), chunk->data(), want, static_cast<off_t>(off));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_fail(errno);
        return static_cast<std::size_t>(n);
      }
    };
    auto got = co_await run_blocking(std::move(job));
    if (!got) co_return fail(std::move(got.error()));
    if (*got == 0) co_return fail("file ended {} bytes early", remaining_);
    std::copy_n(chunk_->data(), *got, buf.data());
    offset_ += *got;
    remaining_ -= *got;
    co_return *got;
  }

  std::optional<FileSpan> file_span() const override { return FileSpan{fd_->get(), offset_, remaining_, fd_}; }

 private:
  std::shared_ptr<Fd> fd_;
  std::shared_ptr<std::vector<char>> chunk_;
  std::uint64_t offset_;
  std::uint64_t remaining_;
};

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Resolves the keys of one batch in turn, keeping the directory of the last one
// open: keys under one directory open it once. Every step is the one resolve takes.
class BatchDirs {
 public:
  explicit BatchDirs(const std::string& root) : root_(root) {}

  // The open parent directory of `parts`; none when a directory on the way is absent.
  Result<std::optional<int>> parent(const std::vector<std::string_view>& parts) {
    std::string path;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      path += parts[i];
      path += '/';
    }
    if (!held_ || path != path_) {
      held_ = false;
      auto r = open_root(root_, false);
      if (!r) return fail(std::move(r.error()));
      std::optional<Fd> dir;
      if (*r) {
        auto d = open_dirs(std::move(**r), std::span(parts).first(parts.empty() ? 0 : parts.size() - 1), false);
        if (!d) return fail(std::move(d.error()));
        dir = std::move(*d);
      }
      dir_ = std::move(dir);
      path_ = std::move(path);
      held_ = true;
    }
    if (!dir_) return std::optional<int>();
    return std::optional<int>(dir_->get());
  }

 private:
  const std::string& root_;
  bool held_ = false;
  std::string path_;
  std::optional<Fd> dir_;
};

std::string last_part(const std::vector<std::string_view>& parts) {
  return parts.empty() ? std::string(".") : std::string(parts.back());
}

// ---------------------------------------------------------------------------

class DiskStorage final : public Storage, public BatchReads {
 public:
  DiskStorage(DiskOptions o, std::size_t name_max) : root_(std::move(o.root)), name_max_(name_max) {}

  asio::awaitable<Result<std::optional<ObjectHead>>> head(std::string_view key, HeadOptions options) override {
    // Tokens belong to conditional writes, which a directory does not offer.
    if (options.want == HeadWant::Etag) co_return fail("head_etag: no conditional writes on this backend");
    auto st = co_await stat_key(key);
    if (!st) co_return fail(std::move(st.error()));
    if (!*st) co_return std::optional<ObjectHead>();
    co_return std::optional<ObjectHead>(ObjectHead{.size = static_cast<std::uint64_t>((*st)->st_size)});
  }

  asio::awaitable<Result<ReadAnswer>> read(std::string_view key, ReadOptions options) override {
    switch (options.form) {
      case ReadForm::Whole: {
        auto bytes = co_await whole_of(key);
        if (!bytes) co_return fail(std::move(bytes.error()));
        co_return ReadAnswer{.bytes = std::move(*bytes)};
      }
      case ReadForm::WithEtag: co_return co_await read_tagged(key);
      case ReadForm::Ranged: {
        auto ranged = co_await read_ranged(key, options.range);
        if (!ranged) co_return fail(std::move(ranged.error()));
        co_return ReadAnswer{.ranged = std::move(*ranged)};
      }
    }
    co_return fail("read: unknown form");
  }

  asio::awaitable<Result<RangedResponse>> read_ranged(std::string_view key, std::optional<std::string_view> range) {
    auto parts = split_key(key);
    if (!parts) co_return fail(std::move(parts.error()));
    struct Opened {
      Fd fd;
      std::uint64_t size = 0;
      bool absent = false;
    };
    auto job = [root = root_, parts = *parts]() -> Result<Opened> {
      auto t = resolve(root, parts, false);
      if (!t) return fail(std::move(t.error()));
      if (!*t) return Opened{Fd(), 0, true};
      int fd = ::openat((*t)->dir.get(), (*t)->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        if (absent_errno(errno)) return Opened{Fd(), 0, true};
        return os_fail(errno);
      }
      Fd f(fd);
      struct stat st {};
      if (::fstat(f.get(), &st) != 0) return os_fail(errno);
      // A directory has no content to download.
      if (!S_ISREG(st.st_mode)) return Opened{Fd(), 0, true};
      return Opened{std::move(f), static_cast<std::uint64_t>(st.st_size), false};
    };
    auto opened = co_await run_blocking(std::move(job));
    if (!opened) co_return fail(std::move(opened.error()).context(fmt::format("stat {}", key)));
    if (opened->absent) co_return fail(NotFound{std::string(key)}.into_error());
    ByteRange br = parse_byte_range(range, opened->size);
    RangedResponse r = ranged_response_head(br, opened->size, "application/octet-stream");
    switch (br.kind) {
      case ByteRange::Kind::Unsatisfiable: r.body = empty_reader(); break;
      case ByteRange::Kind::Span:
        r.body = std::make_unique<FileReader>(std::move(opened->fd), br.first, br.last - br.first + 1);
        break;
      case ByteRange::Kind::Whole: r.body = std::make_unique<FileReader>(std::move(opened->fd), 0, opened->size); break;
    }
    if (!r.body) r.body = empty_reader();
    co_return r;
  }

  asio::awaitable<Result<std::optional<std::string>>> presign(std::string_view, std::chrono::nanoseconds) override {
    co_return std::optional<std::string>();
  }

  asio::awaitable<Result<void>> put_bytes(std::string_view key, Bytes bytes, std::optional<std::string_view>) override {
    auto parts = split_key(key);
    if (!parts) co_return fail(std::move(parts.error()));
    auto job = [root = root_, name_max = name_max_, parts = *parts, bytes = std::move(bytes)]() -> Result<void> {
      auto t = resolve(root, parts, true);
      Result<void> r = t ? replace_file((*t)->dir.get(), (*t)->name, bytes, name_max, std::nullopt)
                         : Result<void>(fail(std::move(t.error())));
      if (!r) return fail(std::move(r.error()).context(fmt::format("writing {}", joined_path(root, parts))));
      return r;
    };
    auto done = co_await platform::run_blocking(std::move(job));
    co_return done;
  }

  asio::awaitable<Result<bool>> put_if_absent(std::string_view key, Bytes bytes,
                                              std::optional<std::string_view>) override {
    auto parts = split_key(key);
    if (!parts) co_return fail(std::move(parts.error()));
    auto job = [root = root_, name_max = name_max_, parts = *parts, bytes = std::move(bytes)]() -> Result<bool> {
      auto t = resolve(root, parts, true);
      Result<bool> r = t ? write_file_if_absent((*t)->dir.get(), (*t)->name, bytes, name_max)
                         : Result<bool>(fail(std::move(t.error())));
      if (!r) return fail(std::move(r.error()).context(fmt::format("writing {}", joined_path(root, parts))));
      return r;
    };
    auto done = co_await platform::run_blocking(std::move(job));
    co_return done;
  }

  // A link names no MD5: a created key answers an empty text.
  asio::awaitable<Result<std::optional<std::string>>> put_file(std::string_view key, std::string_view spool_path,
                                                               FilePutOptions) override {
    using Out = std::optional<std::string>;
    auto parts = split_key(key);
    if (!parts) co_return fail(std::move(parts.error()));
    auto job = [root = root_, name_max = name_max_, parts = *parts, spool = std::string(spool_path)]() -> Result<bool> {
      auto t = resolve(root, parts, true);
      Result<bool> r = t ? link_spool_if_absent(spool, (*t)->dir.get(), (*t)->name, name_max)
                         : Result<bool>(fail(std::move(t.error())));
      if (!r)
        return fail(std::move(r.error()).context(fmt::format("storing {} as {}", spool, joined_path(root, parts))));
      return r;
    };
    auto done = co_await platform::run_blocking(std::move(job));
    if (!done) co_return fail(std::move(done.error()));
    co_return *done ? Out(std::string()) : Out();
  }

  asio::awaitable<Result<Bytes>> whole_of(std::string_view key) {
    auto parts = split_key(key);
    if (!parts) co_return fail(std::move(parts.error()));
    auto job = [root = root_, parts = *parts] { return read_key(root, parts); };
    auto r = co_await run_blocking(std::move(job));
    if (!r) co_return fail(std::move(r.error()).context(fmt::format("read {}", key)));
    if (!*r) co_return fail(NotFound{std::string(key)}.into_error());
    co_return std::move(**r);
  }

  // The answers of get, one pool trip for the whole batch.
  asio::awaitable<std::vector<Result<Bytes>>> get_batch(std::vector<std::string> keys) override {
    auto read = [](std::optional<int> dir, const std::string& name, const std::string& key) -> Result<Bytes> {
      if (!dir) return fail(NotFound{key}.into_error());
      int fd = ::openat(*dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        if (absent_errno(errno)) return fail(NotFound{key}.into_error());
        return os_fail(errno);
      }
      Fd f(fd);
      return read_whole(f.get());
    };
    auto out = co_await in_batch<Bytes>(std::move(keys), "read", read);
    co_return out;
  }

  // The answers of exists, one pool trip for the whole batch.
  asio::awaitable<std::vector<Result<bool>>> exists_batch(std::vector<std::string> keys) override {
    auto probe = [](std::optional<int> dir, const std::string& name, const std::string&) -> Result<bool> {
      if (!dir) return false;
      struct stat st {};
      if (::fstatat(*dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (absent_errno(errno)) return false;
        return os_fail(errno);
      }
      if (S_ISLNK(st.st_mode)) return os_fail(ELOOP);
      return true;
    };
    auto out = co_await in_batch<bool>(std::move(keys), "stat", probe);
    co_return out;
  }

  asio::awaitable<Result<std::vector<ListEntry>>> list_keys(std::string_view prefix, ListOptions options) override {
    if (options.form == ListForm::Level) co_return co_await list_level(prefix);
    auto every = co_await list_every(prefix);
    if (!every) co_return fail(std::move(every.error()));
    std::vector<ListEntry> out;
    out.reserve(every->size());
    for (auto& e : *every) out.push_back(ListEntry{std::move(e.key), std::nullopt, std::move(e.etag), e.size});
    if (options.form == ListForm::Page) co_return page_of(std::move(out), options.start_after, options.limit);
    co_return out;
  }

  asio::awaitable<Result<std::vector<ListEntry>>> list_level(std::string_view prefix) {
    auto parts = split_key(prefix);
    if (!parts) co_return fail(std::move(parts.error()));
    auto job = [root = root_, parts = *parts, prefix = std::string(prefix)]() -> Result<std::vector<ListEntry>> {
      auto d = open_dir_path(root, parts);
      if (!d) return fail(std::move(d.error()).context(fmt::format("list {}", prefix)));
      std::vector<ListEntry> out;
      if (!*d) return out;
      auto names = read_dir_names((*d)->get());
      if (!names) return fail(std::move(names.error()));
      for (const auto& n : *names) {
        std::string key = prefix + n;
        if (!listable(n, key)) continue;
        struct stat st {};
        if (::fstatat((*d)->get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          return fail(os_error(errno).context(fmt::format("stat {}", prefix)));
        }
        if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
        out.push_back(ListEntry{std::move(key),
                                format_last_modified(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)),
                                listing_tag(st), static_cast<std::uint64_t>(st.st_size)});
      }
      std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
      return out;
    };
    auto done = co_await platform::run_blocking(std::move(job));
    co_return done;
  }

  asio::awaitable<Result<std::vector<KeyEntry>>> list_every(std::string_view prefix) {
    std::size_t slash = prefix.rfind('/');
    std::string dir_part(slash == std::string_view::npos ? std::string_view() : prefix.substr(0, slash + 1));
    std::string fragment(slash == std::string_view::npos ? prefix : prefix.substr(slash + 1));
    if (!dir_part.empty()) {
      if (auto p = split_key(dir_part); !p) co_return fail(std::move(p.error()));
    }
    // The walk's keys view into its own copies, never the caller's text.
    auto job = [root = root_, dir_part = std::move(dir_part),
                fragment = std::move(fragment)]() -> Result<std::vector<KeyEntry>> {
      std::vector<std::string_view> parts;
      if (!dir_part.empty()) parts = *split_key(dir_part);
      auto d = open_dir_path(root, parts);
      if (!d) return fail(std::move(d.error()).context("list_all root"));
      std::vector<KeyEntry> out;
      if (!*d) return out;
      auto names = read_dir_names((*d)->get());
      if (!names) return fail(std::move(names.error()).context("list_all root"));
      Result<void> status;
      for (const auto& name : *names) {
        if (!name.starts_with(fragment)) continue;
        std::string key = dir_part + name;
        if (!listable(name, key)) continue;
        walk_path((*d)->get(), name, key, out, status);
        if (!status) return fail(std::move(status.error()));
      }
      std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
      return out;
    };
    auto done = co_await platform::run_blocking(std::move(job));
    co_return done;
  }

  asio::awaitable<Result<void>> delete_keys(std::span<const std::string> keys) override {
    auto job = [root = root_, keys = std::vector<std::string>(keys.begin(), keys.end())]() -> Result<void> {
      for (const auto& key : keys) {
        auto parts = split_key(key);
        if (!parts) return fail(std::move(parts.error()));
        auto t = resolve(root, *parts, false);
        if (!t) return fail(std::move(t.error()).context(fmt::format("delete {}", key)));
        if (!*t) continue;
        if (::unlinkat((*t)->dir.get(), (*t)->name.c_str(), 0) != 0) {
          if (absent_errno(errno)) continue;
          return fail(os_error(errno).context(fmt::format("delete {}", key)));
        }
        if (auto s = sync_fd((*t)->dir.get()); !s)
          return fail(std::move(s.error()).context(fmt::format("delete {}", key)));
      }
      return {};
    };
    auto done = co_await platform::run_blocking(std::move(job));
    co_return done;
  }

  bool supports_conditional_writes() const override { return false; }
  // Hard links and the put_if_match lock file hold across processes sharing the directory.
  bool supports_shared_lease() const override { return true; }
  bool supports_md5_check() const override { return false; }
  // Temporary names are cut to fit, so every component up to the file system's limit is stored.
  KeyLimits key_limits() const override { return KeyLimits{.component_bytes = name_max_}; }

  asio::awaitable<Result<ReadAnswer>> read_tagged(std::string_view key) {
    auto parts = split_key(key);
    if (!parts) co_return fail(std::move(parts.error()));
    auto job = [root = root_, parts = *parts]() -> Result<ReadAnswer> {
      auto b = read_key(root, parts);
      if (!b) return fail(std::move(b.error()));
      if (!*b) return ReadAnswer{.found = false};
      ETag tag = sha256_hex(**b);
      return ReadAnswer{.bytes = std::move(**b), .etag = std::move(tag)};
    };
    auto r = co_await run_blocking(std::move(job));
    if (!r) co_return fail(std::move(r.error()).context(fmt::format("get_with_etag {}", key)));
    co_return std::move(*r);
  }

  asio::awaitable<Result<std::optional<ETag>>> put_if_none_match(std::string_view key, Bytes bytes) override {
    auto parts = split_key(key);
    if (!parts) co_return fail(std::move(parts.error()));
    auto job = [root = root_, name_max = name_max_, parts = *parts,
                bytes = std::move(bytes)]() -> Result<std::optional<ETag>> {
      auto t = resolve(root, parts, true);
      if (!t) return fail(std::move(t.error()));
      ETag tag = sha256_hex(bytes);
      auto won = write_file_if_absent((*t)->dir.get(), (*t)->name, bytes, name_max);
      if (!won) return fail(std::move(won.error()));
      if (!*won) return std::optional<ETag>();
      return std::optional<ETag>(std::move(tag));
    };
    auto done = co_await platform::run_blocking(std::move(job));
    co_return done;
  }

  asio::awaitable<Result<std::optional<ETag>>> put_if_match(std::string_view key, std::string_view expected_etag,
                                                            Bytes bytes) override {
    auto parts = split_key(key);
    if (!parts) co_return fail(std::move(parts.error()));
    // One blocking job holds the lock file from the read to the rename: an
    // abandoned caller cannot leave the lock held or the sequence half done.
    auto job = [root = root_, name_max = name_max_, parts = *parts, key = std::string(key),
                expected = std::string(expected_etag), bytes = std::move(bytes)]() -> Result<std::optional<ETag>> {
      using Answer = std::optional<ETag>;
      auto r = open_root(root, false);
      if (!r) return fail(std::move(r.error()).context(fmt::format("put_if_match read {}", key)));
      if (!*r) return Answer();
      int lfd = ::openat((*r)->get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (lfd < 0) return fail(os_error(errno).context(fmt::format("put_if_match lock {}", key)));
      Fd lock(lfd);
      while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return fail(os_error(errno).context(fmt::format("put_if_match lock {}", key)));
      }
      // Closing `lock` releases it, on every path out of here.
      auto t = resolve(root, parts, false);
      if (!t) return fail(std::move(t.error()).context(fmt::format("put_if_match read {}", key)));
      if (!*t) return Answer();
      int fd = ::openat((*t)->dir.get(), (*t)->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        if (absent_errno(errno)) return Answer();
        return fail(os_error(errno).context(fmt::format("put_if_match read {}", key)));
      }
      Fd f(fd);
      auto current = read_whole(f.get());
      if (!current) return fail(std::move(current.error()).context(fmt::format("put_if_match read {}", key)));
      f.reset();
      if (sha256_hex(*current) != expected) return Answer();
      ETag tag = sha256_hex(bytes);
      auto w = replace_file((*t)->dir.get(), (*t)->name, bytes, name_max, fmt::format("put_if_match write {}", key));
      if (!w) return fail(std::move(w.error()));
      return Answer(std::move(tag));
    };
    auto done = co_await platform::run_blocking(std::move(job));
    co_return done;
  }

 private:
  // Metadata of a key's path without following a final symbolic link. Absent: none.
  asio::awaitable<Result<std::optional<struct stat>>> stat_key(std::string_view key) {
    using Answer = std::optional<struct stat>;
    auto parts = split_key(key);
    if (!parts) co_return fail(std::move(parts.error()));
    auto job = [root = root_, parts = *parts]() -> Result<Answer> {
      auto t = resolve(root, parts, false);
      if (!t) return fail(std::move(t.error()));
      if (!*t) return Answer();
      struct stat st {};
      if (::fstatat((*t)->dir.get(), (*t)->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (absent_errno(errno)) return Answer();
        return os_fail(errno);
      }
      if (S_ISLNK(st.st_mode)) return os_fail(ELOOP);
      return Answer(st);
    };
    auto r = co_await run_blocking(std::move(job));
    if (!r) co_return fail(std::move(r.error()).context(fmt::format("stat {}", key)));
    co_return *r;
  }

  // Runs `step` on each key's parent directory (none when a directory on the way is missing) and
  // last name, in one pool trip; every failure but a missing key carries `verb` and the key.
  template <typename T, typename Step>
  asio::awaitable<std::vector<Result<T>>> in_batch(std::vector<std::string> keys, const char* verb, Step step) {
    auto job = [root = root_, keys = std::move(keys), verb, step] {
      std::vector<Result<T>> out;
      out.reserve(keys.size());
      BatchDirs dirs(root);
      for (const auto& key : keys) {
        auto parts = split_key(key);
        if (!parts) {
          out.push_back(fail(std::move(parts.error())));
          continue;
        }
        auto dir = dirs.parent(*parts);
        Result<T> r = dir ? step(*dir, last_part(*parts), key) : Result<T>(fail(std::move(dir.error())));
        if (!r && !r.error().is(ErrorKind::NotFound))
          r = fail(std::move(r.error()).context(fmt::format("{} {}", verb, key)));
        out.push_back(std::move(r));
      }
      return out;
    };
    auto out = co_await run_blocking(std::move(job));
    co_return out;
  }

  std::string root_;
  std::size_t name_max_;
};

// The longest file name the file system holding `root` (or its nearest existing
// ancestor, before the root is made) keeps.
std::size_t name_max_under(const std::string& root) {
  std::filesystem::path p = std::filesystem::path(root).lexically_normal();
  if (p.empty()) p = ".";
  while (true) {
    errno = 0;
    long n = ::pathconf(p.c_str(), _PC_NAME_MAX);
    if (n > 0) return static_cast<std::size_t>(n);
    if (errno != ENOENT || !p.has_parent_path() || p.parent_path() == p) break;
    p = p.parent_path();
  }
  return kDefaultNameMax;
}

}  // namespace

std::string content_etag(std::string_view bytes) { return sha256_hex(bytes); }

Result<std::string> temp_sibling_name(std::string_view target_name, std::size_t name_max) {
  if (target_name.empty() || target_name == "." || target_name == ".." || !platform::is_valid_utf8(target_name))
    return fail("bad path");
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::uint64_t n = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
  std::string head = fmt::format(".tmp-{}-{}-{}-", ns.count(), static_cast<unsigned>(::getpid()), n);
  // The target's name only tells an operator what the file was for; the fields before
  // it make the name unique. Cut (at a character boundary) it keeps a target as long
  // as the file system allows writable.
  std::string_view tail = target_name;
  const std::size_t room = name_max > head.size() ? name_max - head.size() : 1;
  if (tail.size() > room) {
    tail = tail.substr(0, room);
    while (!tail.empty() && (static_cast<unsigned char>(tail.back()) & 0xc0) == 0x80) tail.remove_suffix(1);
    if (!tail.empty() && static_cast<unsigned char>(tail.back()) >= 0xc0) tail.remove_suffix(1);
    if (tail.empty()) tail = "x";
  }
  head += tail;
  return head;
}

asio::awaitable<Result<std::uint64_t>> sweep_stale_temp_files(std::string root, std::chrono::seconds max_age) {
  auto job = [root = std::move(root), max_age]() -> Result<std::uint64_t> {
    auto r = open_root(root, false);
    if (!r) return fail(std::move(r.error()).context(fmt::format("removing stale temporary files under {}", root)));
    std::uint64_t removed = 0;
    if (!*r) return removed;
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    sweep_dir((*r)->get(), (now - max_age).count(), removed, 0);
    return removed;
  };
  auto done = co_await platform::run_blocking(std::move(job));
  co_return done;
}

asio::awaitable<Result<StorageHandle>> open_disk_storage(DiskOptions options) {
  // A root that is a file would otherwise surface as the sweep's "Not a directory".
  auto check = [root = options.root]() -> Result<void> {
    std::error_code ec;
    auto status = std::filesystem::status(root, ec);
    if (!ec && status.type() != std::filesystem::file_type::directory)
      return fail(ErrorKind::InvalidInput, "data dir {} is not a directory", root);
    if (ec == std::errc::no_such_file_or_directory) {
      // A dangling link would fail the first write with a bare "File exists".
      std::error_code lec;
      if (std::filesystem::is_symlink(std::filesystem::symlink_status(root, lec))) {
        const auto target = std::filesystem::read_symlink(root, lec);
        return fail(ErrorKind::InvalidInput, "data dir {} is a symbolic link to {}, which does not exist", root,
                    target.string());
      }
      return {};
    }
    if (ec)
      return fail(ErrorKind::InvalidInput, "data dir {} cannot be used: {} (os error {})", root, ec.message(),
                  ec.value());
    return {};
  };
  // A named local: g++ 12 destroys a capturing lambda written inside the co_await twice.
  auto kind = co_await run_blocking(std::move(check));
  if (!kind) co_return fail(std::move(kind.error()));
  auto swept = co_await sweep_stale_temp_files(options.root, options.stale_temp_age);
  if (!swept) co_return fail(std::move(swept.error()));
  if (*swept)
    platform::log::info(kTarget, "removed stale temporary files", {{"root", options.root}, {"count", *swept}});
  auto probe = [root = options.root] { return name_max_under(root); };
  const std::size_t name_max = co_await run_blocking(std::move(probe));
  co_return StorageHandle(std::make_shared<DiskStorage>(std::move(options), name_max));
}

}  // namespace marlith::storage
