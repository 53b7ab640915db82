// status_repair.cpp: an unreadable project status restored from another bucket.
#include "audit/status_repair.hpp"

#include <string>

#include "model/layout.hpp"
#include "platform/log.hpp"
#include "records/change_markers.hpp"

namespace marlith::audit {

namespace log = platform::log;

namespace {
// Repairs a project's status document from a peer bucket's copy. The tag from the first read
// guards the write, so a concurrent writer wins over the repair. The rebuild marker is set only
// after the document is in place. The audit's quarantine collection calls this with two or more
// buckets, once its own read of the status has failed, and uses the returned status in that read's
// stead.
constexpr std::string_view kTarget = "marlith::worker";
}  // namespace

boost::asio::awaitable<Result<std::optional<StoredProjectStatus>>> restore_project_status(
    std::span<const storage::StorageHandle> stores, storage::StorageHandle storage, const ValidatedProjectName& pkg) {
  using Restored = std::optional<StoredProjectStatus>;
  const std::string key = project_status_key(pkg);
  auto own = co_await storage->get_with_etag(key);
  if (!own) co_return fail(std::move(own.error()));
  if (!*own || parse_stored_project_status((*own)->first)) co_return Restored{};
  for (const storage::StorageHandle& other : stores) {
    // The list includes the damaged bucket itself, recognised by its handle's address.
    if (!other || other.get() == storage.get()) continue;
    auto bytes = co_await other->get(key);
    if (!bytes) {
      // A peer without the document is an ordinary case and is passed over silently.
      if (!bytes.error().is(ErrorKind::NotFound))
        log::warn(kTarget, "audit: another bucket's project status could not be read",
                  {{"package", pkg.str()}, {"error", bytes.error()}});
      continue;
    }
    auto parsed = parse_stored_project_status(*bytes);
    if (!parsed) continue;
    // The peer's bytes are written as they were read; the parsed form serves as the check and the
    // return value.
    auto put = co_await storage->put_if_match(key, (*own)->second, std::move(*bytes));
    if (!put) co_return fail(std::move(put.error()).contextf("restoring {}", key));
    // Rewritten meanwhile: the next pass reads what the writer left.
    if (!*put) co_return Restored{};
    log::error(kTarget, "audit: restored an unreadable project status from another bucket's whole copy",
               {{"package", pkg.str()}, {"key", key}});
    auto marked = co_await mark_dirty(storage, pkg);
    if (!marked) co_return fail(std::move(marked.error()).contextf("marking {} for a rebuild", pkg.str()));
    co_return Restored{std::move(*parsed)};
  }
  co_return Restored{};
}

}  // namespace marlith::audit
