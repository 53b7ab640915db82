// pages.hpp: the HTML pages people browse without JavaScript: home, project
// list with search, project, release, downloads and audit. Every text from
// storage is escaped; descriptions go through CommonMark in safe mode with
// links kept only for http, https and mailto; each answer carries a CSP that
// allows no script.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "advisories/advisory_state.hpp"
#include "app/auth.hpp"
#include "app/route_handlers.hpp"
#include "config/options.hpp"
#include "counters/download_counters.hpp"
#include "model/control_docs.hpp"
#include "platform/http_server/message.hpp"
#include "storage/buckets.hpp"
#include "worker/view_state.hpp"

namespace marlith::proxy {
struct ProxyServices;
}

namespace marlith::pages {

namespace http = platform::http;

inline constexpr std::string_view kPageCsp =
    "default-src 'none'; style-src 'unsafe-inline'; img-src 'self' https: data:; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

// What the pages read of their node.
struct PageServices {
  std::shared_ptr<const AccessGates> gates;
  std::shared_ptr<storage::BucketSet> buckets;
  // The projects page and statistics caches; the project pages' eviction is set here.
  std::shared_ptr<worker::ViewState> views;
  // None: counting is off on this node.
  std::shared_ptr<counters::DownloadCounters> download_counters;
  bool trusted_proxy = false;
  ArtifactDelivery artifact_delivery = ArtifactDelivery::Auto;
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  std::chrono::seconds index_cache_ttl{1};
  // None when the proxy is off: the project page then says nothing of held-back files.
  std::shared_ptr<const proxy::ProxyServices> proxy;
  // The node's advisory record, for the advisory panel; none shows no panel.
  std::shared_ptr<advisories::AdvisoryStateLock> advisories;
};

// The pages' common context.
struct SiteInfo {
  std::string base_url;
  std::string version;
  std::string delivery;
  bool proxy = false;
  bool authed_reads = false;
  std::uint64_t uptime_secs = 0;
};
SiteInfo site_info(const PageServices& state, const http::Headers& headers);

// `s` with &, <, >, " and ' as entities and the base-URL placeholder byte left out.
std::string escape_html(std::string_view s);
// CommonMark to HTML with raw HTML dropped and every link or image whose
// address is not http, https or mailto left without one.
std::string render_markdown(std::string_view text);

// What the audit page says of the advisory data this node enforces.
struct AdvisoryStanding {
  enum class Source { Feed, Floor, None };
  // Why no feed snapshot is installed, as far as this node knows.
  enum class Missing { Pending, Disabled, AwaitingRelay, Unreachable };
  Source source = Source::None;
  Missing missing = Missing::Pending;
  std::string feed_sha256;                   // Feed
  std::optional<std::uint64_t> newest_unix;  // Feed: its newest advisory's modified time
  std::uint64_t floor_built_unix = 0;        // Floor; 0 unknown
  std::size_t floor_projects = 0;            // Floor
  bool malware_block = true;
  std::uint64_t now_unix = 0;
};
AdvisoryStanding advisory_standing(const advisories::AdvisoryState& state, bool feed_configured, bool await_relay,
                                   bool feed_unreachable, bool malware_block, std::uint64_t now_unix);

std::string render_audit_page(const SiteInfo& site, const Report* report, std::string_view note,
                              const AdvisoryStanding& standing = {});

// 200 text/html, no-cache, the CSP, the base-URL placeholder filled in.
http::Response html_page(std::string page, const http::Headers& headers, const PageServices& state);

void add_page_handlers(RouteHandlers& handlers, std::shared_ptr<const PageServices> state);

}  // namespace marlith::pages
