// denylist_stamp.cpp: the enforced-denylist stamp.
#include "worker/denylist_stamp.hpp"

#include <algorithm>

#include "model/layout.hpp"
#include "platform/json.hpp"
#include "worker/index_views.hpp"

namespace marlith::worker {

// Turns the configured excludes into one canonical text, so equal configurations give equal bytes,
// and stores it through a write that is skipped when nothing changed. Sorting and removing repeats
// here, with the map's key order, is what makes that comparison meaningful.
EnforcedExcludeMap enforced_exclude_map(const ExcludeMap& excludes) {
  EnforcedExcludeMap out;
  for (const auto& [project, entries] : excludes) {
    std::vector<std::string> texts;
    texts.reserve(entries.size());
    // A null entry stands for the whole project; for example {>=2, null, >=2} ends as ["*",
    // ">=2"].
    for (const auto& e : entries) texts.push_back(e ? e->to_string() : std::string("*"));
    std::sort(texts.begin(), texts.end());
    // std::unique drops only adjacent repeats, so the sort must come first.
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    out.insert_or_assign(project, std::move(texts));
  }
  return out;
}

std::string encode_enforced_excludes(const EnforcedExcludeMap& map) {
  platform::json::Writer w;
  w.begin_object();
  for (const auto& [project, texts] : map) {
    w.key(project).begin_array();
    for (const auto& t : texts) w.string(t);
    w.end_array();
  }
  w.end_object();
  return std::move(w).take();
}

boost::asio::awaitable<Result<void>> write_enforced_denylist_stamp(ViewState& views, storage::Storage& storage,
                                                                   const EnforcedExcludeMap& map) {
  co_return co_await put_if_changed(views, storage, kEnforcedExcludesKey, encode_enforced_excludes(map),
                                    "application/json");
}

}  // namespace marlith::worker
