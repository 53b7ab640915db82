// stream.cpp: following a fill's spool, and the detached fill task.
//
// Follower states: following (not verified: bytes up to min(written, size - 64 KiB))
// -> draining (verified: the rest up to size) -> done. Any abort goes to done at once
// and is counted; a later read is the end of the body.
#include "proxy/stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "platform/cached_read.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace marlith::proxy {

namespace log = platform::log;

asio::awaitable<Result<bool>> run_detached_fill(platform::AsyncSemaphore::Permit permit, FillJob job) {
  auto outcome = co_await run_proxy_fill(std::move(job));
  permit.release();
  co_return outcome;
}

FillFollower::FillFollower(int spool_fd, ProgressWatch::Receiver progress, std::shared_ptr<Metrics> metrics,
                           std::uint64_t size, std::uint32_t attempt)
    : fd_(std::shared_ptr<const int>(new int(spool_fd),
                                     [](const int* fd) {
                                       if (*fd >= 0) ::close(*fd);
                                       delete fd;
                                     })),
      progress_(std::move(progress)),
      metrics_(std::move(metrics)),
      size_(size),
      attempt_(attempt) {}

FillFollower::~FillFollower() = default;

Error FillFollower::abort_fill_stream(std::string_view reason) {
  done_ = true;
  if (metrics_) metrics_->proxy_stream_aborts_total.fetch_add(1, std::memory_order_relaxed);
  log::warn("marlith::proxy", fmt::format("proxy: aborting a partially streamed artifact — {}", reason),
            {{"sent", sent_}, {"size", size_}});
  return Error::msg("proxy stream aborted after {} bytes: {}", sent_, reason);
}

asio::awaitable<std::optional<Error>> FillFollower::wait_fill_progress() {
  auto changed = co_await progress_.changed();
  if (changed) co_return std::nullopt;
  if (changed.error().is(ErrorKind::Cancelled)) co_return changed.error();
  // The fill dropped its sender: only a verified end of this attempt is good.
  auto v = progress_.get();
  if (v.attempt == attempt_ && v.state == FillState::Verified) {
    verified_ = true;
    available_ = v.written;
    co_return std::nullopt;
  }
  co_return abort_fill_stream("upstream fill ended without verifying");
}

asio::awaitable<Result<std::uint64_t>> FillFollower::sendable() {
  for (;;) {
    if (done_) co_return sent_;
    if (!verified_) {
      auto v = progress_.get();
      if (v.attempt != attempt_ || v.state == FillState::Ended)
        co_return fail(abort_fill_stream("upstream fill failed"));
      available_ = v.written;
      if (v.state == FillState::Verified) verified_ = true;
    }
    if (verified_) {
      if (available_ != size_) co_return fail(abort_fill_stream("upstream body was not the length it declared"));
      if (sent_ >= size_) {
        done_ = true;
        co_return sent_;
      }
      co_return size_;
    }
    const std::uint64_t limit = std::min(available_, size_ > kHeldBackTail ? size_ - kHeldBackTail : 0);
    if (sent_ < limit) co_return limit;
    if (auto e = co_await wait_fill_progress()) co_return fail(std::move(*e));
  }
}

asio::awaitable<Result<std::string_view>> FillFollower::next() {
  for (;;) {
    auto limit = co_await sendable();
    if (!limit) co_return fail(std::move(limit.error()));
    if (*limit == sent_) co_return std::string_view();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(*limit - sent_, kFollowChunk));
    buffer_.resize(want);
    const int fd = *fd_;
    const std::uint64_t offset = sent_;
    // The fill has just written these bytes, so they are nearly always in the page cache:
    // then they are copied here, on the event loop, without a round through the blocking
    // pool. Only bytes that would wait for the disk are read there.
    const platform::CachedRead cached = platform::read_if_cached(fd, std::span<char>(buffer_.data(), want), offset);
    Result<std::size_t> got = cached.bytes;
    if (cached.kind == platform::CachedRead::Kind::Failed) {
      got = fail(Error(std::strerror(cached.error), ErrorKind::Io));
    } else if (cached.kind != platform::CachedRead::Kind::Read) {
      auto read = [fd, offset, data = buffer_.data(), want]() -> Result<std::size_t> {
        for (;;) {
          ssize_t n = ::pread(fd, data, want, static_cast<off_t>(offset));
          if (n >= 0) return static_cast<std::size_t>(n);
          if (errno != EINTR) return fail(Error(std::strerror(errno), ErrorKind::Io));
        }
      };
      got = co_await platform::run_blocking(std::move(read));
    }
    if (!got) co_return fail(std::move(got.error()).context("read the proxy fill spool"));
    if (*got == 0) {
      if (verified_) co_return fail(abort_fill_stream("verified spool ended early"));
      if (auto e = co_await wait_fill_progress()) co_return fail(std::move(*e));
      continue;
    }
    sent_ += *got;
    co_return std::string_view(buffer_.data(), *got);
  }
}

// The connection sends the span from the page cache itself; the bytes were written
// before the fill reported them, so the span never runs past the file's end.
asio::awaitable<Result<platform::http::FileSpan>> FillFollower::next_span() {
  auto limit = co_await sendable();
  if (!limit) co_return fail(std::move(limit.error()));
  platform::http::FileSpan span{.fd = *fd_, .offset = sent_, .length = *limit - sent_, .owner = fd_};
  sent_ = *limit;
  co_return span;
}

}  // namespace marlith::proxy
