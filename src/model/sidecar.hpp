// sidecar.hpp: the per-file metadata document stored at the artifact key + ".meta.json".
// Equal values encode to equal bytes: replication compares bucket copies that way.
#pragma once

#include "model/store_checksum.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "model/yanked.hpp"

namespace marlith {

// The storage service's own checksum of the stored bytes.

struct Sidecar {
  std::string sha256;
  std::uint64_t size = 0;
  std::string version;
  std::string upload_time;                       // RFC 3339 text, not parsed here
  std::optional<std::uint64_t> upload_epoch_ms;  // written when present, 0 included
  std::optional<std::string> requires_python;
  Yanked yanked;
  std::optional<std::string> origin;       // "private" or "mirror"
  std::uint64_t yank_epoch = 0;            // written when not 0
  std::uint64_t upload_time_revision = 0;  // written when not 0
  bool snapshot = false;                   // written only when true
  std::optional<StoreChecksum> store_checksum;
  bool operator==(const Sidecar&) const = default;
};

// The compact document, members in the fixed order, absent and default members left out.
std::string encode_sidecar(const Sidecar& sidecar);
// The same bytes as encode_sidecar; replication's comparison calls this one.
std::string serialize_sidecar(const Sidecar& sidecar);

// A sidecar the worker or the audit made from the stored bytes and nobody changed since.
// Every upload writes its own mark into its sidecar (a private one its upload moment, a
// mirror copy "snapshot"), so no client was ever told that this file's upload worked.
bool is_untouched_backfill(const Sidecar& s);

// Refusals are the JSON reader's, with "struct Sidecar" and "struct StoreChecksum"
// as the expected records.
[[nodiscard]] Result<Sidecar> parse_sidecar(std::string_view body);
// The "store-checksum" value inside a sidecar being decoded: none for null.
[[nodiscard]] Result<std::optional<StoreChecksum>> parse_store_checksum(platform::json::Value v);

// 0: both present, same algo, values equal ignoring ASCII case; 1: not comparable
// (either absent or the algos differ); 2: same algo, different values.
int compare_store_checksums(const std::optional<StoreChecksum>& a, const std::optional<StoreChecksum>& b);

// Whether `text` is a SHA-256 digest as this system stores it: 64 lower-case hex digits.
bool is_sha256_hex(std::string_view text);

}  // namespace marlith
