// shared_body.cpp: shared bytes handed out as one piece, or as a sealed memory file.
#include "platform/http_server/shared_body.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace marlith::platform::http {

namespace {

// Below this a body goes out with one writev: a sendfile round costs more than the copy.
constexpr std::size_t seal_from = 64 * 1024;

// Frees the bytes and closes their sealed copy; found again with std::get_deleter.
struct SealedCopy {
  int fd = -1;
  void operator()(const std::string* bytes) const {
    if (fd >= 0) ::close(fd);
    delete bytes;
  }
};

// A memory file holding `bytes`, sealed so that nothing can change or
// resize it while a send refers to its pages; -1 when that fails.
int seal(const std::string& bytes) {
  int fd = ::memfd_create("marlith-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done != bytes.size() || ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class SharedBytes final : public BodyStream {
 public:
  explicit SharedBytes(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
  std::optional<FileSpan> memory_file() const override {
    if (done_) return std::nullopt;
    auto* sealed = std::get_deleter<SealedCopy>(bytes_);
    if (!sealed || sealed->fd < 0) return std::nullopt;
    return FileSpan{sealed->fd, 0, bytes_->size(), bytes_, true};
  }
  asio::awaitable<Result<std::string_view>> next() override {
    if (done_) co_return std::string_view();
    done_ = true;
    co_return std::string_view(*bytes_);
  }
  std::optional<std::string_view> untaken() const {
    if (done_) return std::nullopt;
    return std::string_view(*bytes_);
  }

 private:
  std::shared_ptr<const std::string> bytes_;
  bool done_ = false;
};

}  // namespace

StreamedBody shared_body(std::shared_ptr<const std::string> bytes) {
  const std::uint64_t length = bytes->size();
  return StreamedBody{std::make_unique<SharedBytes>(std::move(bytes)), length};
}

std::shared_ptr<const std::string> sealed_bytes(std::string bytes) {
  if (bytes.size() < seal_from) return std::make_shared<const std::string>(std::move(bytes));
  const int fd = seal(bytes);
  return std::shared_ptr<const std::string>(new std::string(std::move(bytes)), SealedCopy{fd});
}

std::optional<std::string_view> shared_bytes_of(const BodyStream& body) {
  auto* shared = dynamic_cast<const SharedBytes*>(&body);
  if (!shared) return std::nullopt;
  return shared->untaken();
}

}  // namespace marlith::platform::http
