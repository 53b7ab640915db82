// replay.cpp: committed snapshot, fingerprint changes and the per-bucket file checks.
#include "provenance/replay.hpp"

#include <fmt/format.h>

#include <map>

#include "model/layout.hpp"
#include "model/sidecar.hpp"
#include "storage/batch_reads.hpp"

namespace marlith::provenance {

namespace {
// Works out which files a chain commits and checks them against the buckets. committed_files folds
// the links into a last snapshot, fingerprint_changes looks for digests that changed along the
// way, and both expect the links in chain order. replay_committed_files takes the snapshot to each
// bucket in groups of this size, check_committed_group gives one result per file, and the replay
// turns these into violations. Whether a file has vanished is judged only after the last bucket,
// because one bucket can account for a file that others lack.
constexpr std::size_t kReplayGroup = 64;
}

bool is_key_segment(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The storage keeps ".tmp-" names for its in-flight files and refuses such keys.
  if (name.starts_with(".tmp-")) return false;
  // Read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and fall below 0x20.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  return true;
}

std::vector<CommittedFile> committed_files(const std::vector<LoadedLink>& links) {
  ChainPackages snapshot;
  for (const auto& loaded : links) {
    for (const auto& [project, files] : loaded.link.packages) {
      // A link replaces a project's whole file list, not single entries. After {x, y} in one link
      // and {x} in a later one, y is no longer committed. An empty list removes the project.
      if (files.empty()) snapshot.erase(project);
      else snapshot.insert_or_assign(project, files);
    }
  }
  std::vector<CommittedFile> out;
  for (const auto& [project, files] : snapshot)
    for (const auto& [file, digest] : files) out.push_back({project, file, digest});
  return out;
}

std::vector<FingerprintChange> fingerprint_changes(const std::vector<LoadedLink>& links) {
  // Per project and file, the last digest seen and the seq that carried it. Unlike the snapshot,
  // an emptied project is not forgotten here, so a file that returns later with another digest
  // still counts as changed.
  std::map<std::pair<std::string, std::string>, std::pair<std::string, std::uint64_t>> memory;
  std::vector<FingerprintChange> out;
  for (const auto& loaded : links) {
    for (const auto& [project, files] : loaded.link.packages) {
      for (const auto& [file, digest] : files) {
        auto [it, fresh] = memory.try_emplace({project, file}, digest, loaded.seq);
        if (!fresh) {
          if (it->second.first != digest)
            out.push_back({project, file, it->second.first, digest, it->second.second, loaded.seq});
          // Updated even when the digest is unchanged, so old_seq names the latest link with the
          // old digest: A at 1, A at 2 and B at 3 report a change from 2 to 3. Going back to an
          // earlier digest counts as a further change.
          it->second = {digest, loaded.seq};
        }
      }
    }
  }
  return out;
}

namespace {

// Each file of one group on one storage (its sidecar, the digest, the artifact,
// then a state marker), each step's reads of the whole group issued as one batch.
asio::awaitable<std::vector<Result<FileCheck>>> check_committed_group(storage::StorageHandle storage,
                                                                      std::vector<const CommittedFile*> files) {
  // Results are matched to files by position throughout, so out keeps the order of files. The
  // pointers refer to the caller's list, which has to stay alive until this coroutine ends.
  const std::size_t n = files.size();
  std::vector<Result<FileCheck>> out(n, FileCheck(file_check::Missing{}));
  std::vector<std::string> artifacts, sidecars;
  artifacts.reserve(n);
  sidecars.reserve(n);
  for (const CommittedFile* f : files) {
    artifacts.push_back(fmt::format("packages/{}/{}", f->project, f->filename));
    sidecars.push_back(meta_json_key(artifacts.back()));
  }
  auto bodies = co_await storage::get_many(storage, std::move(sidecars));
  std::vector<std::size_t> probed;  // sidecar holds the committed digest: is the artifact there?
  std::vector<std::size_t> marked;  // sidecar or artifact absent: does a state marker explain it?
  for (std::size_t i = 0; i < n; ++i) {
    auto& body = bodies[i];
    if (!body) {
      // Only NotFound means the sidecar is absent and a marker may explain it. Other errors say
      // nothing about the file and are passed on as failures.
      if (body.error().is(ErrorKind::NotFound)) marked.push_back(i);
      else out[i] = fail(std::move(body.error()));
      continue;
    }
    auto sidecar = parse_sidecar(*body);
    // The artifact is looked up only if the sidecar parses and holds the committed digest; the
    // other two cases are already findings.
    if (!sidecar) out[i] = FileCheck(file_check::CorruptSidecar{sidecar.error().to_string()});
    else if (sidecar->sha256 != files[i]->sha256) out[i] = FileCheck(file_check::HashChanged{sidecar->sha256});
    else probed.push_back(i);
  }
  if (!probed.empty()) {
    std::vector<std::string> keys;
    keys.reserve(probed.size());
    for (std::size_t i : probed) keys.push_back(artifacts[i]);
    auto present = co_await storage::exists_many(storage, std::move(keys));
    for (std::size_t k = 0; k < probed.size(); ++k) {
      std::size_t i = probed[k];
      if (!present[k]) out[i] = fail(std::move(present[k].error()));
      else if (*present[k]) out[i] = FileCheck(file_check::Ok{});
      else marked.push_back(i);
    }
  }
  if (!marked.empty()) {
    std::vector<std::string> keys;
    // Two keys per file, tombstone first: the file at position k in marked has its answers at 2k
    // and 2k + 1.
    keys.reserve(2 * marked.size());
    for (std::size_t i : marked) {
      keys.push_back(tombstone_key(artifacts[i]));
      keys.push_back(mirror_quarantined_key(artifacts[i]));
    }
    auto found = co_await storage::exists_many(storage, std::move(keys));
    for (std::size_t k = 0; k < marked.size(); ++k) {
      auto& tombstone = found[2 * k];
      auto& quarantined = found[2 * k + 1];
      std::size_t i = marked[k];
      // An error on either lookup wins, even if the other marker exists.
      if (!tombstone) out[i] = fail(std::move(tombstone.error()));
      else if (!quarantined) out[i] = fail(std::move(quarantined.error()));
      else if (*tombstone || *quarantined) out[i] = FileCheck(file_check::Marked{});
      else out[i] = FileCheck(file_check::Missing{});
    }
  }
  co_return out;
}

}  // namespace

asio::awaitable<Result<std::vector<Violation>>> replay_committed_files(std::vector<ChainBucket> buckets,
                                                                       std::vector<CommittedFile> files) {
  std::vector<Violation> found;
  if (files.empty() || buckets.empty()) co_return found;

  // A name that is not one key segment would read other keys, or make the storage
  // refuse the key and end the run; it is a finding instead.
  std::vector<std::size_t> checked;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    if (is_key_segment(f.project) && is_key_segment(f.filename)) {
      checked.push_back(i);
      continue;
    }
    found.push_back(
        {buckets.front().identity, f.project,
         fmt::format("{}: project or file name is not a single storage key segment; not checked", f.filename),
         "bad-name"});
  }

  // Set once some bucket gives an explanation for the file; missing_on collects the indices of
  // buckets that gave none. Both are indexed like files, not like checked.
  std::vector<bool> accounted(files.size(), false);
  std::vector<std::vector<std::size_t>> missing_on(files.size());
  for (std::size_t b = 0; b < buckets.size(); ++b) {
    const ChainBucket& bucket = buckets[b];
    for (std::size_t start = 0; start < checked.size(); start += kReplayGroup) {
      // The last group may be short: 150 checked files give groups of 64, 64 and 22.
      std::size_t end = std::min(checked.size(), start + kReplayGroup);
      std::vector<const CommittedFile*> group;
      group.reserve(end - start);
      for (std::size_t k = start; k < end; ++k) group.push_back(&files[checked[k]]);
      auto outcomes = co_await check_committed_group(bucket.storage, std::move(group));
      for (std::size_t k = start; k < end; ++k) {
        std::size_t i = checked[k];
        auto& outcome = outcomes[k - start];
        // Findings gathered so far are dropped with the error, so a caller never takes a partial
        // report for a full one.
        if (!outcome) co_return fail(std::move(outcome.error()));
        const CommittedFile& f = files[i];
        if (std::holds_alternative<file_check::Ok>(*outcome) || std::holds_alternative<file_check::Marked>(*outcome)) {
          // A present or marked file on one bucket is enough to keep its absence elsewhere from
          // being reported.
          accounted[i] = true;
        } else if (auto* changed = std::get_if<file_check::HashChanged>(&*outcome)) {
          found.push_back({bucket.identity, f.project,
                           fmt::format("{}: committed {} but the sidecar now holds {}", f.filename, f.sha256,
                                       changed->sidecar_sha256),
                           "hash-changed"});
        } else if (auto* corrupt = std::get_if<file_check::CorruptSidecar>(&*outcome)) {
          found.push_back(
              {bucket.identity, f.project, fmt::format("{}: {}", f.filename, corrupt->message), "corrupt-sidecar"});
          // A sidecar that does not parse still shows that the file has a trace here, so it is
          // reported as corrupt and not as vanished too.
          accounted[i] = true;
        } else {
          missing_on[i].push_back(b);
        }
      }
    }
  }
  // One finding per file, not per bucket. If A and C lack the file and B has it intact, nothing is
  // reported; if all three lack it, the bucket field reads "A,B,C".
  for (std::size_t i : checked) {
    if (accounted[i] || missing_on[i].empty()) continue;
    std::string names;
    for (std::size_t b : missing_on[i]) {
      if (!names.empty()) names += ',';
      names += buckets[b].identity;
    }
    found.push_back({std::move(names), files[i].project,
                     fmt::format("{}: committed file is gone with no tombstone", files[i].filename), "vanished"});
  }
  co_return found;
}

}  // namespace marlith::provenance
