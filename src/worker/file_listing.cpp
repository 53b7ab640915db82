// file_listing.cpp: listing and classifying a project's directory.
#include "worker/file_listing.hpp"
#include "app/refused_artifacts.hpp"

#include "replicate/sidecar_replace.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "model/layout.hpp"
#include "records/file_fence.hpp"
#include "records/origin_store.hpp"
#include "platform/log.hpp"
#include "platform/pep440.hpp"
#include "storage/error_class.hpp"
#include "worker/artifact_hash.hpp"
#include "worker/file_rows.hpp"
#include "platform/run_all.hpp"

namespace marlith::worker {

namespace log = platform::log;
namespace pep440 = platform::pep440;

namespace {

// Finishes one interrupted supersession: installs the marker's sidecar when the stored
// bytes are the ones it describes, then drops the marker. A marker whose body is not a
// sidecar is set aside (logged, left as it is) so it cannot stall every rebuild.
boost::asio::awaitable<Result<void>> finish_supersession(ViewState& views, storage::Storage& storage,
                                                         const ValidatedProjectName& project, std::string_view file) {
  const std::string artifact = artifact_key(project, file);
  const std::string marker = superseding_key(artifact);
  auto body = co_await storage.get(marker);
  if (!body) {
    // The marker can vanish between the listing and this read; nothing is left to finish, so that
    // counts as success.
    if (body.error().is(ErrorKind::NotFound)) co_return Result<void>{};
    co_return fail(std::move(body.error()));
  }
  auto wanted = parse_sidecar(*body);
  if (!wanted) {
    auto err = std::move(wanted.error()).contextf("parse supersede intent at {}", marker);
    log::error(kLogTarget, "malformed supersession marker set aside; the stored sidecar stays",
               {{"key", marker}, {"error", err}});
    // Returning success lets the caller go on to the project's other markers and the listing.
    co_return Result<void>{};
  }
  // Set when the artifact has a tombstone or a frozen key. The marker is then removed without
  // hashing the artifact or touching its sidecar.
  bool drop_only = false;
  {
    // The keys outlive the calls that borrow them.
    const std::string tombstone = tombstone_key(artifact);
    const std::string frozen = frozen_key(artifact);
    std::vector<boost::asio::awaitable<Result<bool>>> checks;
    checks.push_back(storage.exists(tombstone));
    checks.push_back(storage.exists(frozen));
    auto found = co_await platform::run_all(std::move(checks));
    for (auto& f : found) {
      // A check that failed says nothing about the fence, so the marker stays for a later repair.
      if (!f) co_return fail(std::move(f.error()));
      drop_only = drop_only || *f;
    }
  }
  if (!drop_only) {
    auto digest = co_await hash_stored_object(views, storage, artifact);
    if (!digest) {
      // An artifact that is gone has no bytes to describe, so control falls through to dropping
      // the marker. Any other read error keeps it.
      if (!digest.error().is(ErrorKind::NotFound)) co_return fail(std::move(digest.error()));
    } else if (*digest == wanted->sha256) {
      auto installed = co_await replace_sidecar_conditionally(storage, meta_json_key(artifact), *wanted);
      if (!installed) co_return fail(std::move(installed.error()));
    }
  }
  // The marker goes last. If the run stops after the install but before this delete, the next
  // repair finds the marker, matches the same digest and installs the same sidecar again.
  std::string keys[] = {marker};
  auto del = co_await storage.delete_keys(keys);
  if (!del) co_return fail(std::move(del.error()));
  co_return Result<void>{};
}

}  // namespace

boost::asio::awaitable<Result<bool>> replace_sidecar_conditionally(storage::Storage& storage,
                                                                   std::string_view sidecar_key,
                                                                   const Sidecar& sidecar) {
  // A handle that does not own the storage: the caller's reference outlives the call.
  storage::StorageHandle handle(std::shared_ptr<void>(), &storage);
  // The handle and the key's copy live in this coroutine until the awaited call ends, so awaiting
  // here rather than returning the inner awaitable keeps both valid.
  co_return co_await replicate::replace_sidecar_conditionally(handle, std::string(sidecar_key), sidecar);
}

namespace {

// The project's directory listed, after finishing (with `repair`) every interrupted
// supersession it shows; then listed again.
boost::asio::awaitable<Result<std::vector<storage::ListEntry>>> list_project_dir(ViewState& views,
                                                                                 storage::Storage& storage,
                                                                                 const ValidatedProjectName& project,
                                                                                 const std::string& dir, bool repair) {
  auto listing = co_await storage.list(dir);
  if (!listing) co_return fail(std::move(listing.error()));
  // Without repair the markers are left alone and one listing is enough.
  if (!repair) co_return std::move(*listing);
  std::vector<std::string> superseding;
  for (const auto& e : *listing) {
    if (!e.key.starts_with(dir)) continue;
    const ProjectFile f = classify_project_file(std::string_view(e.key).substr(dir.size()));
    // The name is copied into a string of its own because the listing it came from is replaced
    // below.
    if (f.kind == FileKind::Superseding && is_artifact_filename(f.file)) superseding.emplace_back(f.file);
  }
  if (superseding.empty()) co_return std::move(*listing);
  std::sort(superseding.begin(), superseding.end());
  for (const auto& file : superseding) {
    auto done = co_await finish_supersession(views, storage, project, file);
    // The first failure ends the whole listing, so no rows are built from a half-repaired
    // directory.
    if (!done) co_return fail(std::move(done.error()));
  }
  // Finishing a marker may have replaced a sidecar and removed the marker, so the first listing's
  // names and entity tags can no longer be relied on.
  listing = co_await storage.list(dir);
  if (!listing) co_return fail(std::move(listing.error()));
  co_return std::move(*listing);
}

// The listing classified in memory: every name, the fenced ones, the entity tags of
// sidecars and companions, and the artifacts that get a row (listing order).
struct Classified {
  // Names relative to the project directory, of every kind of file, so a row can look up its
  // neighbours without asking the storage.
  std::unordered_set<std::string> names;
  ListedFences fences;
  std::unordered_map<std::string, std::string> sidecar_tags;
  std::unordered_map<std::string, std::string> companion_tags;
  // These point into the listing given to classify_listing, which must stay alive and unmodified
  // while they are used.
  std::vector<const storage::ListEntry*> candidates;
};

// Every listed artifact name goes to `artifacts`, fenced ones too.
Classified classify_listing(const std::vector<storage::ListEntry>& listing, const std::string& dir,
                            std::vector<ListedArtifact>& artifacts) {
  Classified c;
  for (const auto& e : listing) {
    if (!e.key.starts_with(dir)) continue;
    std::string_view name = std::string_view(e.key).substr(dir.size());
    c.names.emplace(name);
    c.fences.add(name);
    const ProjectFile f = classify_project_file(name);
    // A sidecar listed without an entity tag gets no entry here, so it can't be matched with a
    // cached copy and is left to the row builder.
    if (f.kind == FileKind::MetaJson && e.etag) c.sidecar_tags.emplace(f.file, *e.etag);
    if (f.kind == FileKind::Metadata && e.etag) c.companion_tags.emplace(f.file, *e.etag);
    if (is_artifact_filename(name)) artifacts.push_back(ListedArtifact{std::string(name), e.size});
  }
  // A second pass is needed because a fence may be listed after the artifact it fences; only now
  // are all of them known.
  for (const auto& e : listing) {
    if (!e.key.starts_with(dir)) continue;
    std::string name = e.key.substr(dir.size());
    // A marker of any spelling of the name fences it, as it does for uploads.
    if (!is_artifact_filename(name) || c.fences.fencing(name)) continue;
    c.candidates.push_back(&e);
  }
  return c;
}

}  // namespace

boost::asio::awaitable<Result<PackageFiles>> list_package_files(ViewState& views, storage::Storage& storage,
                                                                const ValidatedProjectName& project, bool repair,
                                                                std::optional<platform::UtcTime> backfill_before) {
  // An artifact without a usable time is as old as it gets.
  auto old_enough = [&](const storage::ListEntry& e) {
    if (!backfill_before || !e.last_modified) return true;
    auto t = platform::parse_rfc3339(*e.last_modified);
    return !t || t->instant <= *backfill_before;
  };
  auto claim = co_await load_origin_claim(storage, project);
  if (!claim) co_return fail(std::move(claim.error()));
  std::optional<std::string_view> claim_label;
  if (*claim && **claim != OriginState::Unclaimed) claim_label = origin_state_name(**claim);

  const std::string dir = project_dir(project);
  auto listing = co_await list_project_dir(views, storage, project, dir, repair);
  if (!listing) co_return fail(std::move(listing.error()));

  PackageFiles out;
  const Classified classified = classify_listing(*listing, dir, out.artifacts);
  const auto& names = classified.names;
  const auto& sidecar_tags = classified.sidecar_tags;
  const auto& companion_tags = classified.companion_tags;
  const auto& candidates_entries = classified.candidates;

  PackageSidecarCache previous = take_sidecar_cache(views.sidecars, &storage, project.view());
  PackageSidecarCache fresh;
  std::mutex fresh_mutex;

  for (std::size_t start = 0; start < candidates_entries.size(); start += kRowBatch) {
    const std::size_t end = std::min(candidates_entries.size(), start + kRowBatch);
    std::vector<boost::asio::awaitable<Result<std::optional<IndexFileEntry>>>> batch;
    batch.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      const storage::ListEntry* e = candidates_entries[i];
      std::string_view file = std::string_view(e->key).substr(dir.size());
      FileRowInput in;
      in.storage = &storage;
      in.views = &views;
      in.file_name = file;
      in.artifact = e;
      in.names = &names;
      in.fences = &classified.fences;
      in.claim_label = claim_label;
      // An upload this node refused is never published by a backfill.
      in.backfill = repair && old_enough(*e) && !refused_artifact_intent(e->key);
      in.repair = repair;
      in.new_cache = &fresh;
      in.new_cache_mutex = &fresh_mutex;
      in.backfilled = &out.backfilled;
      if (auto t = sidecar_tags.find(std::string(file)); t != sidecar_tags.end()) {
        in.sidecar_tag = t->second;
        if (auto c = previous.sidecars.find(t->first); c != previous.sidecars.end() && c->second.first == t->second) {
          in.cached_sidecar = c->second.second;
        }
      }
      if (auto t = companion_tags.find(std::string(file)); t != companion_tags.end()) {
        in.companion_tag = t->second;
        if (auto c = previous.digests.find(t->first); c != previous.digests.end() && c->second.first == t->second) {
          in.cached_digest = c->second.second;
        }
      }
      batch.push_back(build_file_row(std::move(in)));
    }
    auto results = co_await platform::run_all(std::move(batch));
    for (std::size_t i = 0; i < results.size(); ++i) {
      auto& r = results[i];
      if (!r && storage::is_lasting_read_failure(r.error())) {
        // Retrying cannot read it either; the project's other files are published.
        log::error(kLogTarget, "file cannot be read; left out of the index",
                   {{"key", candidates_entries[start + i]->key}, {"error", r.error()}});
        forget_servable(views, candidates_entries[start + i]->key);
        continue;
      }
      // The cache of this listing is dropped: the next one reads every sidecar again.
      if (!r) co_return fail(std::move(r.error()));
      if (*r) out.rows.push_back(std::move(**r));
    }
  }
  put_back_sidecar_cache(views.sidecars, &storage, project.view(), std::move(fresh));
  co_return out;
}

bool specifiers_match_file(std::span<const ExcludeEntry> entries, std::string_view file_name) {
  // A null entry excludes the whole project, so it is looked for first: it must match even file
  // names from which no version can be read.
  for (const auto& e : entries) {
    if (!e) return true;
  }
  auto text = version_from_filename(file_name);
  if (!text) return false;
  auto version = pep440::Version::try_parse(*text);
  // Without a valid version no specifier can be tested, so the file counts as not excluded.
  if (!version) return false;
  for (const auto& e : entries) {
    // Specifiers within one entry must all match, while one matching entry is enough. With the
    // entries ">=1, <2" and "==3", version 1.4 matches the first, and 2.5 fails both. An entry
    // without specifiers matches any version that parses.
    bool all = true;
    for (const auto& spec : e->specifiers()) {
      if (!spec.matches(*version)) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

// The project must be spelled as the map's keys are, since the lookup does no normalising. A
// project that isn't listed excludes nothing.
bool is_excluded(const ExcludeMap& excludes, std::string_view project, std::string_view file_name) {
  auto it = excludes.find(project);
  if (it == excludes.end()) return false;
  return specifiers_match_file(it->second, file_name);
}

}  // namespace marlith::worker
