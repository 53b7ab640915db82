// digests.hpp: the one text form of digests (lower-case hexadecimal), the check that a
// SHA-256 text from outside has that form before it is kept, and the per-file entry of
// every project index view with its two builders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto.hpp"
#include "platform/error.hpp"
#include "model/sidecar.hpp"
#include "model/upstream_page.hpp"
#include "model/yanked.hpp"

namespace marlith {

using platform::crypto::hex_lower;

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// A SHA-256 text from outside (an upload form, an upstream page, a source listing):
// ASCII capitals lowered, then exactly 64 hexadecimal digits required. Refusals:
// "empty SHA-256 digest" and "malformed SHA-256 digest '{}': expected 64 hexadecimal digits".
[[nodiscard]] Result<std::string> parse_sha256_hex(std::string_view text);

struct IndexFileEntry {
  std::string filename;
  std::string sha256;  // lower-case, 64 digits
  std::optional<std::string> upload_time;
  std::optional<std::string> version;  // absent: readers take it from the file name
  Yanked yanked;
  std::optional<std::string> requires_python;
  std::optional<std::string> core_metadata_digest;  // lower case
  std::uint64_t size = 0;
  bool has_core_metadata = false;  // may be set without a digest for an upstream file
  bool has_provenance = false;
  bool operator==(const IndexFileEntry&) const = default;
};

// A stored file's entry. `core_metadata_digest` is the sha256_hex of its stored core
// metadata when one was read; it also sets has_core_metadata.
IndexFileEntry file_entry_from_sidecar(std::string_view filename, Sidecar&& sidecar,
                                       std::optional<std::string> core_metadata_digest, bool has_provenance);

// An upstream file's entry. Its SHA-256 must be present and well formed (it is what the
// proxy verifies the download against): refused otherwise, beneath
// "upstream file '{}' has no usable SHA-256 digest". A malformed core-metadata digest is
// not carried: the entry then offers no core metadata.
[[nodiscard]] Result<IndexFileEntry> file_entry_from_simple_file(const SimpleFile& file);

// The "sha256" member of the record's hashes, exactly as written; none without one.
std::optional<std::string_view> simple_file_sha256(const SimpleFile& file);
// The "sha256" text that "core-metadata", else "dist-info-metadata", announces as an
// object member, as written; none for true, false or no announcement.
std::optional<std::string_view> core_metadata_sha256(const SimpleFile& file);

}  // namespace marlith
