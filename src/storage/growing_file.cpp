// growing_file.cpp: the growing spool and the request body that follows it.
#include "storage/growing_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/runtime.hpp"
#include "storage/forwarding_storage.hpp"

namespace marlith::storage {

// Lets one task append to a local file while another streams it out as a request body. The writer
// calls grew() once its bytes are in the file and finish() at the end; both change the state under
// mutex_ and then signal. The body's read callback asks readable_past() how far it may go, reads
// that much through run_blocking and advances its own offset. The free function at the end chooses
// between this live path and waiting for the whole file.
void GrowingFile::grew(std::uint64_t size) {
  {
    std::lock_guard lock(mutex_);
    size_ = size;
  }
  grew_.notify_one();
}

void GrowingFile::finish(Result<void> outcome) {
  {
    std::lock_guard lock(mutex_);
    // A claimed success with the wrong size becomes a failure, for example 90 of 100 bytes; a
    // failure passed in keeps its own error.
    if (outcome && size_ != length_) outcome = fail("staged {} of the {} bytes expected in {}", size_, length_, path_);
    outcome_ = std::move(outcome);
  }
  // Waiters in readable_past() and finished() have separate signals, so neither takes the other's
  // wake-up.
  grew_.notify_one();
  done_.notify_one();
}

asio::awaitable<Result<std::uint64_t>> GrowingFile::readable_past(std::uint64_t offset) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (outcome_) {
        // A failed writer stops the reader at once, even if staged bytes are still unread.
        if (!*outcome_) co_return fail(outcome_->error());
        co_return size_;
      }
      // The last byte waits for the writer's check.
      const std::uint64_t limit = length_ == 0 ? 0 : std::min(size_, length_ - 1);
      // With length 100 and all 100 bytes staged but no outcome yet, the limit is 99: a reader at
      // 99 keeps waiting, and gets 100 after a successful finish(). A zero length is handled apart
      // because 0 - 1 would wrap.
      if (limit > offset) co_return limit;
    }
    auto woken = co_await grew_.notified();
    if (!woken) co_return fail(std::move(woken.error()));
  }
}

asio::awaitable<Result<void>> GrowingFile::finished() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // Copied, not moved, so later calls and readable_past() still see the outcome.
      if (outcome_) co_return *outcome_;
    }
    auto woken = co_await done_.notified();
    if (!woken) co_return fail(std::move(woken.error()));
  }
}

namespace {

// Shared by the read callback and its blocking job; the descriptor closes when the last of them
// lets go.
struct Reading {
  int fd = -1;
  std::uint64_t offset = 0;
  ~Reading() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

platform::BodySource GrowingFile::body() {
  auto reading = std::make_shared<Reading>();
  platform::BodySource source;
  source.length = length_;
  // Holding shared_from_this() keeps the file object alive as long as the body, so it must already
  // be owned by a shared_ptr.
  source.read = [self = shared_from_this(), reading](std::span<char> buf) -> asio::awaitable<Result<std::size_t>> {
    const std::uint64_t length = self->length_;
    const std::string& path_ = self->path_;
    if (reading->offset >= length) co_return std::size_t{0};
    auto limit = co_await self->readable_past(reading->offset);
    if (!limit) co_return fail(std::move(limit.error()));
    if (*limit <= reading->offset) co_return fail("{} ended after {} of {} bytes", path_, reading->offset, length);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), *limit - reading->offset));
    const std::string path = path_;
    auto job = [reading, buf, want, path]() -> Result<std::size_t> {
      if (reading->fd < 0) {
        // Opened on the first read, inside the blocking job, and kept for the following ones.
        reading->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (reading->fd < 0) return fail(ErrorKind::Io, "open {}: {}", path, std::strerror(errno));
      }
      for (;;) {
        ssize_t n = ::pread(reading->fd, buf.data(), want, static_cast<off_t>(reading->offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(ErrorKind::Io, "read {}: {}", path, std::strerror(errno));
        // Bytes were promised up to the limit, so an empty read means the file is shorter than
        // reported; returning 0 would look like a normal end of body.
        if (n == 0) return fail(ErrorKind::Io, "read {}: nothing at offset {}", path, reading->offset);
        return static_cast<std::size_t>(n);
      }
    };
    auto got = co_await platform::run_blocking(std::move(job));
    if (!got) co_return fail(std::move(got.error()));
    // Advances by what was really read, so a short read resumes at the right place.
    reading->offset += *got;
    co_return *got;
  };
  return source;
}

asio::awaitable<Result<bool>> put_growing_file_if_absent(Storage& storage, std::string_view key,
                                                         std::shared_ptr<GrowingFile> file,
                                                         std::optional<std::string_view> content_type) {
  if (auto* growing = growing_writes_of(storage))
    co_return co_await growing->put_growing_file_if_absent(key, std::move(file), content_type);
  // Without growing support the upload starts only after the writer succeeded, so a failed spool
  // never reaches the storage.
  auto whole = co_await file->finished();
  if (!whole) co_return fail(std::move(whole.error()));
  co_return co_await storage.put_file_if_absent(key, file->path(), content_type);
}

}  // namespace marlith::storage
