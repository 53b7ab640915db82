// digests.cpp: digest text forms and index file entries.
#include "model/digests.hpp"

#include "platform/unicode.hpp"

namespace marlith {

namespace json = platform::json;

namespace {

// The "sha256" member of an announcement that is an object, when it is a text.
std::optional<std::string_view> announced_sha256(const std::optional<json::Document>& announcement) {
  // An absent announcement and a bare true or false all end as no digest; only an object can carry
  // one.
  if (!announcement) return std::nullopt;
  json::Value v = announcement->root();
  if (!v.is_object()) return std::nullopt;
  auto member = v.find("sha256");
  if (!member || !member->is_string()) return std::nullopt;
  // The digest is handed out as a view, so the announcement must outlive its use.
  return member->as_string();
}

// Only a literal false counts: an absent announcement, true and an object all give false here.
bool is_false(const std::optional<json::Document>& announcement) {
  return announcement && announcement->root().is_bool() && !announcement->root().as_bool();
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return hex_lower(platform::crypto::sha256(bytes)); }

// Returns the digest in lowercase, the same form sha256_hex produces, so the two can be compared
// as plain strings.
Result<std::string> parse_sha256_hex(std::string_view text) {
  if (text.empty()) return fail(ErrorKind::InvalidInput, "empty SHA-256 digest");
  std::string out(text);
  bool ok = out.size() == 64;
  // Uppercase digits are folded before the test, so "AB" passes as "ab". A wrong length or a
  // single bad character fails the whole text, and the message quotes it as it was given.
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) ok = false;
  }
  if (!ok) return fail(ErrorKind::InvalidInput, "malformed SHA-256 digest '{}': expected 64 hexadecimal digits", text);
  return out;
}

// Consumes the sidecar: its strings are moved out, so the caller must not read them afterwards.
IndexFileEntry file_entry_from_sidecar(std::string_view filename, Sidecar&& sidecar,
                                       std::optional<std::string> core_metadata_digest, bool has_provenance) {
  IndexFileEntry e;
  e.filename = std::string(filename);
  e.sha256 = std::move(sidecar.sha256);
  // A blank upload time or an empty version leaves the entry's field at its default.
  if (!platform::is_blank(sidecar.upload_time)) e.upload_time = std::move(sidecar.upload_time);
  if (!sidecar.version.empty()) e.version = std::move(sidecar.version);
  e.yanked = std::move(sidecar.yanked);
  e.requires_python = std::move(sidecar.requires_python);
  // Here metadata is offered exactly when a digest is given, unlike in
  // file_entry_from_simple_file, where it may be offered without one.
  e.has_core_metadata = core_metadata_digest.has_value();
  e.core_metadata_digest = std::move(core_metadata_digest);
  e.size = sidecar.size;
  e.has_provenance = has_provenance;
  return e;
}

std::optional<std::string_view> simple_file_sha256(const SimpleFile& file) {
  auto it = file.hashes.find("sha256");
  if (it == file.hashes.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::optional<std::string_view> core_metadata_sha256(const SimpleFile& file) {
  // An announcement without a digest, such as true, does not end the search: the digest may still
  // come from dist_info_metadata.
  if (auto d = announced_sha256(file.core_metadata)) return d;
  return announced_sha256(file.dist_info_metadata);
}

Result<IndexFileEntry> file_entry_from_simple_file(const SimpleFile& file) {
  IndexFileEntry e;
  e.filename = file.filename;
  // A missing hash becomes an empty text, which parse_sha256_hex refuses, so a file without a
  // digest gets no entry.
  auto sha = parse_sha256_hex(simple_file_sha256(file).value_or(""));
  if (!sha)
    return fail(std::move(sha.error()).contextf("upstream file '{}' has no usable SHA-256 digest", file.filename));
  e.sha256 = std::move(*sha);
  e.upload_time = file.upload_time;
  e.yanked = file.yanked;
  e.requires_python = file.requires_python;

  std::optional<std::string_view> digest;
  // When core_metadata is false or absent, dist_info_metadata decides alone.
  if (file.core_metadata && !is_false(file.core_metadata)) {
    e.has_core_metadata = true;
    digest = core_metadata_sha256(file);
  } else if (file.dist_info_metadata) {
    // A bare true offers metadata with no digest, and the check below is then skipped.
    e.has_core_metadata = !is_false(file.dist_info_metadata);
    digest = announced_sha256(file.dist_info_metadata);
  }
  if (digest) {
    auto checked = parse_sha256_hex(*digest);
    if (checked) {
      e.core_metadata_digest = std::move(*checked);
    } else {
      // A digest that cannot be checked against is worse than none: offer no metadata.
      e.has_core_metadata = false;
    }
  }
  // An unknown size is stored as 0.
  e.size = file.size.value_or(0);
  e.has_provenance = file.provenance.has_value();
  return e;
}

}  // namespace marlith
