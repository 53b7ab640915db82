// chain_link.hpp: a checkpoint chain link as a stored document: its fields, its bytes,
// its reader, the link that follows a head, and the seq of a listed link key.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "model/layout.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"

namespace marlith {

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

// Reads a stored link: an object with all four keys of the right types (others
// ignored); a missing or repeated key is refused with the reader's message.
[[nodiscard]] Result<ChainLink> parse_chain_link(std::string_view bytes);

// The lower-case hexadecimal SHA-256 of stored link bytes.
std::string link_digest(std::string_view bytes);

// The link that follows `head`: seq head+1 with prev-sha256 over the head's bytes,
// or seq 0 with "" when there is no head.
ChainLink next_chain_link(const std::optional<ChainHead>& head, platform::UtcTime created, ChainPackages packages);

// The seq of a listed key, or none when it is not a link key. Accepts "+", leading
// zeros and any number of digits whose value fits 64 bits, so that a link stored under
// a key this layout would not build is still seen by the chain's readers.
std::optional<std::uint64_t> parse_chain_key_seq(std::string_view key);

}  // namespace marlith
