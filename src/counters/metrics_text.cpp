// metrics_text.cpp: writes every counter and gauge of the registry as text.
#include "counters/metrics_text.hpp"

#include <fmt/format.h>

#include <chrono>

namespace marlith::counters {

namespace {

// Label values escape backslash, double quote and line feed.
std::string label_value(std::string_view v) {
  // Works in one pass over the input, so a backslash added here is not escaped again: a"b becomes
  // a\"b. Bytes other than the three special ones are copied unchanged.
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Collects the whole answer in one string. It does not check order, so callers must write a
// family's header lines first and then all its samples together; counter and gauge do both steps
// for a family with one unlabelled sample.
class Exposition {
 public:
  // The help text goes out unescaped, so it must hold no line feed or backslash; a line feed would
  // start a new line of the exposition.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  void sample(std::string_view name, std::uint64_t value) {
    fmt::format_to(std::back_inserter(out_), "{} {}\n", name, value);
  }
  // `labels` is the finished text between the braces, with its values already quoted and escaped:
  // name x, labels dest="a" and value 3 give x{dest="a"} 3.
  void sample_signed(std::string_view name, std::string_view labels, std::int64_t value) {
    fmt::format_to(std::back_inserter(out_), "{}{{{}}} {}\n", name, labels, value);
  }
  // Has a different name from the signed form because an int argument, such as the 1 or 0 of the
  // bucket selection, would be ambiguous between two overloads taking uint64_t and int64_t.
  void sample(std::string_view name, std::string_view labels, std::uint64_t value) {
    fmt::format_to(std::back_inserter(out_), "{}{{{}}} {}\n", name, labels, value);
  }
  void sample_double(std::string_view name, double value) {
    fmt::format_to(std::back_inserter(out_), "{} {}\n", name, value);
  }
  void counter(std::string_view name, std::string_view help, std::uint64_t value) {
    family(name, "counter", help);
    sample(name, value);
  }
  void gauge(std::string_view name, std::string_view help, std::uint64_t value) {
    family(name, "gauge", help);
    sample(name, value);
  }
  // Moves the text out and leaves the object spent, so it can only be called on an rvalue;
  // render_metrics calls it last.
  std::string take() && { return std::move(out_); }

 private:
  std::string out_;
};

// Relaxed order is enough because each value is reported by itself; values in one answer may come
// from slightly different moments.
std::uint64_t load(const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); }

// A stamp of 0 means the event has not happened yet. The family is then left out altogether, since
// an age counted from 1970 would look like a huge delay.
void age_gauge(Exposition& e, std::string_view name, std::string_view help, std::uint64_t stamp, std::uint64_t now) {
  if (stamp == 0) return;
  // The subtraction is unsigned, so a stamp ahead of `now` would wrap to a huge age. With now
  // 1000, stamp 940 gives 60 and stamp 1005 gives 0.
  e.gauge(name, help, now > stamp ? now - stamp : 0);
}

// Has no default case, so compilers that check enum switches can point out a new state; until it
// is handled here, such a state reads as 0, like Unknown.
std::int64_t health_value(storage::BucketHealthState s) {
  switch (s) {
    case storage::BucketHealthState::Healthy: return 1;
    case storage::BucketHealthState::Unhealthy: return -1;
    case storage::BucketHealthState::Unknown: break;
  }
  return 0;
}

// Requests answered, in all and (when labels are on) by client tag.
void write_requests(Exposition& e, const Metrics& m) {
  // Indexed by the same class number that is passed to m.requests, so the order must match the
  // registry's: position 0 is 2xx and position 3 is 5xx.
  static constexpr std::array<std::string_view, kStatusClasses> kClasses{"2xx", "3xx", "4xx", "5xx"};
  e.family("marlith_http_requests_total", "counter", "HTTP requests answered, by route group and status class.");
  // Pairs with a zero count are written too, so the set of series stays the same from one answer
  // to the next.
  for (std::size_t g = 0; g < kRouteGroups; ++g)
    for (std::size_t c = 0; c < kStatusClasses; ++c)
      e.sample("marlith_http_requests_total",
               fmt::format("route=\"{}\",status=\"{}\"", route_group_label(static_cast<RouteGroup>(g)), kClasses[c]),
               m.requests(static_cast<RouteGroup>(g), c));

  if (m.project_labels.load()) {
    e.family("marlith_project_requests_total", "counter",
             "Requests by client tag (Basic user name sub-address) and route group.");
    // The tag comes from the client and so goes through label_value. Each tag adds kRouteGroups
    // series, so the output grows with the number of distinct tags.
    for (const auto& [tag, counts] : m.project_requests())
      for (std::size_t g = 0; g < kRouteGroups; ++g)
        e.sample(
            "marlith_project_requests_total",
            fmt::format("project=\"{}\",route=\"{}\"", label_value(tag), route_group_label(static_cast<RouteGroup>(g))),
            counts[g]);
  }
}

// Storage calls and the work counters of downloads, views, audit and proxy.
void write_work(Exposition& e, const Metrics& m, const worker::ViewCounters* views) {
  e.family("marlith_storage_ops_total", "counter", "Backend calls issued through the storage layer, by class.");
  // Dereferenced without a test, unlike the registry gauges, so storage_ops must be set before
  // metrics are rendered.
  const storage::StorageOpCounters& ops = *m.storage_ops;
  e.sample("marlith_storage_ops_total", "op=\"read\"", ops.read.load(std::memory_order_relaxed));
  e.sample("marlith_storage_ops_total", "op=\"write\"", ops.write.load(std::memory_order_relaxed));
  e.sample("marlith_storage_ops_total", "op=\"list\"", ops.list.load(std::memory_order_relaxed));
  e.sample("marlith_storage_ops_total", "op=\"delete\"", ops.del.load(std::memory_order_relaxed));

  e.counter("marlith_downloads_total", "Artifact downloads counted.", load(m.downloads_total));
  e.counter("marlith_blocked_downloads_total", "Downloads refused by the advisory gate.",
            load(m.blocked_downloads_total));
  // These start at zero so that the three families below are written with or without `views`, and
  // their series do not come and go.
  std::uint64_t rebuilds = 0, conflicts = 0, healed = 0;
  if (views) {
    rebuilds = load(views->index_rebuilds);
    conflicts = load(views->global_cas_conflicts);
    healed = load(views->stale_intents_healed);
  }
  e.counter("marlith_index_rebuilds_total", "Package index rebuilds.", rebuilds);
  e.counter("marlith_global_cas_conflicts_total", "Global-index CAS write-backs lost to a peer (reload-and-retry).",
            conflicts);
  e.counter("marlith_stale_intents_healed_total", "Stale publish intents healed by the dirty-marker pass.", healed);
  e.counter("marlith_reconcile_sweeps_total", "Full reconcile sweeps completed.", load(m.reconcile_sweeps_total));
  e.counter("marlith_chain_checkpoint_deferrals_total", "Checkpoint-chain commits deferred to a later tick.",
            load(m.chain_checkpoint_deferrals_total));
  e.counter("marlith_proxy_artifacts_cached_total", "Proxied artifacts stored and committed.",
            load(m.proxy_artifacts_cached_total));
  e.counter("marlith_proxy_artifact_errors_total", "Proxy artifact fills that failed before storing.",
            load(m.proxy_artifact_errors_total));
  e.counter("marlith_proxy_stream_aborts_total", "Streamed cold-miss downloads cut off mid-body after the 200.",
            load(m.proxy_stream_aborts_total));
  e.counter("marlith_proxy_listing_fetches_total", "Upstream package-listing fetches.",
            load(m.proxy_listing_fetches_total));
  e.counter("marlith_proxy_listing_errors_total", "Upstream package-listing fetch failures.",
            load(m.proxy_listing_errors_total));
  e.counter("marlith_audit_packages_rebuilt_total", "Packages whose views the audit sweep rebuilt.",
            load(m.audit_packages_rebuilt_total));
  e.counter("marlith_audit_packages_skipped_total", "Packages the audit sweep skipped as unchanged.",
            load(m.audit_packages_skipped_total));
  // Written in two steps because gauge takes an integer and would cut a duration of 2.75 down to
  // 2.
  e.family("marlith_audit_last_duration_seconds", "gauge", "Wall duration of the last audit sweep.");
  e.sample_double("marlith_audit_last_duration_seconds", m.audit_last_duration_seconds.load());
  e.family("marlith_reconcile_diff_duration_seconds", "gauge", "Wall duration of the last pairwise reconcile diff.");
  e.sample_double("marlith_reconcile_diff_duration_seconds", m.reconcile_diff_duration_seconds.load());
}

// What the last inventory sweep counted, once one has run.
void write_registry(Exposition& e, const Metrics& m) {
  // Until a sweep has filled the gauges, the four families are absent; a zero in the output
  // therefore means the sweep counted nothing.
  if (!m.registry || !m.registry->has_inventory.load()) return;
  const RegistryGauges& r = *m.registry;
  e.gauge("marlith_registry_projects", "Distinct projects with at least one artifact (last sweep).", load(r.projects));
  e.gauge("marlith_registry_releases", "Distinct (project, version) releases (last sweep).", load(r.releases));
  e.gauge("marlith_registry_files", "Artifact files, excluding sidecars (last sweep).", load(r.files));
  e.gauge("marlith_registry_bytes", "Total bytes of artifact files, excluding sidecars (last sweep).", load(r.bytes));
}

// How old the advisory feed and the malware probe are.
void write_ages(Exposition& e, const Metrics& m, std::uint64_t now) {
  // Each of the three stamps is tested for zero on its own, so one age can be missing while the
  // others are shown. The stamps must be Unix seconds, as `now` is.
  age_gauge(e, "marlith_advisory_snapshot_age_seconds",
            "Seconds since the newest advisory in the loaded feed was modified (content staleness).",
            load(m.advisory_newest_modified_unix), now);
  age_gauge(e, "marlith_advisory_last_refresh_age_seconds",
            "Seconds since this node last successfully refreshed the advisory snapshot (read liveness).",
            load(m.advisory_last_refresh_unix), now);
  age_gauge(e, "marlith_malware_probe_age_seconds",
            "Seconds since this node's last successful malware probe (CSV poll).", load(m.malware_probe_unix), now);
}

// Bucket health and selection and the replication counters, where replication is shown.
void write_replication(Exposition& e, const Metrics& m) {
  if (!m.replication_exposed.load()) return;
  // Without bucket gauges only the bucket families are skipped; the marker backlog and replication
  // counters below are still written.
  if (auto b = m.bucket_gauges()) {
    // The health loop runs over `states`, which may be longer than `identities`, so the index is
    // checked. With three states and two identities, the last is labelled bucket="",index="2"; the
    // index also keeps buckets of equal identity apart.
    auto labels = [&](std::size_t i) {
      return fmt::format("bucket=\"{}\",index=\"{}\"", label_value(i < b->identities.size() ? b->identities[i] : ""),
                         i);
    };
    e.family("marlith_bucket_health_state", "gauge", "Bucket health: 1 healthy, 0 unknown, -1 unhealthy.");
    for (std::size_t i = 0; i < b->states.size(); ++i)
      e.sample_signed("marlith_bucket_health_state", labels(i), health_value(b->states[i]));
    // Every identity gets a sample, 1 or 0, so a change of selection shows in both the old and the
    // new bucket's series.
    e.family("marlith_bucket_selected", "gauge", "1 for the bucket that takes writes.");
    for (std::size_t i = 0; i < b->identities.size(); ++i)
      e.sample("marlith_bucket_selected", labels(i), i == b->selected ? 1 : 0);
    e.family("marlith_bucket_read_selected", "gauge", "1 for the bucket that serves reads.");
    for (std::size_t i = 0; i < b->identities.size(); ++i)
      e.sample("marlith_bucket_read_selected", labels(i), i == b->read_selected ? 1 : 0);
    e.gauge("marlith_bucket_selection_generation", "Generation of the write selection.", b->generation);
    e.gauge("marlith_bucket_topology_write_fenced", "1 while writes are fenced by a topology mismatch.",
            b->fenced ? 1 : 0);
    e.counter("marlith_bucket_health_alarms_total", "Bucket configuration or authorisation alarms.", b->alarms_total);
  }
  // The header lines are written even when no destination has an entry, which leaves the family
  // without samples.
  e.family("marlith_replication_marker_backlog", "gauge",
           "Undelivered _repl/ markers found on reachable source buckets, by destination.");
  for (const auto& [dest, count] : m.marker_backlog())
    e.sample("marlith_replication_marker_backlog", fmt::format("dest=\"{}\"", label_value(dest)), count);
  e.counter("marlith_replication_objects_total", "Records (sidecar+artifact) copied into another bucket.",
            load(m.replication_objects_total));
  e.counter("marlith_replication_bytes_total", "Artifact bytes copied into other buckets.",
            load(m.replication_bytes_total));
  e.counter("marlith_replication_server_side_copies_total",
            "Replicated records whose artifact moved provider-side (CopyObject/rewrite/Copy Blob).",
            load(m.replication_server_side_copies_total));
  e.counter("marlith_replication_freezes_total",
            "Byte-conflict freezes (same filename, different bytes on two buckets).",
            load(m.replication_freezes_total));
  e.counter("marlith_replication_conflict_quarantines_total",
            "Byte conflicts resolved by keeping the first upload and quarantining the loser.",
            load(m.replication_conflict_quarantines_total));
}

}  // namespace

// Each family is written by just one of these writers, so no header is repeated. `now` is passed
// in once, which gives all ages the same reference time and lets a caller fix it.
std::string render_metrics(const Metrics& m, std::uint64_t now, const worker::ViewCounters* views) {
  Exposition e;
  write_requests(e, m);
  write_work(e, m, views);
  write_registry(e, m);
  write_ages(e, m, now);
  write_replication(e, m);
  return std::move(e).take();
}

std::string render_metrics(const Metrics& metrics, const worker::ViewCounters* views) {
  // Uses the system clock because the stamps are Unix times; a steady clock has no fixed epoch to
  // compare them with.
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge number.
  // With 0 instead, age_gauge finds no stamp older than `now` and reports 0.
  return render_metrics(metrics, secs < 0 ? 0 : static_cast<std::uint64_t>(secs), views);
}

}  // namespace marlith::counters
