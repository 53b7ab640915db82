// proxy.hpp: the request side of the upstream proxy: the download-miss path with one
// fill per file and process, streamed large fills, relayed companions and proxied
// project pages, behind the interfaces the simple-API and download handlers take.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "simple/downloads.hpp"
#include "simple/simple_api.hpp"
#include "proxy/services.hpp"
#include "proxy/state.hpp"

namespace marlith::proxy {

// The download route's proxy step on a node with the proxy on.
class UpstreamProxy final : public ProxyStep {
 public:
  explicit UpstreamProxy(std::shared_ptr<const ProxyServices> app) : app_(std::move(app)) {}

  asio::awaitable<ProxyOutcome> serve_via_proxy(const Pin& write, std::string_view project, std::string_view filename,
                                                bool stream_while_filling) override;
  asio::awaitable<std::optional<http::Response>> serve_companion_via_proxy(storage::Storage& write,
                                                                           std::string_view project,
                                                                           std::string_view requested_name,
                                                                           std::string_view content_type) override;
  void spawn_fill_replication(std::size_t bucket_index, std::string_view project, std::string_view filename) override;

 private:
  std::shared_ptr<const ProxyServices> app_;
};

// The simple-API handler's proxy answer: the upstream listing's page for a project the
// proxy may serve, none to fall back to the stored view.
ProxyPageAnswer proxy_page_answer(std::shared_ptr<const ProxyServices> app,
                                  std::shared_ptr<const SimpleApiContext> ctx);

}  // namespace marlith::proxy
