// fingerprints.hpp: the audit's per-shard fingerprint documents `_state/fp-{c}.json`,
// one per first character of the project names: project -> the fingerprint of its
// listings when the audit last left it sound. A project whose fresh fingerprint equals
// the stored one (and that shows nothing to repair) is skipped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "worker/view_state.hpp"
#include "platform/error.hpp"
#include "storage/storage.hpp"

namespace marlith::audit {

// The shard characters in the order the sweep takes them.
inline constexpr std::string_view kShardAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";

using FingerprintMap = std::map<std::string, std::string>;

std::string fingerprint_key(char shard);

// None unless one JSON object of strings (white space around it allowed).
std::optional<FingerprintMap> decode_fingerprints(std::string_view body);
// Compact, names in byte order; "{}" when empty.
std::string encode_fingerprints(const FingerprintMap& map);

struct StoredFingerprints {
  FingerprintMap map;
  std::optional<std::string> bytes;  // the document as read, when it was
};

// The stored map; empty when forced, absent, unreadable or undecodable (never fails).
[[nodiscard]] boost::asio::awaitable<StoredFingerprints> read_fingerprints(storage::Storage& storage, char shard,
                                                                           bool forced);
// Stored only when the bytes differ.
[[nodiscard]] boost::asio::awaitable<Result<void>> write_fingerprints(worker::ViewState& views,
                                                                      storage::Storage& storage, char shard,
                                                                      const FingerprintMap& map);

// Removes `names` from the shard's document with a plain put when any was present. An
// absent document is nothing to do; one that does not decode is left as it is.
[[nodiscard]] boost::asio::awaitable<Result<void>> drop_fingerprints(storage::Storage& storage, char shard,
                                                                     std::span<const std::string> names);

}  // namespace marlith::audit
