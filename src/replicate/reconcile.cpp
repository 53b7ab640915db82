// reconcile.cpp: the reconcile pass and its pairwise diff.
#include "replicate/reconcile.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <fmt/format.h>

#include "replicate/services.hpp"
#include "app/metrics.hpp"
#include "model/layout.hpp"
#include "platform/log.hpp"
#include "replicate/drivers.hpp"
#include "replicate/repl_markers.hpp"
#include "storage/fenced_storage.hpp"
#include "replicate/project.hpp"

namespace marlith::replicate {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "marlith::replicate";
constexpr std::string_view kPackagesPrefix = "packages/";

// Visits each ordered pair of buckets, a bucket with itself included, and deletes one page of
// sentinels per pair. A failed listing or delete does not stop the loop: the failures are gathered
// into a single warning and the caller is not told, so whatever is left stays for a later
// converged pass.
asio::awaitable<void> drain_backfill_sentinels(const ReplicationServices& services) {
  const auto& buckets = services.buckets->buckets();
  std::vector<std::string> failures;
  for (const storage::Bucket& x : buckets) {
    for (const storage::Bucket& y : buckets) {
      const std::string prefix = repl_backfill_prefix(storage::sanitize_bucket_label(y.identity));
      auto page = co_await x.storage->list_page(prefix, std::nullopt, kMarkerPageLimit);
      if (!page) {
        failures.push_back(fmt::format("{}: {}", x.identity, page.error().to_string()));
        continue;
      }
      // Without this an empty key list would go to delete_keys for nearly every pair once the
      // sentinels are gone.
      if (page->empty()) continue;
      std::vector<std::string> keys;
      for (const auto& e : *page) keys.push_back(e.key);
      auto del = co_await x.storage->delete_keys(keys);
      if (!del) failures.push_back(fmt::format("{}: {}", x.identity, del.error().to_string()));
    }
  }
  if (!failures.empty())
    platform::log::warn(kTarget, "reconcile: fleet converged but backfill sentinel drain failed; retrying next pass",
                        {{"error", fmt::format("backfill sentinel drain failed: {}", fmt::join(failures, "; "))}});
}

}  // namespace

asio::awaitable<Result<std::vector<std::string>>> list_bucket_packages(storage::StorageHandle storage) {
  std::vector<std::string> names;
  std::optional<std::string> after;
  // `after` lives outside the loop because `start` is only a view of it and must stay valid while
  // the listing is awaited.
  for (;;) {
    std::optional<std::string_view> start;
    if (after) start = *after;
    auto page = co_await storage->list_page(kPackagesPrefix, start, kMarkerPageLimit);
    if (!page) co_return fail(std::move(page.error()));
    for (const storage::KeyEntry& entry : *page) {
      if (!entry.key.starts_with(kPackagesPrefix)) continue;
      std::string_view rest = std::string_view(entry.key).substr(kPackagesPrefix.size());
      auto slash = rest.find('/');
      // A key such as "packages/x", with no further slash, belongs to no project directory and is
      // passed over.
      if (slash == std::string_view::npos) continue;
      std::string_view name = rest.substr(0, slash);
      // Comparing with the last name alone is enough because keys sharing a project prefix are
      // adjacent in a sorted listing. Keys packages/a/1, packages/a/2 and packages/b/1 give a, b.
      // `names` outlives the page, so a project split over two pages is still added once.
      if (names.empty() || names.back() != name) names.emplace_back(name);
    }
    // A short page is the last one. A bucket with exactly 1000 keys costs a second, empty listing,
    // and back() below is reached only with a full page, so never on an empty one.
    if (page->size() < kMarkerPageLimit) co_return names;
    after = page->back().key;
  }
}

// Joins the project names of both buckets and replicates them one after another. A failed listing
// ends the pair at once, since the set of names would be incomplete, while a failed package is
// only counted and the rest still run.
asio::awaitable<Result<bool>> reconcile_pair(const ReplicationServices& services, storage::StorageHandle left,
                                             storage::StorageHandle right) {
  auto ln = co_await list_bucket_packages(left);
  if (!ln) co_return fail(std::move(ln.error()));
  auto rn = co_await list_bucket_packages(right);
  if (!rn) co_return fail(std::move(rn.error()));
  std::vector<std::string> merged;
  std::size_t i = 0, j = 0;
  while (i < ln->size() || j < rn->size()) {
    // The end checks come before the comparisons so that neither list is indexed past its end.
    // Left {a, c} and right {b, c} give a, b, c: equal heads are taken from the left and both
    // sides advance.
    if (j == rn->size() || (i < ln->size() && (*ln)[i] < (*rn)[j])) {
      merged.push_back((*ln)[i++]);
    } else if (i == ln->size() || (*rn)[j] < (*ln)[i]) {
      merged.push_back((*rn)[j++]);
    } else {
      merged.push_back((*ln)[i++]);
      ++j;
    }
  }
  // A bucket that is down fails every package alike: the pair's one line counts them
  // and keeps the first failure.
  std::size_t failed = 0;
  std::optional<Error> first_failure;
  bool converged = true;
  for (const std::string& name : merged) {
    auto package = validated_project_name(name);
    // Starts out as a failure, so a stored name that does not validate counts as a failed package
    // without being replicated.
    Result<ReplicationOutcome> done = fail("stored project name '{}' is not valid", name);
    if (package) done = co_await replicate_project_pair(left, right, *package, services);
    if (!done) {
      if (!first_failure) first_failure = std::move(done.error()).contextf("package '{}'", name);
      ++failed;
      continue;
    }
    if (done->deferred) converged = false;
  }
  // An error outranks undecided files: with one failed and one deferred package the caller gets
  // the error, not false.
  if (first_failure)
    co_return fail(
        std::move(*first_failure).contextf("{} of {} package diff(s) failed; the first", failed, merged.size()));
  co_return converged;
}

asio::awaitable<Result<void>> run_reconcile_pass(const ReplicationServices& services,
                                                 storage::BucketSelection selection) {
  const auto& buckets = services.buckets->buckets();
  if (buckets.size() < 2) co_return Result<void>{};
  if (services.write_fence->load())
    co_return fail(storage::fenced_writes_error("bucket topology mismatch; replication writes are fenced"));
  if (services.bucket_health && !is_peer_warm(services, selection.index))
    co_return fail("selected bucket {} is not eligible for reconciliation", selection.index);
  const auto started = std::chrono::steady_clock::now();
  bool converged = true;
  const storage::Bucket& selected = buckets[selection.index];
  // Per peer: the walks that failed and the first failure, logged once after both walks.
  std::vector<std::pair<int, std::string>> pair_failures(buckets.size());
  for (int walk = 0; walk < 2; ++walk) {
    for (std::size_t i = 0; i < buckets.size(); ++i) {
      if (i == selection.index) continue;
      if (services.bucket_health && !is_peer_warm(services, i)) {
        converged = false;
        continue;
      }
      auto diff = reconcile_pair(services, selection.storage, buckets[i].storage);
      auto watch = watch_pair_warmth(services, selection.index, i);
      auto raced = co_await (std::move(diff) || std::move(watch));
      std::optional<std::string> error;
      if (raced.index() == 1) {
        error = "reconcile pair became topology-ineligible";
      } else if (auto& r = std::get<0>(raced); !r) {
        error = r.error().to_string();
      } else if (!*r) {
        converged = false;  // files left undecided: this pair still owes work
      }
      if (error) {
        auto& [walks, first] = pair_failures[i];
        if (walks++ == 0) first = std::move(*error);
        converged = false;
      }
    }
  }
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    const auto& [walks, first] = pair_failures[i];
    if (walks == 0) continue;
    platform::log::error(
        kTarget, "reconcile: pairwise diff failed",
        {{"left", selected.identity}, {"right", buckets[i].identity}, {"failed_walks", walks}, {"error", first}});
  }
  if (converged) co_await drain_backfill_sentinels(services);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  services.metrics->reconcile_diff_duration_seconds.store(secs);
  co_return Result<void>{};
}

}  // namespace marlith::replicate
