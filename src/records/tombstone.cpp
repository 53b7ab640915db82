// tombstone.cpp: tombstone body, its create-only write, and the fence in every spelling.
#include "records/tombstone.hpp"

#include <string>
#include <utility>

#include "model/layout.hpp"
#include "model/names.hpp"
#include "platform/json.hpp"

namespace marlith {

std::string tombstone_body(std::string_view file_name) {
  std::string out = "{";
  platform::json::write_json_string(out, "filename");
  out += ':';
  platform::json::write_json_string(out, file_name);
  out += '}';
  return out;
}

boost::asio::awaitable<Result<void>> write_tombstone(storage::Storage& storage, std::string_view artifact_key,
                                                     std::string_view file_name) {
  const std::string key = tombstone_key(artifact_key);
  std::string body = tombstone_body(file_name);
  // Losing the create-only race means another deletion fenced the name first: same outcome.
  auto written = co_await storage.put_if_absent(key, std::move(body), "application/json");
  if (!written) co_return fail(std::move(written.error()));
  co_return Result<void>{};
}

std::optional<std::string_view> fenced_spelling(std::string_view listed, std::string_view filename) {
  const ProjectFile f = classify_project_file(listed);
  if ((f.kind != FileKind::Tombstone && f.kind != FileKind::Frozen) || f.file.empty()) return std::nullopt;
  const std::string_view fenced = f.file;
  if (fenced != filename && filename_match_key(fenced) != filename_match_key(filename)) return std::nullopt;
  return fenced;
}

}  // namespace marlith
