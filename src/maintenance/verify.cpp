// verify.cpp: index verification: every package directory against its views, and the
// root views against the live package set. Reads only.
#include "maintenance/verify.hpp"

#include <array>
#include <cstdio>
#include <filesystem>
#include <unordered_set>

#include "config/file.hpp"
#include "config/mirror.hpp"
#include "config/option_merge.hpp"
#include "audit/denylist.hpp"
#include "advisories/snapshot.hpp"
#include "advisories/advisory_lookups.hpp"
#include "model/layout.hpp"
#include "model/names.hpp"
#include "model/origin.hpp"
#include "model/sidecar.hpp"
#include "model/status.hpp"
#include "platform/crypto.hpp"
#include "platform/process.hpp"
#include "simple/render.hpp"
#include "storage/bucket_entries.hpp"
#include "storage/stored_digest.hpp"
#include "worker/file_listing.hpp"
#include "worker/file_rows.hpp"
#include "platform/run_all.hpp"

namespace marlith::maintenance {

namespace {

namespace asio = boost::asio;

// Compares the stored index views with what the stored packages render to and collects each
// divergence as a finding. The runner loads the denylist and the malware gate, then hands them
// over as VerifyInputs. Per package, the directory scan and the origin claim decide which
// artifacts count, the sidecar pass turns those into rows, and the rows are rendered and compared
// byte for byte. Packages found live then determine the root views. A storage error other than an
// expected NotFound ends the whole check, because a partial picture would yield false findings.
constexpr std::size_t kListBatch = 8;
constexpr std::size_t kPackageBatch = 16;
// Batches nest: 16 packages at a time with up to 64 artifacts each can have 16 x 64 = 1024 sidecar
// reads pending, so raising one limit multiplies with the other.
constexpr std::size_t kSidecarBatch = 64;
constexpr std::size_t kRehashBatch = 16;
constexpr std::string_view kDash = "\xE2\x80\x94";  // U+2014

VerifyFinding finding(std::string_view kind, std::string_view location, std::string detail) {
  return VerifyFinding{std::string(kind), std::string(location), std::move(detail)};
}

// What one selected artifact's reads gave.
struct ArtifactReads {
  // Starts as a failure, so a record nobody filled can't pass for an empty sidecar.
  Result<storage::Bytes> sidecar = fail("not read");
  // Three layers: the outer optional says whether the companion was asked for, the Result whether
  // the check succeeded, the inner optional whether it gave a value.
  std::optional<Result<std::optional<std::string>>> companion;  // only with a listed .metadata
};

// The key is taken by value because callers pass a temporary; the coroutine frame then owns it
// across both awaits. Errors are stored rather than returned, so the caller can judge sidecar and
// companion separately.
asio::awaitable<ArtifactReads> read_artifact(storage::Storage& storage, std::string artifact_key, bool has_companion) {
  ArtifactReads out;
  const std::string sidecar_key = meta_json_key(artifact_key);
  out.sidecar = co_await storage.get(sidecar_key);
  if (has_companion) out.companion = co_await worker::check_metadata_companion(storage, artifact_key, false);
  co_return out;
}

struct Selected {
  std::string name;
  std::uint64_t size = 0;
};

// The hash comes from the sidecar but the size from the listing; the two sizes were found equal
// before an item is queued.
struct RehashItem {
  std::string sha256;
  std::string name;
  std::uint64_t size = 0;
};

}  // namespace

// The 36 shards make four batches of 8 and one of 4. Keys whose first character below the prefix
// is not a digit or a lowercase letter match no shard and don't appear in the result.
asio::awaitable<Result<PackageListing>> group_listing_by_package(storage::Storage& storage, std::string_view prefix) {
  std::vector<std::string> shards;
  for (char c = '0'; c <= '9'; ++c) shards.push_back(fmt::format("{}{}", prefix, c));
  for (char c = 'a'; c <= 'z'; ++c) shards.push_back(fmt::format("{}{}", prefix, c));
  PackageListing listing;
  for (std::size_t start = 0; start < shards.size(); start += kListBatch) {
    std::vector<asio::awaitable<Result<std::vector<storage::KeyEntry>>>> batch;
    for (std::size_t i = start; i < std::min(start + kListBatch, shards.size()); ++i)
      batch.push_back(storage.list_all(shards[i]));
    auto results = co_await platform::run_all(std::move(batch));
    for (auto& r : results) {
      // One failed shard fails the whole listing: with a shard missing, its packages would look
      // absent and their views orphaned.
      if (!r) co_return fail(std::move(r.error()));
      for (auto& entry : *r) {
        std::string_view rest = entry.key;
        if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
        auto slash = rest.find('/');
        // Root views such as "simple/index.html" leave "index.html" without a slash and are
        // skipped here, so they never become a package directory.
        if (slash == std::string_view::npos || slash == 0) continue;
        // The directory name is copied out of entry.key before push_back moves the entry that rest
        // points into.
        listing[std::string(rest.substr(0, slash))].push_back(std::move(entry));
      }
    }
  }
  co_return listing;
}

asio::awaitable<Result<std::string>> rehash_stored_body(storage::Storage& storage, std::string_view key,
                                                        std::uint64_t size) {
  co_return co_await storage::stored_object_sha256(storage, key, size);
}

namespace {

// What one package directory's listing holds: every name below it, the artifacts in
// listing order and the names each marker fences.
struct DirScan {
  std::unordered_set<std::string> names;
  // These hold the artifact names that the markers refer to, not the names of the marker files, so
  // they can be looked up directly with a candidate's name.
  std::unordered_set<std::string> tombstoned, frozen, quarantined;
  std::vector<Selected> candidates;  // listing order
};

// Names are stored relative to the package prefix. Selection has to wait for the full scan, since
// a marker may be listed after the artifact it fences.
DirScan scan_package_dir(const std::vector<storage::KeyEntry>& entries, const std::string& package_prefix) {
  DirScan scan;
  for (const auto& e : entries) {
    if (!std::string_view(e.key).starts_with(package_prefix)) continue;
    std::string name = e.key.substr(package_prefix.size());
    const ProjectFile f = classify_project_file(name);
    if (f.kind == FileKind::Tombstone) scan.tombstoned.emplace(f.file);
    else if (f.kind == FileKind::Frozen) scan.frozen.emplace(f.file);
    else if (f.kind == FileKind::MirrorQuarantined) scan.quarantined.emplace(f.file);
    // An artifact counts only directly in the package directory; a name with a further slash still
    // enters names but is never a candidate.
    if (name.find('/') == std::string::npos && is_artifact_filename(name)) scan.candidates.push_back({name, e.size});
    // Moved last, because the classification and the candidate check above still read name.
    scan.names.insert(std::move(name));
  }
  return scan;
}

// The claim, read under the directory's own name; none when there is no claim file.
asio::awaitable<Result<std::optional<OriginState>>> read_dir_claim(storage::Storage& store, const std::string& dir,
                                                                   const std::string& package_prefix) {
  const std::string claim_key = package_prefix + ".origin";
  auto body = co_await store.get(claim_key);
  if (!body && !body.error().is(ErrorKind::NotFound))
    co_return fail(std::move(body.error()).contextf("project '{}': reading its origin claim {}", dir, claim_key));
  // No claim file gives an empty optional, distinct from a stored Unclaimed. A claim that exists
  // but doesn't parse is an error instead, since guessing a state would change which rows are left
  // out.
  if (!body) co_return std::optional<OriginState>{};
  auto state = parse_origin_claim(*body);
  if (!state) co_return fail(std::move(state.error()).contextf("project '{}': origin claim {}", dir, claim_key));
  co_return std::optional<OriginState>(*state);
}

// The artifacts the worker would list: neither tombstoned nor frozen, and a quarantined
// mirror copy only while its sidecar stands.
std::vector<Selected> select_artifacts(DirScan& scan) {
  std::vector<Selected> selected;
  for (auto& c : scan.candidates) {
    if (scan.tombstoned.contains(c.name) || scan.frozen.contains(c.name)) continue;
    // Both sides of this lookup are relative names, so the sidecar key is derived from the bare
    // file name and not from the full storage key.
    if (scan.quarantined.contains(c.name) && !scan.names.contains(meta_json_key(c.name))) continue;
    // Moves the entry out of scan.candidates, which must not be read afterwards; later steps use
    // just the name sets of the scan.
    selected.push_back(std::move(c));
  }
  return selected;
}

// What the sidecar pass gives: the rows the views are rendered from, the artifacts
// left out of them, whether every artifact has a sidecar, and the bodies to rehash.
struct SidecarPass {
  // Counts artifacts withheld by policy, not those with a missing or corrupt sidecar. With 3
  // selected and 3 omitted the package is not live; with 2 omitted, or 2 omitted and the third
  // corrupt, it still is.
  std::size_t omitted = 0;
  // Turns false for a missing sidecar only. A corrupt one leaves it true, so the views are still
  // compared, without that artifact's row.
  bool all_sidecars = true;
  std::vector<IndexFileEntry> rows;
  std::vector<RehashItem> rehash;
};

// Each selected artifact's sidecar (and listed companion) read, checked against the
// listing's size, and turned into its row.
asio::awaitable<Result<SidecarPass>> check_sidecars(const VerifyInputs& in, const std::string& dir,
                                                    const std::string& package_prefix, const DirScan& scan,
                                                    std::optional<OriginState> claim,
                                                    const std::vector<Selected>& selected,
                                                    std::vector<VerifyFinding>& findings) {
  storage::Storage& store = *in.storage;
  SidecarPass out;
  for (std::size_t start = 0; start < selected.size(); start += kSidecarBatch) {
    std::vector<asio::awaitable<ArtifactReads>> batch;
    const std::size_t end = std::min(start + kSidecarBatch, selected.size());
    for (std::size_t i = start; i < end; ++i)
      batch.push_back(
          read_artifact(store, package_prefix + selected[i].name, scan.names.contains(metadata_key(selected[i].name))));
    auto reads = co_await platform::run_all(std::move(batch));
    for (std::size_t i = start; i < end; ++i) {
      const Selected& art = selected[i];
      ArtifactReads& r = reads[i - start];
      // Whatever its sidecar says: a restore from the distributions alone has none either.
      if (art.name.ends_with(".whl") && !scan.names.contains(metadata_key(art.name)))
        findings.push_back(
            finding("missing-metadata", dir,
                    fmt::format("{} has no metadata companion (rebuild-index writes it from the wheel)", art.name)));
      if (!r.sidecar) {
        if (!r.sidecar.error().is(ErrorKind::NotFound)) co_return fail(std::move(r.sidecar.error()));
        findings.push_back(
            finding("missing-sidecar", dir, fmt::format("{} has no sidecar (worker would backfill)", art.name)));
        out.all_sidecars = false;
        continue;
      }
      auto sidecar = parse_sidecar(*r.sidecar);
      if (!sidecar) {
        findings.push_back(finding("corrupt-sidecar", dir, fmt::format("{}: {}", art.name, sidecar.error().message())));
        continue;
      }
      if (art.size != sidecar->size) {
        findings.push_back(finding(
            "size-mismatch", dir,
            fmt::format(
                "{}: storage holds {} bytes, its sidecar publishes {} {} the body and the hash clients check it "
                "against cannot both be right",
                art.name, art.size, sidecar->size, kDash)));
      } else if (in.deep) {
        out.rehash.push_back(RehashItem{sidecar->sha256, art.name, art.size});
      }
      if (in.excludes && worker::is_excluded(*in.excludes, dir, art.name)) {
        ++out.omitted;
        continue;
      }
      if (claim == OriginState::Private && sidecar->origin == std::optional<std::string>("mirror")) {
        ++out.omitted;
        continue;
      }
      if (scan.quarantined.contains(art.name) && sidecar->origin != std::optional<std::string>("private")) {
        ++out.omitted;
        continue;
      }
      std::optional<std::string> companion;
      if (r.companion) {
        if (!*r.companion) co_return fail(std::move(r.companion->error()));
        companion = std::move(**r.companion);
      }
      bool provenance = scan.names.contains(provenance_key(art.name));
      out.rows.push_back(file_entry_from_sidecar(art.name, std::move(*sidecar), std::move(companion), provenance));
    }
  }
  co_return out;
}

// With --deep, every stored body rehashed against its sidecar's SHA-256.
asio::awaitable<Result<void>> check_bodies(storage::Storage& store, const std::string& dir,
                                           const std::string& package_prefix, const std::vector<RehashItem>& rehash,
                                           std::vector<VerifyFinding>& findings) {
  for (std::size_t start = 0; start < rehash.size(); start += kRehashBatch) {
    const std::size_t end = std::min(start + kRehashBatch, rehash.size());
    std::vector<asio::awaitable<Result<std::string>>> batch;
    std::vector<std::string> keys;
    keys.reserve(end - start);
    // rehash_stored_body takes its key as a view. All keys are therefore built before the first
    // coroutine is created, and the vector outlives run_all; growing it in between could leave
    // views dangling.
    for (std::size_t i = start; i < end; ++i) keys.push_back(package_prefix + rehash[i].name);
    for (std::size_t i = start; i < end; ++i)
      batch.push_back(rehash_stored_body(store, keys[i - start], rehash[i].size));
    auto digests = co_await platform::run_all(std::move(batch));
    for (std::size_t i = start; i < end; ++i) {
      auto& d = digests[i - start];
      const RehashItem& item = rehash[i];
      if (!d) {
        // The object was in the listing but is gone now, which is a finding. Other failures,
        // including a torn read, give no digest to judge and end the check.
        if (d.error().is(ErrorKind::NotFound)) {
          findings.push_back(
              finding("missing-body", dir, fmt::format("{}: sidecar published, bytes not there", item.name)));
          continue;
        }
        co_return fail(std::move(d.error()));
      }
      if (*d != item.sha256)
        findings.push_back(finding(
            "body-mismatch", dir,
            fmt::format("{}: stored bytes hash to {}, its sidecar publishes {} {} a client checking this download "
                        "against the index would reject it",
                        item.name, *d, item.sha256, kDash)));
    }
  }
  co_return Result<void>{};
}

// The order must match the rendered array in check_views, HTML first and JSON second, because both
// are indexed by the same counter.
constexpr std::array<std::string_view, 2> kViews = {"index.html", "index.json"};

// A live package's stored views against what its rows and status render to.
asio::awaitable<Result<void>> check_views(const VerifyInputs& in, const std::string& dir,
                                          const std::string& package_prefix, std::optional<OriginState> claim,
                                          std::vector<IndexFileEntry>& rows, std::vector<VerifyFinding>& findings) {
  storage::Storage& store = *in.storage;
  // Without a status file the default-constructed document is what gets rendered.
  ProjectStatusDoc status;
  {
    const std::string status_key = package_prefix + ".project-status.json";
    auto body = co_await store.get(status_key);
    if (!body && !body.error().is(ErrorKind::NotFound))
      co_return fail(std::move(body.error()).contextf("project '{}': reading its status {}", dir, status_key));
    if (body) {
      auto parsed = parse_stored_project_status(*body);
      if (!parsed)
        co_return fail(std::move(parsed.error()).contextf("project '{}': status document {}", dir, status_key));
      status = parsed->doc;
    }
  }
  if (in.row_filter) {
    std::optional<std::string_view> claim_label;
    // Unclaimed is passed on as no claim, so the filter sees the same thing for a stored Unclaimed
    // and for a missing claim file.
    if (claim && *claim != OriginState::Unclaimed) claim_label = origin_state_name(*claim);
    in.row_filter(dir, claim_label, rows);
  }
  // A quarantined project is expected to have views without files. Emptying the rows here, or in
  // the filter above, doesn't change the live flag, so the project still belongs in the root
  // views.
  if (status.status == ProjectStatus::Quarantined) rows.clear();
  const std::string rendered[] = {render_project_html(dir, rows, status), render_project_json(dir, rows, status)};
  for (int v = 0; v < 2; ++v) {
    const std::string key = fmt::format("simple/{}/{}", dir, kViews[v]);
    auto stored = co_await store.get(key);
    if (!stored) {
      if (!stored.error().is(ErrorKind::NotFound)) co_return fail(std::move(stored.error()));
      findings.push_back(finding("missing-view", dir, fmt::format("{} is not materialized", kViews[v])));
    } else if (*stored != rendered[v]) {
      findings.push_back(finding("stale-view", dir, fmt::format("{} differs from what truth renders to", kViews[v])));
    }
  }
  co_return Result<void>{};
}

// A package with nothing live keeps no views.
asio::awaitable<Result<void>> check_orphan_views(storage::Storage& store, const std::string& dir,
                                                 std::vector<VerifyFinding>& findings) {
  for (const auto& view : kViews) {
    const std::string key = fmt::format("simple/{}/{}", dir, view);
    auto present = co_await store.exists(key);
    if (!present) co_return fail(std::move(present.error()));
    if (*present)
      findings.push_back(finding("orphan-view", dir, fmt::format("{} exists but the package has no artifacts", view)));
  }
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<PackageVerdict>> verify_package(const VerifyInputs& in, std::string dir,
                                                       const std::vector<storage::KeyEntry>& entries) {
  storage::Storage& store = *in.storage;
  PackageVerdict verdict;
  verdict.dir = dir;
  auto& findings = verdict.findings;
  // Only a finding: the checks go on under the name as stored, because the keys below are built
  // from it.
  if (normalize_project_name(dir) != dir)
    findings.push_back(finding("bad-package-dir", dir, "directory name is not PEP 503 normalized"));

  const std::string package_prefix = fmt::format("packages/{}/", dir);
  DirScan scan = scan_package_dir(entries, package_prefix);
  auto claim = co_await read_dir_claim(store, dir, package_prefix);
  if (!claim) co_return fail(std::move(claim.error()));
  const std::vector<Selected> selected = select_artifacts(scan);

  auto sidecars = co_await check_sidecars(in, dir, package_prefix, scan, *claim, selected, findings);
  if (!sidecars) co_return fail(std::move(sidecars.error()));
  if (auto bodies = co_await check_bodies(store, dir, package_prefix, sidecars->rehash, findings); !bodies)
    co_return fail(std::move(bodies.error()));

  // Decided before the row filter runs. An empty selection gives 0 > 0, hence not live, and leads
  // to the orphan check.
  verdict.live = selected.size() > sidecars->omitted;
  // A live package with a missing sidecar gets neither view check: its rows are incomplete, so a
  // comparison would report stale views for the wrong reason.
  if (verdict.live && sidecars->all_sidecars) {
    if (auto views = co_await check_views(in, dir, package_prefix, *claim, sidecars->rows, findings); !views)
      co_return fail(std::move(views.error()));
  } else if (!verdict.live) {
    if (auto views = co_await check_orphan_views(store, dir, findings); !views)
      co_return fail(std::move(views.error()));
  }
  co_return verdict;
}

asio::awaitable<Result<VerifyReport>> verify_index(const VerifyInputs& in) {
  storage::Storage& store = *in.storage;
  {
    auto dirty = co_await store.list("_dirty/");
    if (!dirty) co_return fail(std::move(dirty.error()));
    // Pending markers lead to a warning, not a finding, and leave the exit code alone.
    if (!dirty->empty()) {
      fmt::print(stderr, "warning: {} dirty marker(s) pending {} in-flight packages may report stale views\n",
                 dirty->size(), kDash);
      std::fflush(stderr);
    }
  }
  auto packages = co_await group_listing_by_package(store, "packages/");
  if (!packages) co_return fail(std::move(packages.error()));
  auto views = co_await group_listing_by_package(store, "simple/");
  if (!views) co_return fail(std::move(views.error()));

  VerifyReport report;
  report.packages = packages->size();
  // Counts every listed object, so an artifact with its sidecar adds 2.
  for (const auto& [dir, objects] : *packages) report.files += objects.size();

  std::vector<std::string> live;
  // Pointers give the map the indexed access that batching needs. They stay valid because packages
  // is not changed while the batches run.
  std::vector<const PackageListing::value_type*> dirs;
  for (const auto& entry : *packages) dirs.push_back(&entry);
  for (std::size_t start = 0; start < dirs.size(); start += kPackageBatch) {
    const std::size_t end = std::min(start + kPackageBatch, dirs.size());
    std::vector<asio::awaitable<Result<PackageVerdict>>> batch;
    for (std::size_t i = start; i < end; ++i) batch.push_back(verify_package(in, dirs[i]->first, dirs[i]->second));
    auto verdicts = co_await platform::run_all(std::move(batch));
    for (auto& v : verdicts) {
      if (!v) co_return fail(std::move(v.error()));
      if (v->live) live.push_back(v->dir);
      for (auto& f : v->findings) report.findings.push_back(std::move(f));
    }
  }

  // Covers directories absent from "packages/" altogether. Those present but not live were handled
  // in verify_package, so no view is reported twice.
  for (const auto& [dir, objects] : *views)
    if (!packages->contains(dir))
      report.findings.push_back(finding("orphan-view", dir, "materialized view exists but the package has no files"));

  std::sort(live.begin(), live.end());
  const std::string rendered[] = {render_root_index_html(live), render_root_index_json(live)};
  const std::string_view names[] = {"index.html", "index.json"};
  for (int v = 0; v < 2; ++v) {
    const std::string key = fmt::format("simple/{}", names[v]);
    auto stored = co_await store.get(key);
    if (!stored) {
      if (!stored.error().is(ErrorKind::NotFound)) co_return fail(std::move(stored.error()));
      // A missing root view is no divergence while nothing is live, but one that exists is
      // compared even then.
      if (!live.empty()) report.findings.push_back(finding("missing-global-index", "", std::string(names[v])));
    } else if (*stored != rendered[v]) {
      report.findings.push_back(
          finding("stale-global-index", "",
                  fmt::format("{} does not match the live package set ({} names)", names[v], live.size())));
    }
  }
  co_return report;
}

std::string format_verify_report(const VerifyReport& report) {
  std::string out;
  // Root view findings have an empty location, so their lines show two tabs in a row and keep
  // three columns.
  for (const auto& f : report.findings) out += fmt::format("{}\t{}\t{}\n", f.kind, f.location, f.detail);
  out += fmt::format("verify: {} packages, {} files, {} divergence(s)\n", report.packages, report.files,
                     report.findings.size());
  return out;
}

Result<ExcludeMap> load_config_with_mirror_scope(const std::optional<std::filesystem::path>& config) {
  auto file = config::load_config(config);
  if (!file) return fail(std::move(file.error()));
  auto filters =
      config::resolve_mirror_filters(config::MirrorOptions{}, &file->mirror, [&](Error error, std::string_view key) {
        // These commands take the scope from the file alone.
        std::optional<std::uint32_t> line;
        if (auto at = file->mirror.positions.find(key)) line = at->line;
        return with_file_source(std::move(error), "mirror", key, line, config.value_or("marlith.toml"));
      });
  if (!filters) return fail(std::move(filters.error()));
  if (!filters->exclude) return ExcludeMap{};
  return audit::exclude_map_from_specs(*filters->exclude);
}

asio::awaitable<Result<RowFilter>> malware_gate_from_store(storage::Storage& storage) {
  auto stored = co_await storage.get("_advisories/osv-pypi.zip");
  if (!stored) {
    // An empty filter tests false in check_views, which then skips the gate.
    if (stored.error().is(ErrorKind::NotFound)) co_return RowFilter{};
    co_return fail(std::move(stored.error()).context("reading the stored advisory snapshot"));
  }
  auto bytes = std::make_shared<const std::string>(std::move(*stored));
  auto parsed = co_await advisories::parse_feed_blocking(std::move(bytes));
  if (!parsed) {
    fmt::print(stderr, "verify-index: the stored advisory snapshot does not load, so no malware gate applies: {}\n",
               parsed.error().message());
    std::fflush(stderr);
    // An unparsable snapshot merely drops the gate, whereas a failed read above ends the check.
    co_return RowFilter{};
  }
  auto snapshot = std::move(*parsed);
  if (snapshot->block.empty()) co_return RowFilter{};
  // The snapshot handle is captured by copy, so the filter can still use the block set after this
  // coroutine has finished.
  co_return RowFilter(
      [snapshot](std::string_view dir, std::optional<std::string_view> claim, std::vector<IndexFileEntry>& rows) {
        if (claim != std::optional<std::string_view>("mirror")) return;
        std::erase_if(rows, [&](const IndexFileEntry& row) {
          auto version = version_from_filename(row.filename);
          // Stays empty when the file name yields no version, and the match is then made without
          // one. It is a view, so version must outlive the call.
          std::optional<std::string_view> v;
          if (version) v = *version;
          return !advisories::matching_entry_ids(snapshot->block, dir, v).empty();
        });
      });
}

asio::awaitable<int> run_verify_index(const VerifyArgs& args, const ExcludeMap& configured,
                                      const storage::StorageOpeners& openers) {
  auto failed = [](const Error& e) {
    std::string report = e.report();
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    return 2;
  };
  if (auto ok = storage::require_existing_data_dir(args.storage, openers.env); !ok) co_return failed(ok.error());
  auto opened = co_await storage::open_storage(args.storage, openers);
  if (!opened) co_return failed(opened.error());
  storage::StorageHandle store = std::move(*opened);
  auto denylist = co_await audit::load_enforced_denylist(*store, configured);
  if (!denylist) co_return failed(denylist.error());
  auto gate = co_await malware_gate_from_store(*store);
  if (!gate) co_return failed(gate.error());
  // Holds plain pointers to store and denylist; both are locals of this coroutine and outlive the
  // verify_index call.
  VerifyInputs in{store.get(), &*denylist, args.deep, std::move(*gate)};
  auto report = co_await verify_index(in);
  if (!report) co_return failed(report.error());
  // With three configured buckets the note names the first and counts 2 others. It goes to
  // standard error, keeping the report on standard output unmixed.
  if (auto labels = storage::configured_buckets(args.storage, openers.env); labels.size() > 1) {
    fmt::print(stderr, "verify-index: verified bucket '{}' only; {} other configured bucket(s) not verified\n",
               labels.front(), labels.size() - 1);
    std::fflush(stderr);
  }
  std::string text = format_verify_report(*report);
  // A report that never reached its reader is no verdict, clean or not.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    co_return failed(Error("writing the verify-index report to standard output failed", ErrorKind::Io));
  co_return report->findings.empty() ? 0 : 1;
}

}  // namespace marlith::maintenance
