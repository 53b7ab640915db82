// verify.hpp: `marlith verify-index`, the read-only check of what storage serves
// against what its stored files render to.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "worker/view_state.hpp"
#include "config/options.hpp"
#include "model/digests.hpp"
#include "storage/open_storage.hpp"
#include "storage/storage.hpp"

namespace marlith::maintenance {

using worker::ExcludeMap;

struct VerifyFinding {
  std::string kind;
  std::string location;  // the package directory; empty for the root views
  std::string detail;
  bool operator==(const VerifyFinding&) const = default;
};

struct PackageVerdict {
  std::string dir;
  bool live = false;
  std::vector<VerifyFinding> findings;
};

// Directory name -> its objects, in byte order of the names.
using PackageListing = std::map<std::string, std::vector<storage::KeyEntry>>;

// Withholds rows the serving node would hide (the malware gate); empty: no gate.
// Called with the directory name, its claim ("mirror", "private", or none) and the rows.
using RowFilter =
    std::function<void(std::string_view dir, std::optional<std::string_view> claim, std::vector<IndexFileEntry>& rows)>;

struct VerifyInputs {
  storage::Storage* storage = nullptr;
  const ExcludeMap* excludes = nullptr;
  bool deep = false;
  RowFilter row_filter;
};

struct VerifyReport {
  std::uint64_t packages = 0;
  std::uint64_t files = 0;
  std::vector<VerifyFinding> findings;
};

// Lists `prefix` in 36 shards ("0".."9", "a".."z"), 8 at a time, grouped by the
// first path component below the prefix. Keys directly below the prefix belong to
// no directory.
[[nodiscard]] boost::asio::awaitable<Result<PackageListing>> group_listing_by_package(storage::Storage& storage,
                                                                                      std::string_view prefix);

// SHA-256 of a stored body as it streams (stored_object_sha256): "read of {} gave {} of
// its {} bytes; no digest from a torn read" when it is not `size` bytes long. A missing
// object stays NotFound.
[[nodiscard]] boost::asio::awaitable<Result<std::string>> rehash_stored_body(storage::Storage& storage,
                                                                             std::string_view key, std::uint64_t size);

// One package directory against its views.
[[nodiscard]] boost::asio::awaitable<Result<PackageVerdict>> verify_package(
    const VerifyInputs& in, std::string dir, const std::vector<storage::KeyEntry>& entries);

// The whole check after the storage is open and the denylist loaded: the dirty-marker
// warning (on standard error), the listings, the packages 16 at a time, orphan views and
// the root views.
[[nodiscard]] boost::asio::awaitable<Result<VerifyReport>> verify_index(const VerifyInputs& in);

// The malware gate as a serving node arms it by default: the block set of the stored
// advisory snapshot hides matching rows of mirror-claimed projects. Empty when the
// store holds no snapshot, or one that does not load (a warning on standard error).
[[nodiscard]] boost::asio::awaitable<Result<RowFilter>> malware_gate_from_store(storage::Storage& storage);

// The finding lines and the summary line.
std::string format_verify_report(const VerifyReport& report);

// The `[mirror]` exclusions of the configuration file as an exclude map.
[[nodiscard]] Result<ExcludeMap> load_config_with_mirror_scope(const std::optional<std::filesystem::path>& config);

// The runner after the storage line: never returns a failure; 0 clean, 1 findings, 2 the
// check failed (the report written on standard error). Writes the report on standard output.
[[nodiscard]] boost::asio::awaitable<int> run_verify_index(const VerifyArgs& args, const ExcludeMap& configured,
                                                           const storage::StorageOpeners& openers);

}  // namespace marlith::maintenance
