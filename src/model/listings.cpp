// listings.cpp: row decoders over the JSON reader's records.
#include "model/listings.hpp"

#include <fmt/format.h>

namespace marlith {

namespace json = platform::json;

namespace {

using json::read_rows;

// One key of a record, decoded into `out`, for the enclosing documents.
template <typename T, typename Decode>
Result<T> read_document(std::string_view body, std::string_view record, std::string_view key, Decode&& decode,
                        const json::Limits& limits = {}) {
  auto doc = json::parse(body, limits);
  if (!doc) return fail(std::move(doc.error()));
  T out;
  // Adapts decode, whose Result carries a value, to the Result<void> a field callback returns. The
  // value leaves through the captured `out`, which is assigned only when decode succeeds.
  auto field = [&](json::Value v) -> Result<void> {
    auto r = decode(v);
    if (!r) return fail(std::move(r.error()));
    out = std::move(*r);
    return {};
  };
  // The key is registered as required, so a default-built `out` does not stand in for a key that
  // is absent.
  if (auto r = json::Record(record).required(key, field).decode(doc->root()); !r) return fail(std::move(r.error()));
  return out;
}

Error error_at(std::string_view message, json::Position p) {
  return Error(fmt::format("{} at line {} column {}", message, p.line, p.column), ErrorKind::InvalidInput);
}

}  // namespace

// Takes the whole array and returns every row, although the name speaks of one entry;
// parse_global_index hands it to read_document as the decoder for "projects".
Result<std::vector<Project>> parse_project_entry(json::Value v) {
  return read_rows<Project>(
      v, [](json::Value e, Project& p) { return json::Record("Project").required("name", p.name).decode(e); });
}

Result<std::vector<File>> parse_file_entry(json::Value v) {
  return read_rows<File>(
      v, [](json::Value e, File& f) { return json::Record("File").required("filename", f.filename).decode(e); });
}

Result<std::optional<PackageMetadata>> parse_package_metadata(json::Value v) {
  // Null is a success holding an empty optional, so a caller can tell "no metadata" from a failed
  // decode.
  if (v.is_null()) return std::optional<PackageMetadata>();
  PackageMetadata m;
  // An array carries no keys and so no second spelling to fold, which lets the general record
  // decoder take it. Only the object form needs the loop below.
  if (v.is_array()) {
    auto r = json::Record("PackageMetadata")
                 .optional("hash_sha256", m.hash_sha256)
                 .optional("requires_python", m.requires_python)
                 .optional("uploader", m.uploader)
                 .decode(v);
    if (!r) return fail(std::move(r.error()));
    return std::optional<PackageMetadata>(std::move(m));
  }
  // Null and arrays are dealt with above, so a string, number or boolean stops here, before
  // members() is walked.
  if (!v.is_object()) return fail(json::invalid_type(v, "struct PackageMetadata"));
  // Two spellings fill one field, so a repeat is told by the field, not by the key.
  bool seen[3] = {false, false, false};
  for (json::Member member : v.members()) {
    std::string_view k = member.key();
    // The index ties together `seen`, `kNames` and the choice of target, so a new field must be
    // added to all of them. "hash-sha256" gives 0: it is stored in m.hash_sha256 and reported as
    // hash_sha256.
    int field = k == "hash_sha256" || k == "hash-sha256"           ? 0
                : k == "requires_python" || k == "requires-python" ? 1
                : k == "uploader"                                  ? 2
                                                                   : -1;
    // Unknown keys are passed over before their value is read, so they may repeat and hold any
    // type.
    if (field < 0) continue;
    static constexpr std::string_view kNames[] = {"hash_sha256", "requires_python", "uploader"};
    // With "hash_sha256" followed by "hash-sha256", the first sets seen[0] and the second is
    // refused at its own key's position.
    if (seen[field]) return fail(error_at(fmt::format("duplicate field `{}`", kNames[field]), member.key_position()));
    // The flag records that the key was met, so the duplicate check does not depend on what the
    // value decoded to.
    seen[field] = true;
    std::optional<std::string>& target = field == 0 ? m.hash_sha256 : field == 1 ? m.requires_python : m.uploader;
    if (auto r = json::read(member.value(), target); !r) return fail(std::move(r.error()));
  }
  return std::optional<PackageMetadata>(std::move(m));
}

Result<std::vector<PackageRecord>> parse_package_record(json::Value v) {
  return read_rows<PackageRecord>(v, [](json::Value e, PackageRecord& p) {
    return json::Record("PackageRecord")
        .required("name", p.name)
        .required("filename", p.filename)
        .optional("last_modified", p.last_modified)
        .optional("metadata",
                  [&p](json::Value m) -> Result<void> {
                    // A refusal inside the metadata is passed up as this field's failure, and
                    // p.metadata is left untouched.
                    auto r = parse_package_metadata(m);
                    if (!r) return fail(std::move(r.error()));
                    p.metadata = std::move(*r);
                    return {};
                  })
        .decode(e);
  });
}

Result<std::vector<Project>> parse_global_index(std::string_view body) {
  return read_document<std::vector<Project>>(body, "Global", "projects", parse_project_entry);
}

Result<std::vector<File>> parse_project_view_files(std::string_view body) {
  return read_document<std::vector<File>>(body, "Index", "files", parse_file_entry);
}

Result<std::vector<std::string>> parse_package_names(std::string_view body, const json::Limits& limits) {
  return read_document<std::vector<std::string>>(
      body, "PackageNames", "packages",
      [](json::Value v) -> Result<std::vector<std::string>> {
        std::vector<std::string> names;
        // The names are plain strings, not records, so the reader fills the vector directly and no
        // row decoder is needed.
        if (auto r = json::read(v, names); !r) return fail(std::move(r.error()));
        return names;
      },
      limits);
}

Result<std::vector<PackageRecord>> parse_package_records(std::string_view body, const json::Limits& limits) {
  return read_document<std::vector<PackageRecord>>(body, "PackageRecords", "packages", parse_package_record, limits);
}

}  // namespace marlith
