// replay.hpp: the committed-file replay of verify-chain: the latest snapshot a
// chain commits, the files it re-commits under another digest, and the check of
// every committed file against each bucket's sidecars and state markers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "provenance/chain.hpp"

namespace marlith::provenance {

// One link as verify-chain loaded it.
struct LoadedLink {
  std::uint64_t seq = 0;  // from the key
  std::string key;        // as listed
  std::string bytes;      // as read
  ChainLink link;         // parsed
};

// One line of the verify-chain report.
struct Violation {
  std::string bucket;
  std::string location;
  std::string message;
  std::string kind;
  bool operator==(const Violation&) const = default;
};

struct CommittedFile {
  std::string project;
  std::string filename;
  std::string sha256;
  bool operator==(const CommittedFile&) const = default;
};

struct FingerprintChange {
  std::string project;
  std::string filename;
  std::string old_sha256;
  std::string new_sha256;
  std::uint64_t old_seq = 0;
  std::uint64_t new_seq = 0;
  bool operator==(const FingerprintChange&) const = default;
};

namespace file_check {
struct Ok {};
struct HashChanged {
  std::string sidecar_sha256;
};
struct CorruptSidecar {
  std::string message;
};
struct Marked {};
struct Missing {};
}  // namespace file_check
using FileCheck = std::variant<file_check::Ok, file_check::HashChanged, file_check::CorruptSidecar, file_check::Marked,
                               file_check::Missing>;

// True when `name` can stand as one key segment: not empty, not "." or "..", no
// "/" or "\", no character below U+0020 and no U+007F, not beginning ".tmp-" (the
// storage's in-flight names, whose keys it refuses). Names from a link that fail
// are never made into keys.
bool is_key_segment(std::string_view name);

// The latest snapshot: projects, then files, in byte order.
std::vector<CommittedFile> committed_files(const std::vector<LoadedLink>& links);
// Files committed again under another digest, in the order found.
std::vector<FingerprintChange> fingerprint_changes(const std::vector<LoadedLink>& links);

// Every committed file on every bucket (configured order), 64 checks at a time.
// Files whose names are not key segments are reported as "bad-name" on the
// first bucket and checked nowhere. A storage failure ends the replay.
[[nodiscard]] asio::awaitable<Result<std::vector<Violation>>> replay_committed_files(std::vector<ChainBucket> buckets,
                                                                                     std::vector<CommittedFile> files);

}  // namespace marlith::provenance
