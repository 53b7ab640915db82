// node_parts.cpp: the node's parts as a maintenance command or a bare node makes them.
#include "server/node_parts.hpp"

namespace marlith {

std::shared_ptr<worker::ViewState> make_views(const AppState& state) {
  auto views = worker::new_view_state();
  views->index_cache = state.index_cache;
  views->index_cache_ttl = state.index_cache_ttl;
  views->download_memos = state.download_memos;
  if (state.buckets)
    for (const auto& bucket : state.buckets->buckets()) views->stores.push_back(bucket.storage);
  return views;
}

NodeParts node_parts(const AppState& state) {
  return NodeParts{.advisories = std::make_shared<advisories::AdvisoryStateLock>(), .views = make_views(state)};
}

}  // namespace marlith
