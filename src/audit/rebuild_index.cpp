// rebuild_index.cpp: the rebuild-index command.
#include "audit/rebuild_index.hpp"

#include "app/app_state.hpp"
#include "audit/denylist.hpp"
#include "audit/sweep.hpp"
#include "config/file.hpp"
#include "config/mirror.hpp"
#include "config/serve_settings.hpp"
#include "records/format_check.hpp"
#include "storage/bucket_entries.hpp"
#include "storage/open_storage.hpp"
#include "worker/denylist_stamp.hpp"

namespace marlith::audit {

std::optional<std::string> local_temp_root(const StorageArgs& storage, const storage::EnvLookup& env) {
  if (!storage.buckets.empty()) return std::nullopt;
  auto prefix = storage::validate_storage_prefix(storage);
  if (!prefix) return std::nullopt;
  std::string root = storage::default_data_dir(storage, env);
  if (*prefix) root += "/" + **prefix;
  return root;
}

boost::asio::awaitable<Result<void>> run_rebuild_index(std::shared_ptr<storage::BucketSet> buckets,
                                                       const worker::ExcludeMap& configured) {
  auto state = default_app_state(std::move(buckets));
  auto selection = state->buckets->write_selection();
  auto excludes = co_await load_enforced_denylist(*selection->storage, configured);
  if (!excludes) co_return fail(std::move(excludes.error()));
  state->views->exclude_map = *excludes;
  SweepOptions options;
  options.forced = true;
  auto swept = co_await audit_sweep(state, selection, std::move(options));
  if (!swept) co_return fail(std::move(swept.error()));
  co_return co_await worker::write_enforced_denylist_stamp(*state->views, *selection->storage,
                                                           worker::enforced_exclude_map(*excludes));
}

boost::asio::awaitable<Result<void>> run_rebuild_index_command(RebuildIndexArgs args,
                                                               const std::optional<std::filesystem::path>& config_path,
                                                               const cli::Matches& matches) {
  if (auto resolved = resolve_maintenance_storage(args.storage, config_path, matches, "rebuild-index"); !resolved)
    co_return fail(std::move(resolved.error()));
  auto file = config::load_config(config_path);
  if (!file) co_return fail(std::move(file.error()));
  auto filters = config::resolve_mirror_filters(config::MirrorOptions{}, &file->mirror);
  if (!filters) co_return fail(std::move(filters.error()));
  worker::ExcludeMap configured;
  if (filters->exclude) configured = exclude_map_from_specs(*filters->exclude);

  const storage::StorageOpeners openers;
  set_local_temp_root(local_temp_root(args.storage, openers.env));
  auto handles = co_await check_storage_format(args.storage, openers);
  if (!handles) co_return fail(std::move(handles.error()));
  const auto identities = storage::configured_buckets(args.storage, openers.env);
  if (identities.size() != handles->size())
    co_return fail("opened {} buckets for {} configured ones", handles->size(), identities.size());
  std::vector<storage::Bucket> list;
  for (std::size_t i = 0; i < handles->size(); ++i) list.push_back({identities[i], std::move((*handles)[i])});
  auto set = storage::new_bucket_set(std::move(list));
  if (!set) co_return fail(std::move(set.error()));
  co_return co_await run_rebuild_index(std::move(*set), configured);
}

}  // namespace marlith::audit
