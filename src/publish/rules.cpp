// rules.cpp: file-name, project-name and clock rules of the publishing routes.
#include "publish/rules.hpp"

#include <fmt/format.h>

#include "model/layout.hpp"
#include "model/names.hpp"
#include "storage/error_class.hpp"

namespace marlith {

namespace {

bool is_url_unsafe(unsigned char c) {
  switch (c) {
    case ' ':
    case '"':
    case '\'':
    case '#':
    case '%':
    case '?':
    case '<':
    case '>': return true;
    default: return false;
  }
}

// C0 controls and DEL as bytes, C1 controls as their two-byte UTF-8 form (C2 80..C2 9F).
bool has_control(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < name.size()) {
      auto d = static_cast<unsigned char>(name[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<FilenameFault> upload_filename_fault(std::string_view name) {
  if (name.size() > kMaxUploadFilenameBytes) return FilenameFault::TooLong;
  if (name.find_first_of("/\\") != std::string_view::npos) return FilenameFault::Separator;
  if (has_control(name)) return FilenameFault::Control;
  for (char c : name)
    if (is_url_unsafe(static_cast<unsigned char>(c))) return FilenameFault::UrlUnsafe;
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x80) return FilenameFault::NonAscii;
  if (!is_artifact_filename(name)) return FilenameFault::NotArtifact;
  return std::nullopt;
}

bool is_valid_upload_filename(std::string_view name) { return !upload_filename_fault(name).has_value(); }

std::string_view upload_filename_message(FilenameFault fault) {
  switch (fault) {
    case FilenameFault::UrlUnsafe:
      return "Invalid filename: file names may not contain spaces, quotes, '#', '%', '?', '<' or '>'";
    case FilenameFault::NonAscii: return "Invalid filename: file names must be ASCII";
    default: return "Invalid filename";
  }
}

std::string upload_filename_refusal(std::string_view name, FilenameFault fault) {
  if (fault != FilenameFault::TooLong) return std::string(upload_filename_message(fault));
  std::string text = fmt::format("Invalid filename: the file name is {} bytes, over the limit of {} bytes", name.size(),
                                 kMaxUploadFilenameBytes);
  std::string_view project;
  if (name.ends_with(".whl")) {
    project = name.substr(0, name.find('-'));
  } else if (auto stem = sdist_stem(name)) {
    // Without a version that parses, where the project name ends is unknown.
    if (auto split = split_sdist_name_version(*stem)) project = split->first;
  }
  const std::size_t version = version_from_filename(name).value_or(std::string()).size();
  if (version > project.size() && version * 2 > name.size())
    text += fmt::format("; its version alone is {} bytes", version);
  else if (project.size() >= version && project.size() * 2 > name.size())
    text += fmt::format("; its project name alone is {} bytes", project.size());
  return text;
}

bool is_valid_project_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  if (name.front() == '-' || name.back() == '-') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

platform::UtcTime now_utc(const platform::Clock& clock) { return clock.now_utc(); }

std::string now_rfc3339(const platform::Clock& clock) {
  return platform::format_rfc3339(now_utc(clock), platform::Fraction::Micros).value_or(std::string());
}

std::uint64_t now_unix_ms(const platform::Clock& clock) { return now_utc(clock).unix_millis_or_zero(); }

unsigned write_failure_status(const Error& error, unsigned otherwise) {
  return storage::is_storage_full(error) ? 503 : otherwise;
}

}  // namespace marlith
