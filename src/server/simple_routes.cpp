// simple_routes.cpp: builds the handlers' contexts once from the application state.
#include "server/simple_routes.hpp"

#include <string>
#include <utility>

#include "advisories/advisory_lookups.hpp"
#include "server/wiring.hpp"
#include "app/app_state.hpp"
#include "simple/downloads.hpp"
#include "simple/simple_api.hpp"

namespace marlith {
namespace {

// Wires the simple-index and download handlers into the route table from the shared application
// state. Index handlers share one context whose callbacks ask for the current bucket selection at
// each call. Downloads instead get a struct of mostly raw pointers, kept valid by a route object
// that owns their targets. The optional proxy hooks are attached to each side before its handlers
// are built.
SelectionRef selection_ref(const storage::BucketSelection& s) { return SelectionRef{s.storage, s.generation, s.index}; }

Pin pin_of(const storage::BucketSelection& s) { return Pin{s.storage, s.generation, s.index}; }

// The node's advisory record, copied once per question.
class StateAdvisoryGate final : public AdvisoryGate {
 public:
  explicit StateAdvisoryGate(std::shared_ptr<advisories::AdvisoryStateLock> state) : state_(std::move(state)) {}
  AdvisoryVerdict check(std::string_view project, std::optional<std::string_view> version,
                        bool malware_block) const override {
    // Both answers below come from this one record, so a concurrent update can't mix old and new
    // data in a verdict.
    auto record = state_->read();
    AdvisoryVerdict verdict;
    verdict.quarantined = advisories::is_quarantined(*record, project);
    // With the block off, the verdict's advisories keep their default value, while quarantine is
    // still reported.
    if (malware_block) verdict.advisories = advisories::malware_advisories_for(*record, project, version);
    return verdict;
  }

 private:
  std::shared_ptr<advisories::AdvisoryStateLock> state_;
};

// Owns what the download services point at, for as long as a handler holds it.
struct DownloadRoute {
  DownloadRoute(std::shared_ptr<const AppState> s, std::shared_ptr<advisories::AdvisoryStateLock> record)
      : state(std::move(s)), advisories(std::move(record)) {}
  // Members are destroyed in reverse order, so the services and proxy go before the state they may
  // point into.
  std::shared_ptr<const AppState> state;
  StateAdvisoryGate advisories;
  NoProxy no_proxy;
  std::shared_ptr<ProxyStep> proxy;
  DownloadServices services;
};

}  // namespace

void add_simple_index_handlers(RouteHandlers& handlers, std::shared_ptr<const AppState> state,
                               std::shared_ptr<advisories::AdvisoryStateLock> advisories, SimpleProxyHooks hooks) {
  const std::size_t bucket_count = state->buckets->buckets().size();

  auto ctx = std::make_shared<SimpleApiContext>();
  ctx->read_gate = [gates = state->gates](const http::Headers& h) { return gates->may_read(h); };
  ctx->read_selection = [buckets = state->buckets] { return selection_ref(*buckets->read_selection()); };
  ctx->write_selection = [buckets = state->buckets] { return selection_ref(*buckets->write_selection()); };
  ctx->bucket_count = bucket_count;
  ctx->cache = state->index_cache;
  if (hooks.page) ctx->proxy = hooks.page(ctx);
  for (auto& [path, handler] : simple_api_handlers(std::move(ctx)))
    handlers[{"GET", std::string(path)}] = std::move(handler);

  auto route = std::make_shared<DownloadRoute>(state, std::move(advisories));
  DownloadServices& s = route->services;
  s.gates = state->gates.get();
  s.delivery = state->artifact_delivery;
  s.malware_block = state->malware_gate;
  s.bucket_count = bucket_count;
  s.take_pins = [buckets = state->buckets] {
    auto read = buckets->read_selection();
    auto write = buckets->write_selection();
    return PinPair{pin_of(*read), pin_of(*write)};
  };
  s.memos = state->download_memos.get();
  s.advisories = &route->advisories;
  s.counter = state->download_counter.get();
  s.metrics = state->metrics.get();
  s.cache = state->index_cache.get();
  s.published_note_ttl = state->index_cache_ttl;
  for (const auto& bucket : state->buckets->buckets()) s.stores.push_back(bucket.storage);
  route->proxy = std::move(hooks.step);
  s.proxy = route->proxy ? route->proxy.get() : &route->no_proxy;
  std::shared_ptr<const DownloadServices> services(route, &route->services);
  handlers[{"GET", "/files/:package/:filename"}] = download_handler(std::move(services));
}

}  // namespace marlith
