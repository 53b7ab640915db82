// denylist_reconcile.cpp: the denylist reconcile.
#include "audit/denylist_reconcile.hpp"

#include <map>
#include <set>

#include "worker/view_state.hpp"
#include "audit/denylist.hpp"
#include "audit/fingerprints.hpp"
#include "model/names.hpp"
#include "platform/log.hpp"
#include "records/change_markers.hpp"
#include "worker/denylist_stamp.hpp"

namespace marlith::audit {

namespace log = platform::log;

namespace {
// Brings one bucket's stored state in step with the exclude map held in the view memory. The
// configured map is compared with the map in the bucket's stamp, the affected names lose their
// stored fingerprints, and those that are valid project names get change markers. The stamp is
// written last and any failure returns before it, so the next run finds the same difference and
// does the work again.
constexpr std::string_view kTarget = "marlith::worker";

// Looks one way only, for names in `from` that are missing from `against` or carry other texts.
// The caller runs it both ways, since an entry taken off the list is found only in the stamp.
void add_differences(std::set<std::string>& out, const StampMap& from, const StampMap& against) {
  for (const auto& [name, texts] : from) {
    auto it = against.find(name);
    if (it == against.end() || it->second != texts) out.insert(name);
  }
}
}  // namespace

boost::asio::awaitable<Result<void>> reconcile_denylist(std::shared_ptr<worker::ViewState> shared,
                                                        storage::StorageHandle storage, bool boot) {
  worker::ViewState& views = *shared;
  if (!views.exclude_map) co_return Result<void>{};
  const StampMap configured = worker::enforced_exclude_map(*views.exclude_map);

  auto stamp = co_await read_enforced_denylist_stamp(*storage);
  if (!stamp) co_return fail(std::move(stamp.error()));
  const StampMap& enforced = stamp->map;  // absent and corrupt both read as empty
  const bool equal = configured == enforced;
  // With {a} on both sides, a boot run goes on to drop and mark a, while a later run returns here.
  if (equal && (!boot || configured.empty())) co_return Result<void>{};

  std::set<std::string> affected;
  if (boot)
    for (const auto& [name, _] : configured) affected.insert(name);
  add_differences(affected, configured, enforced);
  add_differences(affected, enforced, configured);

  // Fingerprints first, one shard document per first character.
  std::map<char, std::vector<std::string>> by_shard;
  // An empty name has no first character, and front() on it would be undefined.
  for (const auto& name : affected)
    if (!name.empty()) by_shard[name.front()].push_back(name);
  for (const auto& [c, names] : by_shard) {
    auto dropped = co_await drop_fingerprints(*storage, c, names);
    if (!dropped) co_return fail(std::move(dropped.error()));
  }

  // Then the markers; a name that is no project name has no views to rebuild.
  for (const auto& name : affected) {
    auto pkg = validated_project_name(name);
    if (!pkg) continue;
    auto marked = co_await mark_dirty(storage, *pkg);
    if (!marked) co_return fail(std::move(marked.error()));
  }

  // The stamp last.
  if (!equal) {
    auto written = co_await worker::write_enforced_denylist_stamp(views, *storage, configured);
    if (!written) co_return fail(std::move(written.error()));
    log::info(kTarget, "worker: denylist changed since last run; marked affected packages for reindex",
              {{"packages", affected.size()}});
  } else {
    log::debug(kTarget, "worker: re-deriving denied packages against this bucket on boot",
               {{"packages", affected.size()}});
  }
  co_return Result<void>{};
}

}  // namespace marlith::audit
