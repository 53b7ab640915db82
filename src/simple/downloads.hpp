// downloads.hpp: GET and HEAD of /files/:package/:filename: the read gate, the name
// checks, the advisory gate, companions, the proxy step, the fences, then a 302 to a
// presigned URL or a stream from storage, and the count of one download.
//
// The neighbours the route needs and that live elsewhere (advisories, counters, the
// upstream proxy, the bucket set) come in through the small interfaces below.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/auth.hpp"
#include "config/options.hpp"
#include "app/download_memos.hpp"
#include "app/index_cache.hpp"
#include "simple/file_visibility.hpp"
#include "app/metrics.hpp"
#include "model/names.hpp"
#include "platform/http_server/message.hpp"
#include "platform/http_server/router.hpp"

namespace marlith {

namespace http = platform::http;
namespace asio = boost::asio;

inline constexpr std::chrono::seconds kPresignValidity{3600};

// What the advisory state says of one download, read from one snapshot so that a
// change made while the request runs does not split the answer.
struct AdvisoryVerdict {
  bool quarantined = false;
  std::vector<std::string> advisories;  // malware advisory ids; empty when malware blocking is off
};

class AdvisoryGate {
 public:
  virtual ~AdvisoryGate() = default;
  virtual AdvisoryVerdict check(std::string_view project, std::optional<std::string_view> version,
                                bool malware_block) const = 0;
};

// A proxy fill the client may follow while it is written: its bytes (already
// checked by the fill), its announced length, and the fill task's outcome.
struct OpenFillStream {
  std::unique_ptr<http::BodyStream> body;
  std::uint64_t length = 0;
  // Awaits the detached fill: true when it stored the file. Empty when the fill runs inline.
  std::function<asio::awaitable<bool>()> detached_fill;
};

struct ProxyOutcome {
  enum class Kind : std::uint8_t { Answer, Proceed, StreamFill };
  Kind kind = Kind::Proceed;
  bool stored_by_fill = false;           // Proceed: an inline fill just stored the file
  std::optional<http::Response> answer;  // Answer
  std::optional<OpenFillStream> fill;    // StreamFill
};

class ProxyStep {
 public:
  virtual ~ProxyStep() = default;
  virtual asio::awaitable<ProxyOutcome> serve_via_proxy(const Pin& write, std::string_view project,
                                                        std::string_view filename, bool stream_while_filling) = 0;
  // Companion fetched from upstream; none when there is nothing to offer.
  virtual asio::awaitable<std::optional<http::Response>> serve_companion_via_proxy(storage::Storage& write,
                                                                                   std::string_view project,
                                                                                   std::string_view requested_name,
                                                                                   std::string_view content_type) = 0;
  // Notes the replication of a file the proxy has just stored; returns at once.
  virtual void spawn_fill_replication(std::size_t bucket_index, std::string_view project,
                                      std::string_view filename) = 0;
};

// A node without the upstream proxy.
class NoProxy final : public ProxyStep {
 public:
  asio::awaitable<ProxyOutcome> serve_via_proxy(const Pin&, std::string_view, std::string_view, bool) override;
  asio::awaitable<std::optional<http::Response>> serve_companion_via_proxy(storage::Storage&, std::string_view,
                                                                           std::string_view, std::string_view) override;
  void spawn_fill_replication(std::size_t, std::string_view, std::string_view) override {}
};

// Everything the route reads. Shared by all requests; each member outlives them.
struct DownloadServices {
  const AccessGates* gates = nullptr;
  ArtifactDelivery delivery = ArtifactDelivery::Auto;
  bool malware_block = false;
  std::size_t bucket_count = 1;
  // The read and the write selection, taken once at the start of a request.
  std::function<PinPair()> take_pins;
  DownloadMemos* memos = nullptr;
  const AdvisoryGate* advisories = nullptr;
  DownloadCountSink* counter = nullptr;
  Metrics* metrics = nullptr;
  ProxyStep* proxy = nullptr;
  // Companions are answered through it; none: read straight from storage.
  IndexCache* cache = nullptr;
  // Every configured bucket: where a sidecar damaged on one is read whole.
  std::vector<storage::StorageHandle> stores;
  // How long a sidecar read by the published gate is trusted: as long as a page may be
  // served from the index cache, so a file and its pages are stale alike.
  std::chrono::nanoseconds published_note_ttl{std::chrono::seconds(1)};
};

// The whole answer for one request; never fails.
asio::awaitable<http::Response> serve_artifact(const DownloadServices& services, std::string_view method,
                                               std::string_view package, std::string_view filename,
                                               const http::Headers& headers);

// The route handler (GET; the router sends HEAD here too).
http::Handler download_handler(std::shared_ptr<const DownloadServices> services);

// The 403 of a download of a project quarantined upstream, counted and logged: the
// advisory gate's, and the proxy's when the upstream page says so first.
http::Response quarantined_download_response(Metrics& metrics, std::string_view project);

// A User-Agent of visible ASCII beginning with "uv/" (case-sensitive).
bool is_redirect_safe_client(const http::Headers& headers);

// 302 to `url` with no-cache; a URL that is no valid header value gives an empty 404.
http::Response redirect_to_url(std::string_view url);

// 403, JSON, no-store.
http::Response blocked_response(std::string body);

// The names the upload rules refuse on sight: NUL and other control characters,
// '/' and '\'. The download route refuses the same.
bool plain_file_name(std::string_view name);

// The answer for a companion (".metadata", ".provenance") without a Range header:
// fenced like its artifact, read from the read pin and then the write pin, with an
// entity tag and the long-lived cache header.
asio::awaitable<http::Response> serve_stored_object(const DownloadServices& services, const PinPair& pins,
                                                    const ValidatedProjectName& project,
                                                    std::string_view requested_name, const http::Headers& headers,
                                                    std::string_view content_type);

// The answer that follows an open proxy fill; counts once the whole file went out.
// A detached fill is watched by a task of its own that notes the replication.
asio::awaitable<http::Response> stream_artifact(const DownloadServices& services, const Pin& write,
                                                std::string_view project, std::string_view requested_name,
                                                std::optional<std::string> counter_key, OpenFillStream fill);

}  // namespace marlith
