// rebuild-index: one forced audit sweep of the write bucket under the list the views
// were last derived under, then that list as the enforced-denylist stamp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "worker/view_state.hpp"
#include "audit/sweep.hpp"
#include "config/options.hpp"
#include "platform/cli_parser.hpp"
#include "platform/error.hpp"
#include "storage/bucket_entries.hpp"
#include "storage/buckets.hpp"

namespace marlith::audit {

// The directory of the local bucket these settings open; none with object stores.
std::optional<std::string> local_temp_root(const StorageArgs& storage,
                                           const storage::EnvLookup& env = storage::process_env);

// What a command that runs without the server audits with, wired from its opened buckets.
using AuditWiring = std::function<std::shared_ptr<const AuditServices>(std::shared_ptr<storage::BucketSet>)>;

// On the services of opened buckets. A failed load or sweep ends it with the error, the
// stamp unwritten.
[[nodiscard]] boost::asio::awaitable<Result<void>> run_rebuild_index(std::shared_ptr<const AuditServices> node,
                                                                     const worker::ExcludeMap& configured,
                                                                     SweepServices services = {});

// The command: resolves and opens the storage (checking its format stamp), reads the
// configured `[mirror]` exclude list, then run_rebuild_index with `chain` on what `wire`
// makes of the buckets.
[[nodiscard]] boost::asio::awaitable<Result<void>> run_rebuild_index_command(
    RebuildIndexArgs args, const std::optional<std::filesystem::path>& config_path, const cli::Matches& matches,
    std::shared_ptr<CheckpointChain> chain, const AuditWiring& wire);

}  // namespace marlith::audit
