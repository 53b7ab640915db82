// audit_reads.hpp: the two raw reads the audit runs many of at once: a project's stored
// status paired with its entry, and one file's sidecar bytes. Nothing is interpreted.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "model/names.hpp"
#include "platform/error.hpp"
#include "model/status.hpp"
#include "storage/storage.hpp"

namespace marlith::audit {

// Default-constructible, so that many run at once.
struct AuditStatusRead {
  std::string project;  // the normalised name
  Result<std::optional<StoredProjectStatus>> status;
};

// read_project_status's result unchanged, with the entry it belongs to.
[[nodiscard]] boost::asio::awaitable<AuditStatusRead> audit_read_project_status(ValidatedProjectName project,
                                                                                storage::StorageHandle storage);

// The bytes at the file's key + ".meta.json"; none when absent; other errors unchanged.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<std::string>>> load_sidecar(storage::StorageHandle storage,
                                                                                      std::string artifact_key);

}  // namespace marlith::audit
