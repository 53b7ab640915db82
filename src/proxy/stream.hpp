// stream.hpp: the body that follows a fill while it writes its spool, holding back the
// last 64 KiB until the fill has verified the file, and the detached fill task.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "app/metrics.hpp"
#include "platform/http_server/message.hpp"
#include "platform/async_primitives.hpp"
#include "proxy/fill.hpp"
#include "proxy/state.hpp"

namespace marlith::proxy {

inline constexpr std::uint64_t kHeldBackTail = 65'536;
// Over HTTP/2, one read of the spool per piece sent (HTTP/1.1 takes spans of the file):
// large pieces keep the hops to the blocking pool few (the buffer is the follower's own,
// so at most 32 streamed fills hold one each).
inline constexpr std::size_t kFollowChunk = 1'048'576;

// The detached task's body: the fill, then the permit back.
[[nodiscard]] boost::asio::awaitable<Result<bool>> run_detached_fill(platform::AsyncSemaphore::Permit permit,
                                                                     FillJob job);

class FillFollower final : public platform::http::BodyStream {
 public:
  // `spool` is open for reading at the start of the followed attempt's file.
  FillFollower(int spool_fd, ProgressWatch::Receiver progress, std::shared_ptr<Metrics> metrics, std::uint64_t size,
               std::uint32_t attempt);
  ~FillFollower() override;
  FillFollower(const FillFollower&) = delete;
  FillFollower& operator=(const FillFollower&) = delete;

  boost::asio::awaitable<Result<std::string_view>> next() override;
  // The bytes written and sendable so far, as one span of the spool.
  bool offers_spans() const override { return true; }
  boost::asio::awaitable<Result<platform::http::FileSpan>> next_span() override;

 private:
  // How far the body may go out now (waiting for the fill while nothing more may);
  // `sent_` at the end of the body.
  boost::asio::awaitable<Result<std::uint64_t>> sendable();
  boost::asio::awaitable<std::optional<Error>> wait_fill_progress();
  Error abort_fill_stream(std::string_view reason);

  // The spool stays open while a span of it is being sent, even past this follower.
  std::shared_ptr<const int> fd_;
  ProgressWatch::Receiver progress_;
  std::shared_ptr<Metrics> metrics_;
  std::uint64_t size_;
  std::uint64_t sent_ = 0;
  std::uint64_t available_ = 0;
  std::uint32_t attempt_;
  bool verified_ = false;
  bool done_ = false;
  std::string buffer_;
};

}  // namespace marlith::proxy
