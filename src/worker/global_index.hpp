// global_index.hpp: the set of every project name the index serves, kept as the stored
// root JSON view and changed by compare-and-swap on it, with the HTML stamp that tells
// whether the stored root HTML view matches the set; and the package fingerprint that
// guards removals.
//
// update_global_index, one call (under the process-wide cache mutex):
//
//   ATTEMPT k (k = 1..4):
//     cache empty --load--> cached set and tags
//     guarded removals: fingerprint unchanged -> remove; changed -> mark dirty, keep
//     apply adds, removes
//     changed or needs-write --write_global_views(cached tags)--> written: DONE
//                                                                lost: count, WARN, empty, next
//     unchanged --both tags--> JSON tag moved: empty, next
//                              HTML tag moved: adopt it, html unverified
//     html verified or stamp vouches: DONE
//     publish_root_index_html --> unchanged: DONE; rewritten: stamp, DONE; lost: empty, next
//   after ATTEMPT 4: fail "global index CAS retries exhausted"
//
// Invariants:
//  1. The root JSON view is the authority; every write of it is conditional on the tag
//     this process last saw, so concurrent adds by different nodes both survive.
//  2. A failure or lost race empties the cache before the mutex is released.
//  3. An update that changes nothing and finds the HTML verified costs two tag reads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "storage/storage.hpp"
#include "worker/view_state.hpp"
#include "worker/services.hpp"

namespace marlith::worker {

inline constexpr unsigned kGlobalIndexAttempts = 4;

// The loaded set; html_verified is always false.
[[nodiscard]] boost::asio::awaitable<Result<GlobalIndexState>> load_global_index(storage::Storage& storage);

// The names of the stored per-project JSON views, listed under "simple/0" .. "simple/z".
[[nodiscard]] boost::asio::awaitable<Result<std::set<std::string>>> derive_global_names(storage::Storage& storage);

struct GuardedRemoval {
  std::string name;
  std::string fingerprint;
};

[[nodiscard]] boost::asio::awaitable<Result<void>> update_global_index(const WorkerServices& services,
                                                                       storage::StorageHandle storage,
                                                                       std::vector<std::string> adds,
                                                                       std::vector<std::string> removes,
                                                                       std::vector<GuardedRemoval> guarded);

// SHA-256 of the names joined by "\n", lower-case hex.
std::string names_digest(std::span<const std::string> names);

// False without a tag or without a readable stamp; true when the stamp names the tag and
// the digest of `names`.
[[nodiscard]] boost::asio::awaitable<bool> check_global_html_stamp(storage::Storage& storage,
                                                                   std::optional<std::string_view> html_tag,
                                                                   std::span<const std::string> names);

// Nothing without a tag; otherwise an unconditional put of the stamp.
[[nodiscard]] boost::asio::awaitable<Result<void>> write_global_html_stamp(storage::Storage& storage,
                                                                           std::optional<std::string_view> html_tag,
                                                                           std::span<const std::string> names);

// A digest of everything the project holds in this bucket (its directory, then its
// views): equal exactly when both listings show the same keys, sizes and tags in order.
[[nodiscard]] boost::asio::awaitable<Result<std::string>> package_fingerprint(storage::Storage& storage,
                                                                              std::string_view project);

// SHA-256 over the format number 3, then each entry's key, size (8 bytes, little end
// first) and tag, first list then second.
std::string listing_fingerprint(std::span<const storage::KeyEntry> first, std::span<const storage::KeyEntry> second);

}  // namespace marlith::worker
