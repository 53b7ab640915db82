// storage_steps.cpp: opening the buckets, the topology stamp, the health table's
// first picture, the copy matrix and read affinity at start-up.
#include "server/storage_steps.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "model/format.hpp"
#include "model/layout.hpp"
#include "records/format_check.hpp"
#include "records/change_markers.hpp"
#include "platform/log.hpp"
#include "platform/async_primitives.hpp"
#include "storage/counted_storage.hpp"
#include "storage/error_class.hpp"
#include "storage/fenced_storage.hpp"
#include "storage/forwarding_storage.hpp"
#include "storage/observed_storage.hpp"

namespace marlith::startup {

namespace log = platform::log;
using storage::Bucket;
using storage::BucketSet;
using storage::CopyTarget;

namespace {

// Turns the configured bucket list into a set ready to serve: open_startup_buckets builds it and
// prepare_buckets then runs the checks over it. Buckets are known by their index throughout, so
// handles, object backends, health table, copy matrix and configured entries must keep one order.
// The topology check sorts buckets into verified, stamped and deferred; those lists prime the
// health table, choose the pairs probed for copying and steer read affinity. An unavailable bucket
// is put off to the health table where possible, while a conflicting stamp or a store that ignores
// write conditions stops the start.
constexpr std::string_view kApp = "marlith::app";
constexpr std::string_view kBuckets = "marlith::buckets";

// Sorting comes first because std::unique drops only adjacent repeats: {2, 0, 2} becomes {0, 2, 2}
// and then {0, 2}.
void sort_unique(std::vector<std::size_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

asio::awaitable<Result<OpenedBuckets>> open_startup_buckets(const StorageArgs& storage_args,
                                                            std::uint32_t leave_failures,
                                                            std::chrono::seconds return_healthy,
                                                            const storage::StorageOpeners& openers,
                                                            std::shared_ptr<storage::StorageOpCounters> counters) {
  auto opened = co_await storage::open_bucket_storage(storage_args, openers);
  if (!opened) co_return fail(std::move(opened.error()));
  std::vector<std::shared_ptr<storage::ObjectStorage>> object_backends;
  // The probe settings go to the backend itself, below any crash-test wrapper.
  for (const auto& h : *opened)
    object_backends.push_back(std::dynamic_pointer_cast<storage::ObjectStorage>(storage::innermost_storage(h)));
  std::vector<storage::StorageHandle> handles = storage::wrap_counted_storage(std::move(*opened), counters);
  const std::vector<std::string> identities = storage::configured_buckets(storage_args, openers.env);
  if (identities.size() != handles.size())
    co_return fail("opened {} buckets for {} configured ones", handles.size(), identities.size());

  OpenedBuckets out;
  out.object_backends = std::move(object_backends);
  if (handles.size() >= 2) {
    auto health = storage::new_bucket_health(handles.size(), return_healthy, leave_failures);
    if (!health) co_return fail(std::move(health.error()));
    out.health = std::move(*health);
    auto observed = storage::wrap_observed_storage(std::move(handles), out.health);
    if (!observed) co_return fail(observed.error().into_error());
    handles = std::move(*observed);
  } else if (handles.size() == 1 && out.object_backends.front()) {
    // No selection to move, but a store that hangs is still given up on (503 with
    // Retry-After) once the probe has seen it fail, instead of waited out.
    auto lone = storage::new_bucket_health(1, return_healthy, std::max<std::uint32_t>(leave_failures, 1));
    if (!lone) co_return fail(std::move(lone.error()));
    out.lone_health = std::move(*lone);
    auto observed = storage::wrap_observed_storage(std::move(handles), out.lone_health);
    if (!observed) co_return fail(observed.error().into_error());
    handles = std::move(*observed);
  }
  // Outermost: a refused write is neither counted nor held against the bucket.
  handles = storage::wrap_fenced_storage(std::move(handles), out.write_fence);
  std::vector<Bucket> list;
  for (std::size_t i = 0; i < handles.size(); ++i) list.push_back(Bucket{identities[i], std::move(handles[i])});
  auto set = storage::new_bucket_set(std::move(list));
  if (!set) co_return fail(std::move(set.error()));
  out.buckets = std::move(*set);
  co_return out;
}

// ---------------------------------------------------------------------------
// Topology

std::vector<std::size_t> TopologyVerification::reachable() const {
  // Each list is in the order its buckets were handled, so the joined list needs sorting: verified
  // {2} and stamped {0, 1} give {0, 1, 2}.
  std::vector<std::size_t> out = verified;
  out.insert(out.end(), stamped.begin(), stamped.end());
  sort_unique(out);
  return out;
}

namespace {

// One bucket that answered the read pass. An empty `stamp` means the object does not exist yet,
// and `etag` has meaning only next to a stamp; the pair decides between replacing and creating in
// the write pass.
struct StampReading {
  std::size_t index = 0;
  std::optional<TopologyStamp> stamp;
  storage::ETag etag;
};

}  // namespace

asio::awaitable<Result<TopologyVerification>> verify_topology_at_startup(BucketSet& buckets,
                                                                         std::chrono::steady_clock::duration limit) {
  TopologyVerification out;
  const auto& list = buckets.buckets();
  if (list.size() < 2) co_return out;

  auto guard = co_await buckets.topology_lock().lock();
  if (!guard) co_return fail(std::move(guard.error()));
  if (auto valid = buckets.validate_bucket_topology(); !valid) co_return fail(std::move(valid.error()));
  const storage::TopologyFingerprint expected = storage::topology_fingerprint(list);
  std::uint64_t target = buckets.topology_generation().value_or(0);

  std::vector<StampReading> readings;
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto call = list[i].storage->get_with_etag(storage::topology_stamp_key);
    auto read =
        co_await storage::bucket_op_timeout(std::move(call), storage::bucket_call_limit(*list[i].storage, limit));
    if (!read) {
      if (storage::is_bucket_unavailable(read.error())) {
        log::warn(kBuckets, "bucket unavailable during topology verification; deferring",
                  {{"bucket", list[i].identity}, {"error", read.error()}});
        out.deferred.push_back(i);
        continue;
      }
      co_return fail(std::move(read.error()).contextf("read topology stamp from bucket '{}'", list[i].identity));
    }
    StampReading reading;
    reading.index = i;
    if (*read) {
      auto stamp = parse_topology_stamp((*read)->first, list[i].identity);
      if (!stamp) co_return fail(std::move(stamp.error()));
      target = std::max(target, stamp->generation);
      reading.stamp = std::move(*stamp);
      reading.etag = std::move((*read)->second);
    }
    readings.push_back(std::move(reading));
  }
  if (readings.empty()) co_return fail("cannot verify topology: no configured bucket is reachable at startup");

  const std::string body = encode_topology_stamp(expected.identities, expected.hash, target);

  for (const auto& r : readings) {
    if (!r.stamp || r.stamp->generation != target) continue;
    auto same = check_topology_stamp(list[r.index].identity, *r.stamp, expected.hash, expected.identities);
    if (!same) co_return fail(std::move(same.error()));
    out.verified.push_back(r.index);
  }

  for (const auto& r : readings) {
    if (r.stamp && r.stamp->generation == target) continue;
    const Bucket& bucket = list[r.index];
    Result<std::optional<storage::ETag>> written = std::optional<storage::ETag>();
    if (r.stamp) {
      auto call = bucket.storage->put_if_match(storage::topology_stamp_key, r.etag, body);
      written =
          co_await storage::bucket_op_timeout(std::move(call), storage::bucket_call_limit(*bucket.storage, limit));
    } else {
      auto call = bucket.storage->put_if_none_match(storage::topology_stamp_key, body);
      written =
          co_await storage::bucket_op_timeout(std::move(call), storage::bucket_call_limit(*bucket.storage, limit));
    }
    if (!written) {
      if (storage::is_bucket_unavailable(written.error())) {
        log::warn(kBuckets, "bucket became unavailable while stamping topology; deferring",
                  {{"bucket", bucket.identity}, {"error", written.error()}});
        out.deferred.push_back(r.index);
        continue;
      }
      co_return fail(
          std::move(written.error()).contextf("conditionally stamp topology on bucket '{}'", bucket.identity));
    }
    if (*written) {
      out.stamped.push_back(r.index);
      continue;
    }
    // Another node wrote first: its stamp must be ours at the same generation.
    auto settled = co_await storage::stamp_topology_cas(bucket, expected.hash, expected.identities, target, limit);
    if (!settled) co_return fail(std::move(settled.error()));
    if (*settled) out.verified.push_back(r.index);
    else out.deferred.push_back(r.index);
  }

  sort_unique(out.deferred);
  buckets.set_topology_generation(target);
  out.generation = target;
  co_return out;
}

// Feeds the table through the same calls that report real outcomes, then lets it choose. Good news
// goes in before bad, so for a skipped bucket that later passed the topology check the recorded
// failures are the last word. With a leave threshold of 3, each listed bucket gets three
// connection failures, enough to cross it at once rather than after three live requests have
// failed.
void prime_bucket_health(BucketSet& buckets, storage::BucketHealth& health, const TopologyVerification& verification,
                         const std::vector<std::size_t>& skipped, std::uint32_t leave_failures) {
  // The indices come from a set of the table's size, so none is refused.
  for (const auto* list : {&verification.verified, &verification.stamped})
    for (std::size_t i : *list) (void)health.mark_bucket_caught_up(i);
  for (const auto* list : {&verification.deferred, &skipped})
    for (std::size_t i : *list)
      for (std::uint32_t n = 0; n < leave_failures; ++n)
        (void)health.record_bucket_outcome(i, storage::StorageErrorClass::Connection);

  // Must come after the outcomes above, as the snapshot is what carries their effect on the choice
  // of write bucket.
  const storage::HealthSnapshot snapshot = health.reevaluate_buckets();
  const std::size_t current = buckets.write_selection()->index;
  // The set and the table each hold a write choice. When they differ the set is moved first and
  // the table told afterwards, so the acknowledgement describes a switch that has already
  // happened.
  if (snapshot.selected_write != current) {
    buckets.select_write_bucket(snapshot.selected_write);
    (void)health.acknowledge_write_selection(snapshot.selected_write);
    log::warn(kApp, "preferred bucket unavailable at startup; selected reachable bucket",
              {{"from", current}, {"to", snapshot.selected_write}});
  }
  log::info(kApp, "multi-bucket storage: replication and failover across configured buckets",
            {{"count", buckets.buckets().size()}});
}

// ---------------------------------------------------------------------------
// Copy matrix

std::string copy_target_key(const CopyTarget& target) {
  // An S3 bucket named media with no endpoint or account gives "S3|media||". The matrix is filled
  // and searched with these strings, so a change in the format must reach both sides, which
  // calling this function ensures.
  std::string_view kind = target.provider == storage::CopyProvider::S3    ? "S3"
                          : target.provider == storage::CopyProvider::Gcs ? "Gcs"
                                                                          : "Azure";
  return fmt::format("{}|{}|{}|{}", kind, target.bucket, target.endpoint.value_or(""), target.account.value_or(""));
}

// The pair is ordered, destination first. Proof that A can copy from B says nothing about B
// copying from A, so swapping the arguments asks a different question.
bool copy_matrix_allows(const storage::CopyMatrix& matrix, const CopyTarget& destination, const CopyTarget& source) {
  return matrix.pairs.contains({copy_target_key(destination), copy_target_key(source)});
}

namespace {

// What one bucket brings to the eligibility rules. `target` is empty when the storage offers no
// server-side copy.
struct CopySide {
  std::optional<CopyTarget> target;
  std::optional<std::string> identity;  // credential identity; none when unknown
};

// Cheap rules that spare a probe for pairs with no prospect of working; passing them is not yet
// proof. Both targets must be set, which compute_copy_matrix checks before calling. Provider and
// endpoint have to be equal, and two absent endpoints count as equal.
bool copy_eligible(const CopySide& d, const CopySide& s) {
  const CopyTarget& dt = *d.target;
  const CopyTarget& st = *s.target;
  if (dt.provider != st.provider || dt.endpoint != st.endpoint) return false;
  switch (dt.provider) {
    case storage::CopyProvider::S3:
      // With both identities known, equality alone decides, even on a named endpoint. If either is
      // missing, the endpoint rule below takes over.
      if (d.identity && s.identity) return *d.identity == *s.identity;
      // Unknown credentials only match on a named S3-compatible endpoint.
      return dt.endpoint.has_value();
    case storage::CopyProvider::Gcs: return true;
    // A missing account on either side counts as a mismatch, since two unknown accounts cannot be
    // shown to be the same.
    case storage::CopyProvider::Azure: return dt.account && st.account && *dt.account == *st.account;
  }
  return false;
}

asio::awaitable<void> delete_probe(storage::Storage& destination, const std::vector<std::string>& keys,
                                   std::chrono::steady_clock::duration limit) {
  auto call = destination.delete_keys(keys);
  (void)co_await storage::bucket_op_timeout(std::move(call), storage::bucket_call_limit(destination, limit));
}

// Copies the source's topology stamp to a fresh probe key on the destination;
// success proves the pair. The probe object is removed unless its HEAD failed.
asio::awaitable<Result<void>> probe_server_side_copy(storage::Storage& destination, const CopyTarget& source,
                                                     std::chrono::steady_clock::duration limit) {
  const std::vector<std::string> keys = {copy_probe_key(new_unique_id())};
  const std::string& key = keys.front();
  auto copy_call = destination.copy_from(source, storage::topology_stamp_key, key, 0);
  auto copied =
      co_await storage::bucket_op_timeout(std::move(copy_call), storage::bucket_call_limit(destination, limit));
  if (!copied) {
    co_await delete_probe(destination, keys, limit);
    co_return fail(std::move(copied.error()));
  }
  if (copied->kind != storage::CopyOutcome::Kind::Copied) {
    co_await delete_probe(destination, keys, limit);
    co_return fail("destination reported the source is not copyable");
  }
  auto size_call = destination.size(key);
  auto size = co_await storage::bucket_op_timeout(std::move(size_call), storage::bucket_call_limit(destination, limit));
  if (!size) co_return fail(std::move(size.error()).context("HEAD the copy probe object"));
  auto delete_call = destination.delete_keys(keys);
  auto deleted =
      co_await storage::bucket_op_timeout(std::move(delete_call), storage::bucket_call_limit(destination, limit));
  if (!deleted) co_return fail(std::move(deleted.error()).context("delete the copy probe object"));
  if (!*size) co_return fail("copy reported success but the probe object is absent");
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<void> compute_copy_matrix(BucketSet& buckets, const std::vector<std::size_t>& reachable,
                                          std::chrono::steady_clock::duration limit) {
  const auto& list = buckets.buckets();
  std::vector<CopySide> sides;
  for (const auto& bucket : list) {
    CopySide side;
    side.target = bucket.storage->copy_target();
    auto call = bucket.storage->credential_identity();
    auto identity =
        co_await storage::bucket_op_timeout(std::move(call), storage::bucket_call_limit(*bucket.storage, limit));
    if (identity) side.identity = std::move(*identity);
    sides.push_back(std::move(side));
  }

  auto matrix = std::make_shared<storage::CopyMatrix>();
  matrix->server_side.assign(list.size(), std::vector<bool>(list.size(), false));
  for (std::size_t d : reachable) {
    for (std::size_t s : reachable) {
      if (s == d) continue;
      const std::string& destination = list[d].identity;
      const std::string& source = list[s].identity;
      if (!sides[d].target || !sides[s].target) {
        log::info(kBuckets, "replication copy matrix",
                  {{"destination", destination},
                   {"source", source},
                   {"transport", "stream"},
                   {"reason", "no server-side-copy support"}});
        continue;
      }
      if (!copy_eligible(sides[d], sides[s])) {
        log::info(kBuckets, "replication copy matrix",
                  {{"destination", destination},
                   {"source", source},
                   {"transport", "stream"},
                   {"reason", "ineligible (provider/endpoint/identity)"}});
        continue;
      }
      auto proven = co_await probe_server_side_copy(*list[d].storage, *sides[s].target, limit);
      if (!proven) {
        log::warn(
            kBuckets, "replication copy matrix: server-side copy unavailable, downgraded to streaming",
            {{"destination", destination}, {"source", source}, {"transport", "stream"}, {"error", proven.error()}});
        continue;
      }
      matrix->pairs.emplace(copy_target_key(*sides[d].target), copy_target_key(*sides[s].target));
      matrix->server_side[s][d] = true;
      log::info(kBuckets, "replication copy matrix",
                {{"destination", destination}, {"source", source}, {"transport", "copy"}});
    }
  }
  log::info(kApp, "replication transport matrix computed", {{"copyable_pairs", matrix->pairs.size()}});
  buckets.set_copy_matrix(std::move(matrix));
}

// ---------------------------------------------------------------------------
// Read affinity

bool bucket_matches_region(const storage::NodeRegion& region, const storage::BucketSpec& entry) {
  // Only the entry's label is normalized here; the node's region is compared as it stands and must
  // already be in that form. An entry without a label never matches.
  if (!entry.region || storage::normalize_region(*entry.region) != region.region) return false;
  // A region set by hand may match a bucket of any scheme. A detected one must also agree on the
  // provider, as two clouds could use the same region name.
  if (region.source == storage::RegionSource::Explicit) return true;
  if (!region.provider) return false;
  switch (*region.provider) {
    case storage::CloudVendor::Aws: return entry.scheme == storage::BucketScheme::S3;
    case storage::CloudVendor::Gcp: return entry.scheme == storage::BucketScheme::Gcs;
    case storage::CloudVendor::Azure: return entry.scheme == storage::BucketScheme::Azure;
  }
  return false;
}

asio::awaitable<bool> region_caught_up_at_startup(const BucketSet& buckets, std::size_t index,
                                                  std::chrono::steady_clock::duration limit) {
  const auto& list = buckets.buckets();
  const std::string prefix = repl_dest_prefix(storage::sanitize_bucket_label(list[index].identity));
  for (std::size_t j = 0; j < list.size(); ++j) {
    if (j == index) continue;
    // One key is enough: a repair note or the backfill sentinel alike.
    auto call = list[j].storage->list_page(prefix, std::nullopt, 1);
    auto page =
        co_await storage::bucket_op_timeout(std::move(call), storage::bucket_call_limit(*list[j].storage, limit));
    if (!page) {
      log::warn("marlith::replicate",
                "could not confirm region bucket caught up at startup; reads follow the write pin",
                {{"bucket", list[j].identity}, {"target", index}, {"error", page.error()}});
      co_return false;
    }
    if (!page->empty()) co_return false;
  }
  co_return true;
}

// Read affinity ends in one of three states: off when no bucket matches, on but waiting with reads
// at the write bucket, or on with reads at the region bucket. The waiting state is still
// registered with the health table, which lets reads move later without a restart.
asio::awaitable<Result<void>> decide_read_affinity(BucketSet& buckets, storage::BucketHealth* health,
                                                   ReadAffinityInputs inputs,
                                                   std::chrono::steady_clock::duration limit) {
  if (!health || !inputs.region) co_return Result<void>{};
  const storage::NodeRegion& region = *inputs.region;
  auto entries = storage::parse_bucket_entries(inputs.bucket_entries);
  if (!entries) co_return fail(std::move(entries.error()));

  std::optional<std::size_t> found;
  // The first match in configured order wins, so of two buckets labelled for the same region the
  // later one is not considered.
  for (std::size_t i = 0; i < entries->size(); ++i) {
    if (bucket_matches_region(region, (*entries)[i])) {
      found = i;
      break;
    }
  }
  if (!found) {
    log::info(kApp,
              "read affinity: no configured bucket is labeled for this node's region; reads follow the write bucket",
              {{"region", region.region}});
    co_return Result<void>{};
  }
  const std::size_t i = *found;
  const auto& list = buckets.buckets();
  const std::uint64_t n = list.size();
  // With three buckets a health check can take 2 * 3 + 1 = 7 seconds, so a setting of 7 warns and
  // 8 does not. It is only a warning; start-up goes on with the configured value.
  if (n >= 2 && inputs.return_healthy_secs <= 2 * n + 1) {
    log::warn(kApp,
              fmt::format("read affinity: --bucket-return-healthy-secs {} is at or below the {}s a health check can "
                          "take over {} buckets, so a recovered region bucket can take reads back on a check up to "
                          "one cycle old; a file it missed in the meantime is served from the write bucket instead — "
                          "slower, never a 404. Raise --bucket-return-healthy-secs above {} to close the window.",
                          inputs.return_healthy_secs, 2 * n + 1, n, 2 * n + 1));
  }
  // A region index beyond the bucket count is refused by the table below.
  const std::string region_bucket = i < list.size() ? list[i].identity : std::string();
  // Read from the set at this point because prime_bucket_health may have moved writes off the
  // preferred bucket.
  const std::size_t w = buckets.write_selection()->index;

  // A deferred bucket is handled before the listing check, which asks only its peers and could
  // call it caught up although it cannot be reached.
  if (std::find(inputs.deferred.begin(), inputs.deferred.end(), i) != inputs.deferred.end()) {
    if (auto on = health->enable_read_affinity(i, w, false); !on) co_return fail(on.error().into_error());
    log::warn(kApp,
              "read affinity: region bucket unreachable at startup; reads follow the write bucket until it recovers",
              {{"region", region.region}, {"bucket", region_bucket}});
    co_return Result<void>{};
  }

  bool caught_up = false;
  if (i < list.size()) caught_up = co_await region_caught_up_at_startup(buckets, i, limit);
  if (auto on = health->enable_read_affinity(i, caught_up ? i : w, caught_up); !on)
    co_return fail(on.error().into_error());
  if (caught_up) {
    // Done only once the table has accepted the index, so the set and the table start with the
    // same read bucket. In the other branch the set's read choice is left alone.
    buckets.set_initial_read_bucket(i);
    log::info(kApp, "read affinity: serving reads from region bucket",
              {{"region", region.region}, {"bucket", region_bucket}});
  } else {
    log::info(kApp,
              "read affinity: region bucket still converging (peer unreachable, backfill, or repair notes "
              "outstanding); reads follow the write bucket until it catches up",
              {{"region", region.region}, {"bucket", region_bucket}, {"write_bucket", list[w].identity}});
  }
  co_return Result<void>{};
}

// ---------------------------------------------------------------------------

asio::awaitable<Result<void>> probe_bucket_conditions(const OpenedBuckets& opened,
                                                      const std::vector<std::size_t>& skipped,
                                                      std::chrono::steady_clock::duration limit) {
  const auto& list = opened.buckets->buckets();
  for (std::size_t i = 0; i < opened.object_backends.size() && i < list.size(); ++i) {
    auto backend = opened.object_backends[i];
    if (!backend || std::find(skipped.begin(), skipped.end(), i) != skipped.end()) continue;
    // A handful of small requests: a few times one call's limit, or of the patience a slow
    // bucket has earned from its answers so far.
    const std::chrono::steady_clock::duration patience = storage::patience_of(*list[i].storage);
    auto probe =
        co_await platform::with_timeout(storage::probe_conditional_writes(*backend), std::max(limit * 4, patience * 8));
    if (!probe) {
      log::warn(kApp, "could not probe the bucket's conditional writes; leaving it to the health table",
                {{"bucket", list[i].identity}, {"error", probe.error()}});
      continue;
    }
    if (!probe->conditions)
      co_return fail(
          "bucket '{}' does not honour conditional writes (a second create-only write or a wrong If-Match "
          "replaced the object under _staging/); refusing to start, as every create would win there",
          list[i].identity);
    // Large files always go through "_staging/" and a create-only copy, even where a
    // create-only completion at the key is refused: a store may check that condition
    // before it assembles the parts, and two racing completions would then both land.
    if (!probe->multipart_create_only) {
      backend->set_multipart_create_only(false);
      log::warn(kApp,
                "bucket lets a multipart completion replace an existing object; large files go up as one "
                "create-only PUT",
                {{"bucket", list[i].identity}});
    }
  }
  co_return Result<void>{};
}

// The order matters. The format check yields the `skipped` list that the next steps need, and
// write conditions are probed before the topology check depends on them for its stamps. The health
// table is primed before read affinity asks for the write bucket.
asio::awaitable<Result<TopologyVerification>> prepare_buckets(const OpenedBuckets& opened, PrepareOptions options,
                                                              const storage::RegionProbe& probe) {
  BucketSet& buckets = *opened.buckets;
  auto skipped = co_await check_bucket_formats(buckets.buckets(), options.limit);
  if (!skipped) co_return fail(std::move(skipped.error()));
  auto honoured = co_await probe_bucket_conditions(opened, *skipped, options.limit);
  if (!honoured) co_return fail(std::move(honoured.error()));

  // Stays empty with a single bucket: no generation and no deferred buckets, which is also what
  // the caller then receives.
  TopologyVerification verification;
  if (opened.health) {
    auto verified = co_await verify_topology_at_startup(buckets, options.limit);
    if (!verified) co_return fail(std::move(verified.error()));
    verification = std::move(*verified);
    prime_bucket_health(buckets, *opened.health, verification, *skipped, options.leave_failures);
    const std::vector<std::size_t> reachable = verification.reachable();
    co_await compute_copy_matrix(buckets, reachable, options.limit);
  }

  auto region = co_await storage::detect_node_region(options.node_region, probe);
  // The deferred list is copied, not moved, because the verification is still returned at the end.
  ReadAffinityInputs affinity{.region = std::move(region),
                              .bucket_entries = std::move(options.bucket_entries),
                              .deferred = verification.deferred,
                              .return_healthy_secs = options.return_healthy_secs};
  auto decided = co_await decide_read_affinity(buckets, opened.health.get(), std::move(affinity), options.limit);
  if (!decided) co_return fail(std::move(decided.error()));
  co_return verification;
}

}  // namespace marlith::startup
