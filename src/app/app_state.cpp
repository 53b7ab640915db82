// app_state.cpp: building the shared application state.
#include "app/app_state.hpp"

namespace marlith {

std::uint64_t upload_budget_permits(std::uint64_t setting) {
  if (setting == 0 || setting >= (std::uint64_t{1} << 58)) return kUploadBudgetMax;
  return std::min(setting * 64, kUploadBudgetMax);
}

namespace {

std::filesystem::path system_temp_dir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : dir;
}

std::shared_ptr<AppState> base_state(std::shared_ptr<storage::BucketSet> buckets, Credentials credentials,
                                     std::uint64_t login_cooldown_secs, std::uint64_t upload_permits,
                                     std::chrono::seconds index_cache_ttl) {
  auto state = std::make_shared<AppState>();
  state->gates = std::make_shared<const AccessGates>(std::move(credentials));
  state->buckets = std::move(buckets);
  state->login_throttle = std::make_shared<LoginThrottle>(login_cooldown_secs);
  state->upload_budget = std::make_shared<platform::AsyncSemaphore>(upload_permits);
  state->metrics = std::make_shared<Metrics>();
  state->index_cache_ttl = index_cache_ttl;
  state->index_cache = new_index_cache(index_cache_ttl);
  state->download_memos = std::make_shared<DownloadMemos>(kPresignCacheTtl, kFileStateMemoTtl);
  state->download_counter = std::make_shared<MemoryCountSink>();
  state->spool_dir = system_temp_dir();
  return state;
}

}  // namespace

std::shared_ptr<AppState> build_app_state(const ServeArgs& args, Credentials credentials,
                                          std::shared_ptr<storage::BucketSet> buckets) {
  auto state = base_state(std::move(buckets), std::move(credentials), args.login_cooldown_secs,
                          upload_budget_permits(args.max_concurrent_artifact_writes), args.index_cache_ttl());
  if (args.spool_dir) state->spool_dir = *args.spool_dir;
  state->intent_grace = args.intent_grace();
  state->worker_interval = args.worker_interval();
  state->reconcile_interval = args.reconcile_interval();
  state->quarantine_poll = args.quarantine_poll();
  state->repl_sweep_interval = args.repl_sweep_interval();
  state->fanout_grace = args.fanout_grace();
  state->lease_ttl = args.lease_ttl();
  state->wait_on_upload_timeout = saturating_secs(args.wait_on_upload_secs);
  state->malware_probe_interval = saturating_secs(args.malware_probe_secs);
  state->metrics_project_labels = args.metrics_project_labels;
  state->access_log = args.access_log;
  state->access_log_format = args.access_log_format;
  state->trusted_proxy = args.trusted_proxy;
  state->audit_on_boot = args.audit_on_boot;
  state->transparency = args.transparency;
  state->wait_on_upload = args.wait_on_upload;
  state->allow_legacy_versions = args.allow_legacy_versions;
  state->artifact_delivery = args.artifact_delivery;
  return state;
}

std::shared_ptr<AppState> default_app_state(std::shared_ptr<storage::BucketSet> buckets) {
  return base_state(std::move(buckets), Credentials{}, 300, 256, std::chrono::seconds(1));
}

std::shared_ptr<storage::BucketSet> single_bucket_set(storage::StorageHandle storage) {
  std::vector<storage::Bucket> list;
  list.push_back(storage::Bucket{.identity = {}, .storage = std::move(storage)});
  return std::make_shared<storage::BucketSet>(std::move(list));
}

std::shared_ptr<const storage::BucketSelection> state_write_selection(const AppState& state) {
  return state.buckets->write_selection();
}

std::shared_ptr<const storage::BucketSelection> state_read_selection(const AppState& state) {
  return state.buckets->read_selection();
}

std::vector<PeerBucket> peer_buckets(const AppState& state, std::size_t exclude, const storage::BucketHealth* health) {
  return peer_buckets(*state.buckets, *state.write_fence, exclude, health);
}

std::vector<PeerBucket> peer_buckets(const storage::BucketSet& set, const std::atomic<bool>& write_fence,
                                     std::size_t exclude, const storage::BucketHealth* health) {
  std::vector<PeerBucket> out;
  const auto& buckets = set.buckets();
  if (buckets.size() < 2 || write_fence.load()) return out;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    if (i == exclude) continue;
    if (health) {
      auto warm = health->is_bucket_warm(i);
      if (!warm || !*warm) continue;
    }
    out.push_back(PeerBucket{buckets[i].storage, buckets[i].identity});
  }
  return out;
}

}  // namespace marlith
