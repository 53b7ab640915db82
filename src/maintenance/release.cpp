// release.cpp: origin claim release with conditional writes, re-checks and rollback.
#include "maintenance/release.hpp"

#include <cstdio>
#include <fmt/ranges.h>

#include "maintenance/verify.hpp"
#include "model/layout.hpp"
#include "records/format_check.hpp"
#include "storage/bucket_entries.hpp"

namespace marlith::maintenance {

namespace {

namespace asio = boost::asio;

// How one release step ended when it did not fail.
enum class StepEnd : std::uint8_t { Released, Changed };

// A default-constructed value means Changed with nothing written, which is what the early exits of
// release_step return. `written` has meaning only when the end is Released.
struct StepOutcome {
  StepEnd end = StepEnd::Changed;
  OriginClaim written;
};

// "_dirty/{pkg}" itself or "_dirty/{pkg}!...".
bool is_marker_of(std::string_view key, std::string_view prefix) {
  // A plain prefix listing for "_dirty/foo" also returns "_dirty/foobar". Checking the next
  // character accepts "_dirty/foo" and "_dirty/foo!1" but rejects the longer name.
  return key.starts_with(prefix) && (key.size() == prefix.size() || key[prefix.size()] == '!');
}

// Is the package still empty on this bucket? True: something appeared.
asio::awaitable<Result<bool>> package_not_empty(storage::Storage& storage, const ValidatedProjectName& pkg) {
  // Looks in turn for package truth, dirty markers and pending replication notes, stopping at the
  // first hit. A probe that fails is returned as an error, never as "empty".
  auto truth = co_await package_has_truth(storage, pkg);
  if (!truth) co_return fail(std::move(truth.error()));
  if (*truth) co_return true;
  const std::string marker_prefix = fmt::format("_dirty/{}", pkg.view());
  auto markers = co_await storage.list_all(marker_prefix);
  if (!markers) co_return fail(std::move(markers.error()));
  for (const auto& m : *markers)
    if (is_marker_of(m.key, marker_prefix)) co_return true;
  auto notes = co_await has_pending_replication_notes(storage, pkg);
  if (!notes) co_return fail(std::move(notes.error()));
  co_return *notes;
}

// Checks, writes conditionally, then checks again, because content may arrive between the first
// check and the write. Changed is returned only while this bucket's claim is untouched; once the
// write has succeeded, the step ends in Released or in an error after an attempted restore.
asio::awaitable<Result<StepOutcome>> release_step(const NamedBucket& bucket, const ValidatedProjectName& pkg,
                                                  const OriginClaim& observed) {
  storage::Storage& store = *bucket.storage;
  auto again = co_await ensure_package_releasable(store, pkg);
  if (!again) co_return fail(std::move(again.error()));
  if (!*again || **again != observed) co_return StepOutcome{};

  const std::string key = origin_key(pkg);
  std::string body = encode_origin_claim(OriginState::Unclaimed);
  // Matching on the observed ETag closes the gap between the re-check and this write: if the claim
  // moved meanwhile, the tag comes back empty and nothing was replaced.
  auto tag = co_await store.put_if_match(key, observed.etag, std::move(body));
  if (!tag) co_return fail(std::move(tag.error()));
  if (!*tag) co_return StepOutcome{};
  // Carries the ETag of the write just made, so that claim_origin is given this exact unclaimed
  // state when the owner has to be put back.
  OriginClaim written{**tag, OriginState::Unclaimed};
  const std::string previous(origin_state_name(observed.state));

  auto changed = co_await package_not_empty(store, pkg);
  // A failed check is handled like a detected change: the owner is restored first and the error
  // reported afterwards, so the package is not left unclaimed on an unknown answer.
  if (!changed || *changed) {
    auto restored = co_await claim_origin(store, pkg, previous, &written);
    if (!changed) {
      if (!restored)
        co_return fail(std::move(restored.error()).context("restoring the origin claim after a failed release check"));
      co_return fail(std::move(changed.error()).context("checking the package after releasing its origin"));
    }
    if (!restored) co_return fail(std::move(restored.error()));
    co_return fail("package '{}' changed while its origin was released; restored owner '{}'", pkg.view(),
                   restored->state);
  }
  co_return StepOutcome{StepEnd::Released, std::move(written)};
}

// One restore of the rollback; its failure as text.
asio::awaitable<std::optional<std::string>> restore_one(const ValidatedProjectName& pkg, const ReleasedClaim& claim) {
  // An empty result means the bucket counts as restored. Settling on the previous owner is the
  // plain case; the other owners are judged below.
  storage::Storage& store = *claim.bucket.storage;
  const std::string previous(origin_state_name(claim.previous));
  auto settled = co_await claim_origin(store, pkg, previous, &claim.written);
  if (!settled) co_return settled.error().to_string();
  if (settled->state == previous) co_return std::nullopt;
  // The two owners are not treated alike. Private in place of mirror is accepted as restored,
  // while mirror in place of private has to be upgraded by the branch below.
  if (claim.previous == OriginState::Mirror && settled->state == "private") co_return std::nullopt;
  if (claim.previous == OriginState::Private && settled->state == "mirror") {
    // The upgrade needs the current claim, so it is read afresh; if it is no longer a mirror
    // claim, someone else has changed it and the restore is reported as failed.
    auto current = co_await read_origin_claim(store, pkg);
    if (!current) co_return current.error().to_string();
    if (!*current || (*current)->state != OriginState::Mirror)
      co_return fmt::format("mirror rollback claim for '{}' changed", pkg.view());
    auto upgraded = co_await write_private_claim(store, pkg, **current);
    if (!upgraded) co_return upgraded.error().to_string();
    if (*upgraded) co_return std::nullopt;
    co_return fmt::format("could not restore package '{}' origin '{}' after partial release; current owner is '{}'",
                          pkg.view(), "private", "mirror");
  }
  co_return fmt::format("could not restore package '{}' origin '{}' after partial release; current owner is '{}'",
                        pkg.view(), previous, settled->state);
}

}  // namespace

asio::awaitable<Result<void>> rollback_origin_release(const ValidatedProjectName& pkg,
                                                      const std::vector<ReleasedClaim>& released) {
  std::vector<std::string> failures;
  // Undoes the releases newest first and carries on after a failure, so one bad bucket does not
  // keep the others from being restored. The failures are joined into one error, and an empty list
  // succeeds at once.
  for (auto it = released.rbegin(); it != released.rend(); ++it) {
    auto failure = co_await restore_one(pkg, *it);
    if (failure) failures.push_back(fmt::format("bucket '{}': {}", it->bucket.label, *failure));
  }
  if (failures.empty()) co_return Result<void>{};
  co_return fail("origin release failed and rollback was incomplete: {}", fmt::join(failures, "; "));
}

// Runs in two phases. The first only inspects, so a package that is not releasable on some bucket
// is refused before any claim is written; the second releases bucket by bucket and undoes earlier
// releases when a step does not succeed.
asio::awaitable<Result<void>> release_origin(const ValidatedProjectName& pkg, const std::vector<NamedBucket>& buckets) {
  // The pointers refer into `buckets`, which is not modified while they are in use.
  std::vector<std::pair<const NamedBucket*, OriginClaim>> claimed;
  for (const auto& bucket : buckets) {
    auto claim = co_await ensure_package_releasable(*bucket.storage, pkg);
    if (!claim) co_return fail(std::move(claim.error()));
    if (*claim) claimed.emplace_back(&bucket, std::move(**claim));
  }
  if (claimed.empty()) co_return fail("package '{}' has no live origin claim to release", pkg.view());

  std::vector<ReleasedClaim> released;
  for (const auto& [bucket, observed] : claimed) {
    auto step = co_await release_step(*bucket, pkg, observed);
    if (step && step->end == StepEnd::Released) {
      // Keeps the owner from before the release together with the claim written, since the
      // rollback needs both.
      released.push_back(ReleasedClaim{*bucket, observed.state, std::move(step->written)});
      continue;
    }
    // `released` holds just the earlier buckets, as release_step deals with its own. If A and B
    // were released and C changed, B is restored first, then A.
    auto rollback = co_await rollback_origin_release(pkg, released);
    // A step that ended without an error here can only be Changed, so there is no step error to
    // pass on.
    if (step) {
      if (!rollback) co_return fail(std::move(rollback.error()));
      co_return fail("package '{}' changed during origin release; no claims released", pkg.view());
    }
    // The step's own error stays in the chain whether or not the rollback held.
    if (!rollback)
      co_return fail(
          std::move(step.error()).contextf("bucket '{}'", bucket->label).context(rollback.error().message()));
    co_return fail(std::move(step.error())
                       .contextf("release origin for '{}'; earlier bucket releases were rolled back", pkg.view()));
  }
  fmt::print(stderr, "released origin claim for '{}' on {} bucket(s)\n", pkg.view(), released.size());
  std::fflush(stderr);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> origin_release(const OriginReleaseArgs& args, const storage::StorageOpeners& openers) {
  // The name is validated before storage is opened, so a bad name fails without touching any
  // bucket.
  auto pkg = validated_project_name(args.package);
  if (!pkg) co_return fail("invalid package name '{}'", args.package);
  // A mistyped --data-dir would otherwise read as an empty store: "no live origin claim".
  if (auto dir = storage::require_existing_data_dir(args.storage, openers.env); !dir)
    co_return fail(std::move(dir.error()));
  auto handles = co_await check_storage_format(args.storage, openers);
  if (!handles) co_return fail(std::move(handles.error()));
  auto labels = storage::configured_buckets(args.storage, openers.env);
  std::vector<NamedBucket> buckets;
  for (std::size_t i = 0; i < handles->size(); ++i)
    buckets.push_back(NamedBucket{i < labels.size() ? labels[i] : std::string(), (*handles)[i]});
  co_return co_await release_origin(*pkg, buckets);
}

}  // namespace marlith::maintenance
