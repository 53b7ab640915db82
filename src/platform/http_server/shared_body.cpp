// shared_body.cpp: shared bytes handed out as one piece.
#include "platform/http_server/shared_body.hpp"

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

std::optional<std::string_view> shared_bytes_of(const BodyStream& body) {
  auto* shared = dynamic_cast<const SharedBytes*>(&body);
  if (!shared) return std::nullopt;
  return shared->untaken();
}

}  // namespace marlith::platform::http
