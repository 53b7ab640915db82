// repl_markers.cpp: the "_repl/" key family and its small operations.
#include "replicate/repl_markers.hpp"

#include "replicate/services.hpp"
#include "app/metrics.hpp"
#include "model/layout.hpp"
#include "records/change_markers.hpp"
#include "storage/buckets.hpp"

namespace marlith::replicate {

namespace asio = boost::asio;

std::string replication_marker_prefix(std::string_view dest) { return repl_dest_prefix(dest); }

std::string replication_marker_key(std::string_view dest, std::string_view package, std::string_view filename,
                                   std::string_view unique) {
  return repl_note_key(dest, package, filename, unique);
}

std::optional<ReplicationMarker> parse_replication_marker(std::string_view key) {
  const KeyParts parts = classify_key(key);
  if (parts.kind != KeyKind::ReplNote) return std::nullopt;
  // The parts are views into the key: the file name runs from after the project's '/'
  // to the '!' before the id.
  const char* file_begin = parts.project.data() + parts.project.size() + 1;
  const char* file_end = parts.id.data() - 1;
  return ReplicationMarker{std::string(parts.dest), std::string(parts.project), std::string(file_begin, file_end),
                           std::string(key)};
}

// The new id gives two changes to the same file separate keys, so deleting the marker of the first
// does not lose the second.
asio::awaitable<Result<std::string>> put_replication_marker(storage::StorageHandle source, std::string dest,
                                                            std::string package, std::string filename) {
  std::string key = replication_marker_key(dest, package, filename, new_unique_id());
  storage::Bytes empty;
  auto put = co_await source->put_bytes(key, std::move(empty), std::nullopt);
  if (!put) co_return fail(std::move(put.error()));
  co_return key;
}

asio::awaitable<Result<bool>> list_replication_markers(storage::StorageHandle storage) {
  std::optional<std::string> after;
  for (;;) {
    std::optional<std::string_view> start;
    if (after) start = *after;
    auto page = co_await storage->list_page(kReplPrefix, start, kMarkerPageLimit);
    if (!page) co_return fail(std::move(page.error()));
    for (const storage::KeyEntry& entry : *page)
      if (parse_replication_marker(entry.key)) co_return true;
    // A full page without a single marker proves nothing, so the listing goes on; only a short
    // page ends the search with false.
    if (page->size() < kMarkerPageLimit) co_return false;
    after = page->back().key;
  }
}

// Keys are not parsed here, unlike in list_replication_markers, so a stray key under the prefix
// also counts as backlog.
asio::awaitable<Result<bool>> has_replication_backlog(storage::StorageHandle source, std::string dest) {
  const std::string prefix = replication_marker_prefix(dest);
  auto page = co_await source->list_page(prefix, std::nullopt, 1);
  if (!page) co_return fail(std::move(page.error()));
  co_return !page->empty();
}

// Does nothing when either the metrics or the bucket list is absent.
void update_marker_backlog_gauges(const ReplicationServices& services,
                                  const std::map<std::size_t, std::uint64_t>& counts) {
  if (!services.metrics || !services.buckets) return;
  const auto& buckets = services.buckets->buckets();
  // Walks the configured buckets rather than `counts`, so a destination whose markers are gone
  // drops to 0 instead of keeping its old value. With three buckets, counts of {1: 5} set 0, 5, 0;
  // positions beyond the bucket list are ignored.
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    auto it = counts.find(i);
    services.metrics->set_marker_backlog(buckets[i].identity, it == counts.end() ? 0 : it->second);
  }
}

}  // namespace marlith::replicate
