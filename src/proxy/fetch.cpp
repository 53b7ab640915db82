// fetch.cpp: artifact downloads into spools, and capped companion reads.
#include "proxy/fetch.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstring>
#include <memory>
#include <mutex>
#include <fmt/format.h>

#include "model/digests.hpp"
#include "platform/ascii.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/ssrf.hpp"

namespace marlith::proxy {

namespace log = platform::log;
constexpr std::string_view kTarget = "marlith::proxy";

std::chrono::seconds download_deadline(std::optional<std::uint64_t> declared, std::chrono::seconds grace) {
  if (!declared) return kMaxDownloadDeadline;
  const std::uint64_t blocks = *declared / kProgressStep + (*declared % kProgressStep != 0 ? 1 : 0);
  const auto max = static_cast<std::uint64_t>(kMaxDownloadDeadline.count());
  const auto g = static_cast<std::uint64_t>(std::max<std::int64_t>(0, grace.count()));
  const std::uint64_t total = g > max || blocks > max - g ? max : g + blocks;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(total, max)));
}

bool digest_matches(std::string_view expected, std::string_view computed) {
  return platform::ascii::iequals(expected, computed);
}

namespace {

// The body is received straight into pieces of this size, each handed whole to the
// spool's write and hash lanes (kPipedPieces in flight at most: 8 MiB per fill). The
// first is handed as soon as any bytes arrive, for an early first byte to a streaming
// client.
constexpr std::size_t kReceiveChunk = 2 * 1024 * 1024;

// Fills pieces on the client's strand as the body arrives, so no thread but the
// receiving one touches a piece before the lanes: no wake-up of the fill per piece, no
// copy but the one into the piece. At the bound it takes what fits; the spool's room
// callback lets the body go on. The spool lives here, so it outlives every call.
struct PieceReceiver {
  UploadSpool spool;
  std::uint64_t cap = 0;
  const char* cap_name = "";
  std::string filename;
  std::string piece;  // empty: none yet (at the bound)
  std::size_t filled = 0;
  std::uint64_t total = 0;
  bool first = true;
  std::optional<Error> error;

  explicit PieceReceiver(UploadSpool s) : spool(std::move(s)) {}

  bool hand() {
    auto passed = spool_pass_piece(spool, std::move(piece), filled);
    piece = std::string();
    filled = 0;
    first = false;
    if (!passed) error = std::move(passed.error());
    return passed.has_value();
  }

  std::optional<std::size_t> take(std::span<const char> bytes) {
    if (error) return std::nullopt;
    if (total + bytes.size() > cap) {
      error = Error(fmt::format("{} overran its {} ({} > {} bytes)", filename, cap_name, total + bytes.size(), cap));
      return std::nullopt;
    }
    std::size_t took = 0;
    while (took < bytes.size()) {
      if (piece.empty()) {
        auto spare = spool_spare_piece(spool, kReceiveChunk);
        if (!spare) break;
        piece = std::move(*spare);
      }
      const std::size_t n = std::min(bytes.size() - took, piece.size() - filled);
      std::memcpy(piece.data() + filled, bytes.data() + took, n);
      filled += n;
      took += n;
      if ((filled == piece.size() || first) && !hand()) return std::nullopt;
    }
    total += took;
    return took;
  }
};

// Reports the bytes in the spool file from its write lane, until the attempt ends: then
// the fill's own task owns the progress again.
class WrittenReporter {
 public:
  explicit WrittenReporter(FillProgressSender* progress) : progress_(progress) {}
  void report(std::uint64_t written) {
    std::lock_guard lock(m_);
    if (progress_) progress_->set_written(written);
  }
  void stop() {
    std::lock_guard lock(m_);
    progress_ = nullptr;
  }

 private:
  std::mutex m_;
  FillProgressSender* progress_;
};

struct StopReporting {
  std::shared_ptr<WrittenReporter> reporter;
  ~StopReporting() { reporter->stop(); }
};

// One attempt; the spool file goes with its UploadSpool on failure.
asio::awaitable<Result<FinishedSpool>> download_once(const ProxyState& proxy, const std::string& spool_dir,
                                                     const SimpleFile& entry, const std::string& url,
                                                     const std::string& expected, FillProgressSender* progress,
                                                     std::uint32_t attempt) {
  const auto deadline = download_deadline(entry.size, fill_download_grace());
  const std::uint64_t cap = entry.size.value_or(kUnsizedArtifactCap);
  const char* cap_name = entry.size ? "declared size" : "unsized-artifact ceiling";
  // The spool opens while the request is on its way, with the declared size reserved
  // (writes into allocated blocks cost less). Only the SHA-256 is checked; MD5 would be
  // the slowest step of the download. A refused answer drops the spool, file and all.
  using namespace asio::experimental::awaitable_operators;
  const auto send_deadline = std::chrono::duration_cast<std::chrono::milliseconds>(deadline);
  auto opening = open_spool(spool_dir, {}, SpoolDigests::Sha256Only, SpoolWriteback::Lazy, entry.size.value_or(0));
  auto sending = platform::send_with_deadline(*proxy.client, proxy.policy, url, send_deadline);
  auto [spool, resp] = co_await (std::move(opening) && std::move(sending));
  if (!resp) co_return fail(std::move(resp.error()));
  if (resp->status >= 400 && resp->status <= 599) co_return fail(platform::status_error("GET", url, resp->status));
  if (resp->content_length && *resp->content_length > cap)
    co_return fail("{} declares Content-Length {}, over its {} ({} bytes)", entry.filename, *resp->content_length,
                   cap_name, cap);
  if (!spool) co_return fail(std::move(spool.error()));
  if (progress) progress->open_spool(attempt, spool->path());
  // The receive, the write and the hash run side by side on pieces in order; a piece is
  // reported once it is in the file.
  auto reporter = std::make_shared<WrittenReporter>(progress);
  StopReporting stop_reporting{reporter};
  if (progress) spool_on_written(*spool, [reporter](std::uint64_t written) { reporter->report(written); });
  auto receiver = std::make_shared<PieceReceiver>(std::move(*spool));
  receiver->cap = cap;
  receiver->cap_name = cap_name;
  receiver->filename = entry.filename;
  spool_on_room(receiver->spool, resp->body.drain_waker());
  platform::BodySink sink = [receiver](std::span<const char> bytes) { return receiver->take(bytes); };
  auto drained = co_await resp->body.drain(std::move(sink));
  if (receiver->error) co_return fail(std::move(*receiver->error));
  if (!drained) co_return fail(std::move(drained.error()));
  if (receiver->filled > 0 && !receiver->hand()) co_return fail(std::move(*receiver->error));
  const std::uint64_t total = receiver->total;
  auto finished = co_await finish_spool(std::move(receiver->spool), false);
  if (!finished) co_return fail(std::move(finished.error()));
  reporter->stop();
  if (progress) progress->set_written(total);
  if (!digest_matches(expected, finished->sha256()))
    co_return fail("sha256 mismatch for {} (expected {}, got {})", entry.filename, expected, finished->sha256());
  co_return std::move(*finished);
}

}  // namespace

asio::awaitable<Result<FinishedSpool>> fetch_upstream_artifact(const ProxyState& proxy, std::string spool_dir,
                                                               const SimpleFile& entry, std::string url,
                                                               std::string expected, FillProgressSender* progress) {
  std::optional<Error> last;
  for (std::uint32_t attempt = 1; attempt <= kDownloadAttempts; ++attempt) {
    auto got = co_await download_once(proxy, spool_dir, entry, url, expected, progress, attempt);
    if (got) co_return std::move(*got);
    if (progress) progress->mark_ended();
    if (got.error().is(ErrorKind::Refused)) co_return fail(std::move(got.error()));
    last = std::move(got.error());
    if (attempt < kDownloadAttempts) {
      log::warn(kTarget, "proxy: download failed; retrying",
                {{"file", entry.filename}, {"attempt", attempt}, {"error", last->to_string()}});
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::seconds(1u << attempt));
      auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return fail(ErrorKind::Cancelled, "download of {} cancelled", entry.filename);
    }
  }
  co_return fail(std::move(*last));
}

asio::awaitable<std::optional<std::string>> read_upstream_capped(platform::ClientResponse& response,
                                                                 std::string_view url, std::size_t cap) {
  if (response.content_length && *response.content_length > cap) {
    log::warn(kTarget, "proxy: upstream body exceeds cap (Content-Length)", {{"url", std::string(url)}, {"max", cap}});
    co_return std::nullopt;
  }
  std::string out;
  if (response.content_length) out.reserve(static_cast<std::size_t>(*response.content_length));
  std::string chunk(64 * 1024, '\0');
  for (;;) {
    auto n = co_await response.body.read(chunk);
    if (!n) {
      log::warn(kTarget, "proxy: upstream body read failed",
                {{"url", std::string(url)}, {"error", n.error().to_string()}});
      co_return std::nullopt;
    }
    if (*n == 0) break;
    if (out.size() + *n > cap) {
      log::warn(kTarget, "proxy: upstream body exceeds cap", {{"url", std::string(url)}, {"max", cap}});
      co_return std::nullopt;
    }
    out.append(chunk.data(), *n);
  }
  co_return out;
}

namespace {

asio::awaitable<std::optional<std::string>> fetch_companion(const ProxyState& proxy, const std::string& url,
                                                            std::string_view failed_event) {
  auto resp = co_await platform::send_with_deadline(
      *proxy.client, proxy.policy, url, std::chrono::duration_cast<std::chrono::milliseconds>(kCompanionDeadline));
  if (resp && resp->status >= 400 && resp->status <= 599)
    resp = std::unexpected(platform::status_error("GET", url, resp->status));
  if (!resp) {
    log::warn(kTarget, failed_event, {{"url", url}, {"error", resp.error().to_string()}});
    co_return std::nullopt;
  }
  co_return co_await read_upstream_capped(*resp, url, kCompanionCap);
}

}  // namespace

asio::awaitable<std::optional<std::string>> fetch_upstream_metadata(const ProxyState& proxy, std::string_view project,
                                                                    const SimpleFile& entry) {
  auto file_url = resolve_upstream_url(proxy, project, entry.url);
  if (!file_url) {
    log::warn(kTarget, "proxy: unresolvable upstream file URL",
              {{"pkg", std::string(project)}, {"error", file_url.error().to_string()}});
    co_return std::nullopt;
  }
  // The metadata file sits beside the file itself: a fragment (a listing may carry the
  // digest there) is never sent, so appending after it would fetch the file again.
  const std::string url = file_url->substr(0, file_url->find('#')) + ".metadata";
  auto bytes = co_await fetch_companion(proxy, url, "proxy: upstream metadata fetch refused/failed");
  if (!bytes) co_return std::nullopt;
  if (auto expected = core_metadata_sha256(entry)) {
    const std::string actual = platform::crypto::hex_lower(platform::crypto::sha256(*bytes));
    if (!digest_matches(*expected, actual)) {
      log::warn(kTarget, "proxy: .metadata sha256 mismatch; refusing",
                {{"url", url}, {"expected", std::string(*expected)}, {"actual", actual}});
      co_return std::nullopt;
    }
  }
  co_return bytes;
}

asio::awaitable<std::optional<std::string>> fetch_upstream_provenance(const ProxyState& proxy, std::string_view project,
                                                                      std::string_view provenance_url) {
  auto url = resolve_upstream_url(proxy, project, provenance_url);
  if (!url) {
    log::warn(kTarget, "proxy: unresolvable upstream provenance URL",
              {{"pkg", std::string(project)}, {"error", url.error().to_string()}});
    co_return std::nullopt;
  }
  co_return co_await fetch_companion(proxy, *url, "proxy: upstream provenance fetch refused/failed");
}

}  // namespace marlith::proxy
