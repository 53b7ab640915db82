// upstream_page.cpp: strict about the keys it reads, lenient about the project status.
#include "model/upstream_page.hpp"

namespace marlith {

namespace json = platform::json;

namespace {

Result<void> read_simple_file(json::Value v, SimpleFile& f) {
  return json::Record("SimpleFile")
      .required("filename", f.filename)
      .required("url", f.url)
      .optional("hashes", f.hashes)
      .optional("size", f.size)
      .optional("upload-time", f.upload_time)
      .optional("requires-python", f.requires_python)
      .optional("yanked", [&f](json::Value y) { return read_yanked(y, f.yanked); })
      .optional("core-metadata", f.core_metadata)
      .optional("dist-info-metadata", f.dist_info_metadata)
      .optional("provenance", f.provenance)
      .decode(v);
}

}  // namespace

Result<ProjectIndex> parse_raw_index(std::string_view body) {
  // A page may be as large as its readers allow (64 MiB), well past the reader's default.
  json::Limits limits;
  limits.max_bytes = 67'108'864;
  limits.max_values = 8 * 1024 * 1024;
  auto doc = json::parse(body, limits);
  if (!doc) return fail(std::move(doc.error()));
  ProjectIndex out;
  std::optional<json::Document> status;
  auto files = [&out](json::Value v) -> Result<void> {
    if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
    out.files.clear();
    out.files.reserve(v.size());
    for (json::Value e : v.elements()) {
      SimpleFile f;
      if (auto r = read_simple_file(e, f); !r) return r;
      out.files.push_back(std::move(f));
    }
    return {};
  };
  auto r = json::Record("RawIndex").optional("files", files).optional("project-status", status).decode(doc->root());
  if (!r) return fail(std::move(r.error()));
  if (status) {
    // Read as an in-memory value: its own repeated keys keep the later member.
    auto parsed = parse_project_status_doc(status->root(), DuplicateMembers::KeepLast);
    if (parsed) out.status = std::move(*parsed);
    else out.status_unreadable = true;
  }
  return out;
}

}  // namespace marlith
