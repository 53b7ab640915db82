// proxy_fixture.hpp: a node with the proxy on over an in-memory bucket, and a scripted
// loopback upstream serving PEP 691 pages and files that a test can hold back.
#pragma once

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <unistd.h>

#include "app/app_state.hpp"
#include "server/wiring.hpp"
#include "platform/crypto.hpp"
#include "proxy/loopback_upstream.hpp"
#include "proxy/upstream_client.hpp"
#include "support/memory_storage.hpp"
#include "support/proxy_env.hpp"
#include "support/lazy_parts.hpp"

namespace marlith::testing {

// Outside the coroutine: g++ 12 cannot brace-initialise these inside one.
inline std::vector<platform::Header> json_headers() {
  return {{"Content-Type", "application/vnd.pypi.simple.v1+json"}};
}

// The listed fields shape what the page claims and bytes is what the server sends, so a test can
// make the two disagree.
struct UpstreamFile {
  std::string bytes;
  std::string listed_sha256;  // empty: the real digest
  bool listed_size = true;
  std::optional<std::string> metadata;  // served as the ".metadata" companion, listed as core-metadata
};

// Pages are rendered anew for each request, so a test may change files_of, status_of or hold_files
// while it runs. The server, the proxy and the test body take turns on one io_context and one
// thread, so these plain members need no lock.
class ProxyNode : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::clear_proxy_env();
    std::filesystem::create_directories(spool);
    // The server has to exist before the client is built below, because its port is known only
    // once it listens.
    upstream = std::make_unique<LoopbackUpstream>(io, [this](auto& c, const auto& r) { return answer(c, r); });
    app = default_app_state(single_bucket_set(mem));
    app->spool_dir = spool;
    config::MirrorFilters filters;
    auto state = proxy::build_upstream_client(io.get_executor(), {.url = upstream->base(), .allow_insecure = true},
                                              std::move(filters));
    ASSERT_TRUE(state) << state.error().to_string();
    proxy = *state;
    // The app and the proxy share one presence cache, so what one learns about a stored file the
    // other sees.
    app->proxy_presence = (*state)->presence;
  }
  void TearDown() override { std::filesystem::remove_all(spool); }

  // files_of[project] would create an empty project for an unknown name, so answer() checks for
  // the name first. Files come out in name order, since they are kept in a std::map.
  std::string page(const std::string& project) {
    std::string files;
    for (const auto& [name, f] : files_of[project]) {
      if (!files.empty()) files += ",";
      // Without a listed digest the page gives the real one of the bytes.
      std::string sha =
          f.listed_sha256.empty() ? platform::crypto::hex_lower(platform::crypto::sha256(f.bytes)) : f.listed_sha256;
      files += fmt::format(R"({{"filename":"{}","url":"/files/{}","hashes":{{"sha256":"{}"}}{}{}}})", name, name, sha,
                           f.listed_size ? fmt::format(R"(,"size":{})", f.bytes.size()) : "",
                           f.metadata ? R"(,"core-metadata":true)" : "");
    }
    std::string status =
        status_of.contains(project) ? fmt::format(R"(,"project-status":{{"status":"{}"}})", status_of[project]) : "";
    return fmt::format(R"({{"meta":{{"api-version":"1.4"}},"name":"{}","files":[{}]{}}})", project, files, status);
  }

  asio::awaitable<bool> answer(LoopbackUpstream::Conn& c, const LoopbackUpstream::Request& r) {
    if (r.target.starts_with("/simple/")) {
      // Drops "/simple/", 8 characters, and then the closing slash, so "/simple/demo/" gives
      // "demo".
      std::string project = r.target.substr(8);
      if (project.ends_with('/')) project.pop_back();
      if (!files_of.contains(project)) {
        co_await c.reply(404, "");
      } else {
        co_await c.reply(200, page(project), json_headers());
      }
      co_return true;
    }
    if (r.target.starts_with("/files/")) {
      // Counted before the hold, so a test can wait until a request has arrived while its answer
      // is still held back. Requests for metadata companions are counted too.
      ++file_gets;
      // Held back until the test lets files through.
      while (hold_files) {
        // Waits on a timer and looks again instead of blocking. The test runs on this same thread
        // and could otherwise never clear hold_files.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      }
      const std::string name = r.target.substr(7);
      const bool companion = name.ends_with(".metadata");
      // ".metadata" has 9 characters, and taking them off gives the name of the file it belongs
      // to.
      const std::string base = companion ? name.substr(0, name.size() - 9) : name;
      // The URL carries no project, so the name is looked up across the projects and the first
      // match in map order is served. File names should therefore be unique over a whole test. A
      // companion is a 404 unless the file has metadata.
      for (auto& [project, files] : files_of)
        if (auto it = files.find(base); it != files.end() && (!companion || it->second.metadata)) {
          co_await c.reply(200, companion ? *it->second.metadata : it->second.bytes);
          co_return true;
        }
      co_await c.reply(404, "");
      co_return true;
    }
    co_await c.reply(404, "");
    co_return true;
  }

  // Runs the io_context until `pred` holds (bounded).
  template <typename Pred>
  bool run_until(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      // An io_context that ran out of work is stopped and would return at once without running
      // anything, even after new work is added, so it has to be restarted.
      if (io.stopped()) io.restart();
      // Runs at most one handler before the predicate is looked at again, so a test can catch a
      // state that later handlers would change. The limit is checked between these steps.
      io.run_one_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // The proxy's services as the node wires them from `app` now.
  std::shared_ptr<const proxy::ProxyServices> services() {
    return std::make_shared<const proxy::ProxyServices>(proxy_services(app, parts()));
  }
  // The node's parts, made from the state on first use, with the proxy's state.
  NodeParts& parts() {
    NodeParts& made = made_parts.of(app);
    // Set on each call, because the parts are made from the app alone and the proxy's state is
    // kept beside it.
    made.proxy = proxy;
    return made;
  }
  std::shared_ptr<proxy::ProxyState> proxy_state() const { return proxy; }

  // Declared first and so destroyed last: the server's acceptor and other members tied to this
  // context must go before it.
  asio::io_context io;
  std::shared_ptr<storage::MemoryStorage> mem = storage::MemoryStorage::create();
  std::shared_ptr<AppState> app;
  std::shared_ptr<proxy::ProxyState> proxy;
  marlith::testing::LazyParts made_parts;
  std::unique_ptr<LoopbackUpstream> upstream;
  std::map<std::string, std::map<std::string, UpstreamFile>> files_of;
  std::map<std::string, std::string> status_of;
  bool hold_files = false;
  int file_gets = 0;
  // The process id keeps test processes that run side by side apart. Tests in one process use the
  // same directory one after another, as TearDown removes it.
  std::filesystem::path spool = std::filesystem::temp_directory_path() / fmt::format("marlith-proxy-{}", ::getpid());
};

}  // namespace marlith::testing
