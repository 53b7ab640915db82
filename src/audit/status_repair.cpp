// status_repair.cpp: an unreadable project status restored from another bucket.
#include "audit/status_repair.hpp"

#include <string>

#include "model/layout.hpp"
#include "platform/log.hpp"
#include "platform/log_counts.hpp"
#include "records/change_markers.hpp"

namespace marlith::audit {

namespace log = platform::log;

namespace {
constexpr std::string_view kTarget = "marlith::worker";
constexpr std::string_view kStatusFile = ".project-status.json";

// True when `storage` still owes bucket `dest` a status change of `pkg` (a repair note
// towards it): that bucket's copy is older than the one that was damaged here.
boost::asio::awaitable<Result<bool>> owes_status_change(storage::Storage& storage, std::string_view dest,
                                                        const ValidatedProjectName& pkg) {
  const std::string prefix = repl_note_key(dest, pkg.view(), kStatusFile, "");
  auto page = co_await storage.list_page(prefix, std::nullopt, 1);
  if (!page) co_return fail(std::move(page.error()));
  co_return !page->empty();
}

}  // namespace

std::optional<ProjectStatus> status_named_in_damaged(std::string_view bytes) {
  constexpr std::string_view kMember = "\"status\"";
  for (auto at = bytes.find(kMember); at != std::string_view::npos; at = bytes.find(kMember, at + 1)) {
    std::string_view rest = bytes.substr(at + kMember.size());
    auto skip_space = [&rest] {
      while (!rest.empty() &&
             (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' || rest.front() == '\r'))
        rest.remove_prefix(1);
    };
    skip_space();
    if (rest.empty() || rest.front() != ':') continue;
    rest.remove_prefix(1);
    skip_space();
    if (rest.empty() || rest.front() != '"') continue;
    rest.remove_prefix(1);
    const auto end = rest.find('"');
    if (end == std::string_view::npos) continue;
    const std::string_view text = rest.substr(0, end);
    for (ProjectStatus s :
         {ProjectStatus::Active, ProjectStatus::Archived, ProjectStatus::Quarantined, ProjectStatus::Deprecated})
      if (project_status_name(s) == text) return s;
  }
  return std::nullopt;
}

boost::asio::awaitable<Result<std::optional<StoredProjectStatus>>> restore_project_status(
    std::span<const storage::Bucket> buckets, storage::StorageHandle storage, const ValidatedProjectName& pkg) {
  using Restored = std::optional<StoredProjectStatus>;
  const std::string key = project_status_key(pkg);
  auto own = co_await storage->get_with_etag(key);
  if (!own) co_return fail(std::move(own.error()));
  if (!*own || parse_stored_project_status((*own)->first)) co_return Restored{};
  // A bucket still owed a change of the status holds an older copy: one that is not
  // owed it is taken first, an owed one only when no other is whole.
  struct Copy {
    const storage::Bucket* from;
    storage::Bytes bytes;
    StoredProjectStatus status;
    bool owed;
  };
  std::optional<Copy> chosen;
  for (const storage::Bucket& other : buckets) {
    if (!other.storage || other.storage.get() == storage.get()) continue;
    auto bytes = co_await other.storage->get(key);
    if (!bytes) {
      if (!bytes.error().is(ErrorKind::NotFound))
        log::warn(kTarget, "audit: another bucket's project status could not be read",
                  {{"package", pkg.str()}, {"error", bytes.error()}});
      continue;
    }
    auto parsed = parse_stored_project_status(*bytes);
    if (!parsed) continue;
    auto owed = co_await owes_status_change(*storage, storage::sanitize_bucket_label(other.identity), pkg);
    if (!owed) co_return fail(std::move(owed.error()).contextf("reading the repair notes of {}", pkg.str()));
    if (!chosen || !*owed) chosen = Copy{&other, std::move(*bytes), std::move(*parsed), *owed};
    if (!*owed) break;
  }
  if (!chosen) co_return Restored{};
  const std::optional<ProjectStatus> lost = status_named_in_damaged((*own)->first);
  auto put = co_await storage->put_if_match(key, (*own)->second, std::move(chosen->bytes));
  if (!put) co_return fail(std::move(put.error()).contextf("restoring {}", key));
  // Rewritten meanwhile: the next pass reads what the writer left.
  if (!*put) co_return Restored{};
  const std::string_view restored = project_status_name(chosen->status.doc.status);
  if (chosen->owed) {
    // The change still owed to that bucket was the last one set, and it is lost with the
    // damaged copy: nobody else will notice that the project went back.
    const std::string again = lost ? std::string(project_status_name(*lost)) : std::string("the status set last");
    log::error(kTarget,
               "audit: the project status restored from another bucket is older than a change still owed to it; "
               "the change is lost: set the status again",
               {{"package", pkg.str()},
                {"key", key},
                {"from", chosen->from->identity},
                {"restored", restored},
                {"set_again", again}});
  } else {
    log::repaired(kTarget, "audit: restored an unreadable project status from another bucket's whole copy",
                  {{"package", pkg.str()}, {"key", key}, {"from", chosen->from->identity}, {"restored", restored}});
  }
  auto marked = co_await mark_dirty(storage, pkg);
  if (!marked) co_return fail(std::move(marked.error()).contextf("marking {} for a rebuild", pkg.str()));
  co_return Restored{std::move(chosen->status)};
}

}  // namespace marlith::audit
