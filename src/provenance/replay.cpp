// replay.cpp: committed snapshot, fingerprint changes and the per-bucket file checks.
#include "provenance/replay.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <map>

#include "model/sidecar.hpp"
#include "platform/run_all.hpp"

namespace marlith::provenance {

namespace {
constexpr std::size_t kReplayGroup = 64;
}

bool is_key_segment(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The storage keeps ".tmp-" names for its in-flight files and refuses such keys.
  if (name.starts_with(".tmp-")) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  return true;
}

std::vector<CommittedFile> committed_files(const std::vector<LoadedLink>& links) {
  ChainPackages snapshot;
  for (const auto& loaded : links) {
    for (const auto& [project, files] : loaded.link.packages) {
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
  std::map<std::pair<std::string, std::string>, std::pair<std::string, std::uint64_t>> memory;
  std::vector<FingerprintChange> out;
  for (const auto& loaded : links) {
    for (const auto& [project, files] : loaded.link.packages) {
      for (const auto& [file, digest] : files) {
        auto [it, fresh] = memory.try_emplace({project, file}, digest, loaded.seq);
        if (!fresh) {
          if (it->second.first != digest)
            out.push_back({project, file, it->second.first, digest, it->second.second, loaded.seq});
          it->second = {digest, loaded.seq};
        }
      }
    }
  }
  return out;
}

asio::awaitable<Result<bool>> has_state_marker(storage::StorageHandle storage, std::string artifact_key) {
  using boost::asio::experimental::awaitable_operators::operator&&;
  const std::string tombstone = artifact_key + ".tombstone";
  const std::string quarantined = artifact_key + ".mirror-quarantined";
  auto [a, b] = co_await (storage->exists(tombstone) && storage->exists(quarantined));
  if (!a) co_return fail(std::move(a.error()));
  if (!b) co_return fail(std::move(b.error()));
  co_return *a || *b;
}

asio::awaitable<Result<FileCheck>> check_committed_file(storage::StorageHandle storage, CommittedFile file) {
  const std::string artifact = fmt::format("packages/{}/{}", file.project, file.filename);
  const std::string sidecar_key = artifact + ".meta.json";
  auto body = co_await storage->get(sidecar_key);
  if (!body && !body.error().is(ErrorKind::NotFound)) co_return fail(std::move(body.error()));
  if (body) {
    auto sidecar = parse_sidecar(*body);
    if (!sidecar) co_return FileCheck(file_check::CorruptSidecar{sidecar.error().to_string()});
    if (sidecar->sha256 != file.sha256) co_return FileCheck(file_check::HashChanged{sidecar->sha256});
    auto present = co_await storage->exists(artifact);
    if (!present) co_return fail(std::move(present.error()));
    if (*present) co_return FileCheck(file_check::Ok{});
  }
  // The sidecar or the artifact is gone: a state marker may explain it.
  auto marked = co_await has_state_marker(storage, artifact);
  if (!marked) co_return fail(std::move(marked.error()));
  if (*marked) co_return FileCheck(file_check::Marked{});
  co_return FileCheck(file_check::Missing{});
}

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
    found.push_back({buckets.front().identity, f.project,
                     fmt::format("{}: project or file name is not a single storage key segment; not checked",
                                 f.filename),
                     "bad-name"});
  }

  std::vector<bool> accounted(files.size(), false);
  std::vector<std::vector<std::size_t>> missing_on(files.size());
  for (std::size_t b = 0; b < buckets.size(); ++b) {
    const ChainBucket& bucket = buckets[b];
    for (std::size_t start = 0; start < checked.size(); start += kReplayGroup) {
      std::size_t end = std::min(checked.size(), start + kReplayGroup);
      std::vector<asio::awaitable<Result<FileCheck>>> tasks;
      tasks.reserve(end - start);
      for (std::size_t k = start; k < end; ++k) tasks.push_back(check_committed_file(bucket.storage, files[checked[k]]));
      auto outcomes = co_await platform::run_all(std::move(tasks));
      for (std::size_t k = start; k < end; ++k) {
        std::size_t i = checked[k];
        auto& outcome = outcomes[k - start];
        if (!outcome) co_return fail(std::move(outcome.error()));
        const CommittedFile& f = files[i];
        if (std::holds_alternative<file_check::Ok>(*outcome) || std::holds_alternative<file_check::Marked>(*outcome)) {
          accounted[i] = true;
        } else if (auto* changed = std::get_if<file_check::HashChanged>(&*outcome)) {
          found.push_back({bucket.identity, f.project,
                           fmt::format("{}: committed {} but the sidecar now holds {}", f.filename, f.sha256,
                                       changed->sidecar_sha256),
                           "hash-changed"});
        } else if (auto* corrupt = std::get_if<file_check::CorruptSidecar>(&*outcome)) {
          found.push_back({bucket.identity, f.project, fmt::format("{}: {}", f.filename, corrupt->message),
                           "corrupt-sidecar"});
          accounted[i] = true;
        } else {
          missing_on[i].push_back(b);
        }
      }
    }
  }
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
