// chain.hpp: the checkpoint chain's links: their stored bytes, their keys, and the
// four storage-level operations (list, head, create-only write, serialization).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "model/layout.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"
#include "storage/storage.hpp"

namespace marlith::provenance {

namespace asio = boost::asio;

// Log target of every chain event.
inline constexpr std::string_view kTransparencyTarget = "marlith::transparency";

// project name -> (file name -> lower-case hexadecimal SHA-256). std::map orders by
// the bytes of the names, which is the stored order.
using ChainPackages = std::map<std::string, std::map<std::string, std::string>>;

// One link. Stored as compact JSON with the keys seq, prev-sha256, created, packages.
struct ChainLink {
  std::uint64_t seq = 0;
  std::string prev_sha256;  // "" for seq 0
  std::string created;      // RFC 3339 UTC, see format_link_created
  ChainPackages packages;
  bool operator==(const ChainLink&) const = default;
};

// How one bucket is reached by the chain operations.
struct ChainBucket {
  storage::StorageHandle storage;
  std::string identity;  // names the bucket in messages and log fields
};

// The highest link of a bucket, bytes exactly as stored.
struct ChainHead {
  std::uint64_t seq = 0;
  std::string bytes;
};

// The stored bytes of a link. Fails only when the writer does ("serializing chain link").
[[nodiscard]] Result<std::string> serialize_chain_link(const ChainLink& link);

// A link's "created": whole seconds as 2025-03-01T12:00:07Z, otherwise with the
// nanoseconds, trailing zeros removed (2025-03-01T12:00:07.25Z).
std::string format_link_created(platform::UtcTime t);

// "_transparency/chain/" + seq zero-padded to 16 digits + ".json" (from the key layout).
using marlith::chain_link_key;

// The seq of a listed key, or none when it is not a link key. Accepts "+", leading
// zeros and any number of digits whose value fits 64 bits.
std::optional<std::uint64_t> parse_chain_key_seq(std::string_view key);

// Reads a stored link: an object with all four keys of the right types (others
// ignored); a missing or repeated key is refused with the reader's message.
[[nodiscard]] Result<ChainLink> parse_chain_link(std::string_view bytes);

// The lower-case hexadecimal SHA-256 of stored link bytes.
std::string link_digest(std::string_view bytes);

// The seqs of all link keys in the bucket, ascending, each once. Listing failure: the error.
[[nodiscard]] asio::awaitable<Result<std::set<std::uint64_t>>> list_chain(storage::StorageHandle storage);

// The highest-seq link read under its canonical key; none when the bucket holds no
// link. A listing or read failure (a listed key gone missing included) is the error.
[[nodiscard]] asio::awaitable<Result<std::optional<ChainHead>>> read_chain_head(storage::StorageHandle storage);

// Creates the link at `seq` only if the key is free. Answers fork: false when
// these bytes are in place afterwards, true when different bytes already hold the
// seq (left unchanged, WARN logged). Errors: "writing chain link {} to bucket {}",
// "reading back chain link {} on bucket {}".
[[nodiscard]] asio::awaitable<Result<bool>> write_chain_link(ChainBucket bucket, std::uint64_t seq, std::string bytes);

// The link that follows `head`: seq head+1 with prev-sha256 over the head's bytes,
// or seq 0 with "" when there is no head.
ChainLink next_chain_link(const std::optional<ChainHead>& head, platform::UtcTime created, ChainPackages packages);

}  // namespace marlith::provenance
