// audit_reads.cpp: the audit's raw status and sidecar reads.
#include "audit/audit_reads.hpp"

#include "model/layout.hpp"
#include "records/status_store.hpp"

namespace marlith::audit {

// Both parameters are taken by value, so the coroutine owns them across its suspension even if the
// caller's copies are gone. A failed read travels inside `status`, which keeps the project name
// attached to its error.
boost::asio::awaitable<AuditStatusRead> audit_read_project_status(ValidatedProjectName project,
                                                                  storage::StorageHandle storage) {
  auto status = co_await read_project_status(*storage, project);
  co_return AuditStatusRead{project.str(), std::move(status)};
}

boost::asio::awaitable<Result<std::optional<std::string>>> load_sidecar(storage::StorageHandle storage,
                                                                        std::string artifact_key) {
  auto bytes = co_await storage->get(meta_json_key(artifact_key));
  if (!bytes) {
    // Absence is a successful read holding an empty optional, so callers see a failed Result only
    // when storage reported something else.
    if (bytes.error().is(ErrorKind::NotFound)) co_return std::optional<std::string>{};
    co_return fail(std::move(bytes.error()));
  }
  co_return std::optional<std::string>(std::move(*bytes));
}

}  // namespace marlith::audit
