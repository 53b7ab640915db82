// shared_body.cpp: shared bytes handed out as one piece.
#include "platform/http_server/shared_body.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace marlith::platform::http {

namespace {

class SharedBytes final : public BodyStream {
 public:
  explicit SharedBytes(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
  asio::awaitable<Result<std::string_view>> next() override {
    if (done_) co_return std::string_view();
    done_ = true;
    co_return std::string_view(*bytes_);
  }

 private:
  std::shared_ptr<const std::string> bytes_;
  bool done_ = false;
};

class SealedBody final : public BodyStream {
 public:
  explicit SealedBody(std::shared_ptr<const SealedBytes> bytes) : bytes_(std::move(bytes)) {}
  std::optional<FileSpan> file_span() const override {
    if (bytes_->fd() < 0 || done_) return std::nullopt;
    return FileSpan{bytes_->fd(), 0, bytes_->bytes().size(), bytes_, true};
  }
  asio::awaitable<Result<std::string_view>> next() override {
    if (done_) co_return std::string_view();
    done_ = true;
    co_return std::string_view(bytes_->bytes());
  }

 private:
  std::shared_ptr<const SealedBytes> bytes_;
  bool done_ = false;
};

// A memfd holding `bytes`, sealed against every change; -1 when one cannot be made.
int sealed_file(const std::string& bytes) {
  int fd = ::memfd_create("marlith-page", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  std::size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  if (at != bytes.size() || ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

SealedBytes::SealedBytes(std::string bytes) : bytes_(std::move(bytes)) {
  if (bytes_.size() >= seal_from) fd_ = sealed_file(bytes_);
}

SealedBytes::~SealedBytes() {
  if (fd_ >= 0) ::close(fd_);
}

StreamedBody shared_body(std::shared_ptr<const std::string> bytes) {
  const std::uint64_t length = bytes->size();
  return StreamedBody{std::make_unique<SharedBytes>(std::move(bytes)), length};
}

StreamedBody shared_body(std::shared_ptr<const SealedBytes> bytes) {
  const std::uint64_t length = bytes->bytes().size();
  return StreamedBody{std::make_unique<SealedBody>(std::move(bytes)), length};
}

}  // namespace marlith::platform::http
