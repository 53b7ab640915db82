// rebuild_index.cpp: the rebuild-index command.
#include "audit/rebuild_index.hpp"

#include <filesystem>
#include <system_error>

#include "audit/denylist.hpp"
#include "audit/sweep.hpp"
#include "config/file.hpp"
#include "config/mirror.hpp"
#include "config/option_merge.hpp"
#include "config/serve_settings.hpp"
#include "records/format_check.hpp"
#include "storage/bucket_entries.hpp"
#include "storage/open_storage.hpp"
#include "worker/denylist_stamp.hpp"
#include "worker/dirty_pass.hpp"

namespace marlith::audit {

// Carries a rebuild from command-line arguments to a finished stamp. The command settles storage
// and configuration, opens and checks the buckets, and has the caller's wiring turn the bucket set
// into services; run_rebuild_index then sweeps, drains markers and stamps. Every step returns on
// its own error, so the stamp is reached only after the sweep and the drain succeeded. The local
// directory is worked out before opening and travels in SweepServices to the sweep's removal of
// stale temporary files; a prefix that does not validate gives no directory instead of an error.
std::optional<std::string> local_temp_root(const StorageArgs& storage, const storage::EnvLookup& env) {
  if (!storage.buckets.empty()) return std::nullopt;
  auto prefix = storage::validate_storage_prefix(storage);
  if (!prefix) return std::nullopt;
  std::string root = storage::default_data_dir(storage, env);
  if (*prefix) root += "/" + **prefix;
  return root;
}

boost::asio::awaitable<Result<void>> run_rebuild_index(std::shared_ptr<const AuditServices> node,
                                                       const worker::ExcludeMap& configured, SweepServices services) {
  auto selection = node->worker.replication.buckets->write_selection();
  auto excludes = co_await load_enforced_denylist(*selection->storage, configured);
  if (!excludes) co_return fail(std::move(excludes.error()));
  node->worker.views->exclude_map = *excludes;
  node->worker.views->rebuild_damaged_sidecars = true;
  SweepOptions options;
  options.forced = true;
  options.services = std::move(services);
  auto swept = co_await audit_sweep(node, selection, std::move(options));
  if (!swept) co_return fail(std::move(swept.error()));
  // The sweep cannot prove a project whose every file is excluded gone from the
  // root views and leaves it a change marker, which no worker picks up here:
  // drain the markers, so the root views agree with the project views.
  auto drained = co_await worker::process_dirty_markers(node->worker, selection);
  if (!drained) co_return fail(std::move(drained.error()));
  co_return co_await worker::write_enforced_denylist_stamp(*node->worker.views, *selection->storage,
                                                           worker::enforced_exclude_map(*excludes));
}

boost::asio::awaitable<Result<void>> run_rebuild_index_command(RebuildIndexArgs args,
                                                               const std::optional<std::filesystem::path>& config_path,
                                                               const cli::Matches& matches,
                                                               std::shared_ptr<CheckpointChain> chain,
                                                               const AuditWiring& wire) {
  if (auto resolved = resolve_maintenance_storage(args.storage, config_path, matches, "rebuild-index"); !resolved)
    co_return fail(std::move(resolved.error()));
  auto file = config::load_config(config_path);
  if (!file) co_return fail(std::move(file.error()));
  auto filters =
      config::resolve_mirror_filters(config::MirrorOptions{}, &file->mirror, [&](Error error, std::string_view key) {
        // These commands take the scope from the file alone.
        std::optional<std::uint32_t> line;
        if (auto at = file->mirror.positions.find(key)) line = at->line;
        return with_file_source(std::move(error), "mirror", key, line, config_path.value_or("marlith.toml"));
      });
  if (!filters) co_return fail(std::move(filters.error()));
  worker::ExcludeMap configured;
  if (filters->exclude) configured = exclude_map_from_specs(*filters->exclude);

  const storage::StorageOpeners openers;
  if (args.storage.buckets.empty()) {
    // A mistyped --data-dir would otherwise be created and swept as an empty store.
    const std::string dir = storage::default_data_dir(args.storage, openers.env);
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) co_return fail("data dir {} does not exist", dir);
  }
  SweepServices services{.chain = std::move(chain), .local_temp_root = local_temp_root(args.storage, openers.env)};
  auto handles = co_await storage::open_bucket_storage(args.storage, openers);
  if (!handles) co_return fail(std::move(handles.error()));
  const auto identities = storage::configured_buckets(args.storage, openers.env);
  if (identities.size() != handles->size())
    co_return fail("opened {} buckets for {} configured ones", handles->size(), identities.size());
  std::vector<storage::Bucket> list;
  for (std::size_t i = 0; i < handles->size(); ++i) list.push_back({identities[i], std::move((*handles)[i])});
  // The sweep rebuilds on the first bucket: a bucket out of reach fails the
  // command rather than being skipped.
  if (auto formats = co_await require_bucket_formats(list); !formats) co_return fail(std::move(formats.error()));
  auto set = storage::new_bucket_set(std::move(list));
  if (!set) co_return fail(std::move(set.error()));
  co_return co_await run_rebuild_index(wire(std::move(*set)), configured, std::move(services));
}

}  // namespace marlith::audit
