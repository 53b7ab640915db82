// staging_sweep.cpp: the leader's clean-up of day-old staging leftovers.
#include "storage/staging_sweep.hpp"

#include <string>
#include <vector>

#include "platform/time.hpp"

namespace marlith::storage {

namespace asio = boost::asio;

// Clears staging leftovers in two passes that share one cutoff in whole epoch seconds: first the
// objects listed under "_staging", then open multipart uploads under both areas. A failed listing
// or delete ends the sweep at once, so the upload pass runs only after the object pass succeeded.
// A failed abort is held back until the remaining uploads have been tried. An error answer carries
// no counts, even when some leftovers were already removed.
asio::awaitable<Result<StagingSweepResult>> sweep_staging(ObjectStorage& storage,
                                                          std::chrono::system_clock::time_point now,
                                                          std::chrono::seconds max_age) {
  const auto cutoff = std::chrono::duration_cast<std::chrono::seconds>((now - max_age).time_since_epoch()).count();
  StagingSweepResult result;

  auto listed = co_await storage.list("_staging");
  if (!listed) co_return fail(std::move(listed.error()).context("list staging leftovers"));
  std::vector<std::string> old;
  for (const auto& entry : *listed) {
    if (!entry.last_modified) continue;
    auto at = platform::parse_rfc3339(*entry.last_modified);
    // A time that doesn't parse can't prove the object old, so it stays, like one without a time.
    if (!at) continue;
    if (at->instant.seconds < cutoff) old.push_back(entry.key);
  }
  if (!old.empty()) {
    auto deleted = co_await storage.delete_keys(old);
    if (!deleted) co_return fail(std::move(deleted.error()).context("delete staging leftovers"));
    result.objects_deleted = old.size();
  }

  // Large files go up in parts under "_staging/", or straight to their key under
  // "packages/" where the store refuses a create-only completion onto an existing key.
  std::optional<Error> first;
  for (const char* area : {"_staging", "packages"}) {
    // The trailing slash keeps a sibling such as "packages2/" out of the prefix match.
    std::string prefix = storage.path_of(area) + "/";
    auto uploads = co_await storage.client().list_open_uploads(prefix);
    if (!uploads) co_return fail(store_failure_error(uploads.error()).context("list open staging uploads"));
    for (const auto& upload : *uploads) {
      if (!upload.initiated || *upload.initiated >= cutoff) continue;
      auto aborted = co_await storage.client().abort_multipart(upload.path, upload.upload_id);
      // Only the first failure is kept, with its path; later ones just go uncounted.
      if (aborted) ++result.uploads_aborted;
      else if (!first) first = store_failure_error(aborted.error()).contextf("abort staging upload {}", upload.path);
    }
  }
  if (first) co_return fail(std::move(*first));
  co_return result;
}

}  // namespace marlith::storage
