// render.cpp: the simple-API pages, each written piece by piece into one reserved buffer.
#include "simple/render.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "model/names.hpp"
#include "platform/html.hpp"
#include "platform/json.hpp"
#include "platform/json_escape.hpp"

namespace marlith {
namespace {

namespace html = platform::html;
namespace json = platform::json;

void append_number(std::string& out, std::uint64_t n) {
  // The largest 64-bit value has 20 digits, so 24 bytes hold any input and the error code of
  // to_chars needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

// The status word when the status shows on a page; active shows nothing.
std::optional<std::string_view> shown_status(const ProjectStatusDoc& status) {
  // Both project pages append the returned word without escaping, so a status name must hold no
  // character that is special in HTML or JSON.
  if (status.status == ProjectStatus::Active) return std::nullopt;
  return project_status_name(status.status);
}

// The head element is left open: each page adds its own tags and title, then closes it.
constexpr std::string_view kHtmlHead = R"(<html><head><meta name="pypi:repository-version" content="1.4">)";

// Room for the page up front, so the buffer rarely grows: per row the name is written
// twice in HTML and three times in JSON, beside the digests and fixed keys.
std::size_t project_page_estimate(std::string_view project, std::span<const FileRow> files, bool json) {
  // Example: project "demo" with one file name of 20 characters and no requires_python gives 256 +
  // 4 + 3 * 24 + 360 = 692 bytes for JSON and 256 + 4 + 2 * 24 + 256 = 564 for HTML. Escaping or a
  // long reason can exceed the estimate; that costs a reallocation, not correctness.
  std::size_t n = 256 + project.size();
  for (const auto& f : files) {
    n += (json ? 3 : 2) * (f.filename.size() + project.size()) + (json ? 360 : 256);
    if (f.requires_python) n += 2 * f.requires_python->size();
  }
  return n;
}

}  // namespace

std::string render_root_index_html(std::span<const std::string> projects) {
  // The JSON renderers spell the same version in their literals, so this one check stops the build
  // for them too when the constant moves on.
  static_assert(kRepositoryVersion == "1.4", "the page heads spell the version out");
  std::string out;
  out.reserve(64 * projects.size() + 128);
  out += kHtmlHead;
  out += "<title>Simple index</title></head><body>";
  for (const auto& n : projects) {
    out += R"(<a href="/simple/)";
    // The name goes through two escapers because it lands in two contexts, a quoted attribute here
    // and element text below.
    html::append_attribute(out, n);
    out += R"(/">)";
    html::append_text(out, n);
    out += "</a><br/>";
  }
  out += "</body></html>";
  return out;
}

std::string render_root_index_json(std::span<const std::string> projects) {
  std::string out;
  out.reserve(64 * projects.size() + 64);
  out += R"({"meta":{"api-version":"1.4"},"projects":[)";
  bool first = true;
  for (const auto& n : projects) {
    if (!first) out += ',';
    first = false;
    out += R"({"name":)";
    // An offset and not a pointer, since writing the name may move the buffer.
    std::size_t at = out.size();
    json::write_json_string(out, n);
    std::size_t quoted = out.size() - at;
    out += R"(,"url":"/simple/)";
    // The URL repeats the escaped name without its quotes. Appending from the buffer
    // itself would read memory a reallocation frees, so make room first.
    out.reserve(out.size() + quoted + 8);
    // Skips the opening quote and leaves out the closing one. For "demo" the quoted form is 6
    // bytes, so 4 are copied, starting one past `at`. The address is taken after the reserve, when
    // the buffer no longer moves.
    out.append(out.data() + at + 1, quoted - 2);
    out += R"(/"})";
  }
  out += "]}";
  return out;
}

std::string render_project_html(std::string_view project, std::span<const FileRow> files,
                                const ProjectStatusDoc& status) {
  std::string out;
  out.reserve(project_page_estimate(project, files, false));
  out += kHtmlHead;
  if (auto word = shown_status(status)) {
    out += R"(<meta name="pypi:project-status" content=")";
    out += *word;
    out += R"(">)";
    // The reason sits inside the status branch, so a reason on an active project is not shown.
    if (status.reason) {
      out += R"(<meta name="pypi:project-status-reason" content=")";
      html::append_attribute(out, *status.reason);
      out += R"(">)";
    }
  }
  out += "<title>Links for ";
  html::append_text(out, project);
  out += "</title></head><body>";
  for (const auto& f : files) {
    out += R"(<a href="/files/)";
    html::append_attribute(out, project);
    out += '/';
    html::append_attribute(out, f.filename);
    out += "#sha256=";
    html::append_attribute(out, f.sha256);
    out += '"';
    if (f.requires_python) {
      out += R"( data-requires-python=")";
      html::append_attribute(out, *f.requires_python);
      out += '"';
    }
    // The value is written under two attribute names: PEP 714 renamed data-dist-info-metadata to
    // data-core-metadata, and older installers still look for the former. With a digest of 64 hex
    // digits the value is 7 + 64 = 71 bytes; without a digest it is the word "true".
    if (f.has_core_metadata) {
      out += R"( data-core-metadata=")";
      std::size_t value_at = out.size();
      if (f.core_metadata_digest) {
        out += "sha256=";
        html::append_attribute(out, *f.core_metadata_digest);
      } else {
        out += "true";
      }
      std::size_t value_len = out.size() - value_at;
      out += R"(" data-dist-info-metadata=")";
      // Same value again, copied from the buffer: room first, so nothing moves under it.
      out.reserve(out.size() + value_len + 2);
      out.append(out.data() + value_at, value_len);
      out += '"';
    }
    if (f.has_provenance) {
      out += R"( data-provenance="/files/)";
      html::append_attribute(out, project);
      out += '/';
      html::append_attribute(out, f.filename);
      out += R"(.provenance")";
    }
    // Three cases: a reason is written as the value, a yank without a reason as an empty value,
    // and a file that is not yanked gets no attribute. Clients go by the attribute's presence, so
    // an empty one must not be dropped.
    if (const std::string* reason = f.yanked.reason_text()) {
      out += R"( data-yanked=")";
      html::append_attribute(out, *reason);
      out += '"';
    } else if (f.yanked.is_yanked()) {
      out += R"( data-yanked="")";
    }
    out += '>';
    html::append_text(out, f.filename);
    out += "</a><br/>";
  }
  out += "</body></html>";
  return out;
}

std::string render_project_json(std::string_view project, std::span<const FileRow> files,
                                const ProjectStatusDoc& status) {
  std::string out;
  out.reserve(project_page_estimate(project, files, true));
  out += R"({"meta":{"api-version":"1.4"},"name":)";
  json::write_json_string(out, project);
  if (auto word = shown_status(status)) {
    out += R"(,"project-status":{"status":")";
    out += *word;
    out += '"';
    if (status.reason) {
      out += R"(,"reason":)";
      json::write_json_string(out, *status.reason);
    }
    out += '}';
  }

  // Versions: given or derived from the file name, once each, in byte order.
  std::vector<std::string> derived;
  std::vector<std::string_view> versions;
  versions.reserve(files.size());
  for (const auto& f : files) {
    // A file with neither a given version nor one readable from its name adds nothing to this
    // list, but still gets its entry under "files".
    if (f.version) {
      versions.push_back(*f.version);
    } else if (auto v = version_from_filename(f.filename)) {
      derived.push_back(std::move(*v));
    }
  }
  // Views of the derived strings are taken once that vector has stopped growing. Taken earlier,
  // they could dangle: growth moves the strings, and a short string keeps its characters inside
  // the object that moves.
  for (const auto& v : derived) versions.push_back(v);
  // Sorting brings duplicates together, which unique() relies on. The order is not version order:
  // 1.9, 1.10 and 1.9 become "1.10", "1.9".
  std::sort(versions.begin(), versions.end());
  versions.erase(std::unique(versions.begin(), versions.end()), versions.end());
  out += R"(,"versions":[)";
  for (std::size_t i = 0; i < versions.size(); ++i) {
    if (i > 0) out += ',';
    json::write_json_string(out, versions[i]);
  }

  out += R"(],"files":[)";
  // The escaped project name recurs in every URL: escape it once.
  std::string url_prefix = "\"/files/";
  // For "demo" the prefix becomes "/files/demo/ with its opening quote and no closing one, so each
  // place that appends it must end the JSON string itself.
  json::append_json_escaped(url_prefix, project);
  url_prefix += '/';
  bool first = true;
  for (const auto& f : files) {
    if (!first) out += ',';
    first = false;
    out += R"({"filename":)";
    json::write_json_string(out, f.filename);
    out += R"(,"url":)";
    out += url_prefix;
    json::append_json_escaped(out, f.filename);
    out += R"(","hashes":{"sha256":)";
    json::write_json_string(out, f.sha256);
    out += R"(},"size":)";
    append_number(out, f.size);
    if (f.upload_time) {
      out += R"(,"upload-time":)";
      json::write_json_string(out, *f.upload_time);
    }
    // This key is written for every file, unlike the optional ones around it: the reason as a
    // string, else true or false.
    out += R"(,"yanked":)";
    if (const std::string* reason = f.yanked.reason_text()) {
      json::write_json_string(out, *reason);
    } else {
      out += f.yanked.is_yanked() ? "true" : "false";
    }
    if (f.requires_python) {
      out += R"(,"requires-python":)";
      json::write_json_string(out, *f.requires_python);
    }
    if (f.has_core_metadata) {
      // An object with the digest when it is known, else a bare true. Without core metadata the
      // key is left out instead of being written as false.
      out += R"(,"core-metadata":)";
      if (f.core_metadata_digest) {
        out += R"({"sha256":)";
        json::write_json_string(out, *f.core_metadata_digest);
        out += '}';
      } else {
        out += "true";
      }
    }
    if (f.has_provenance) {
      out += R"(,"provenance":)";
      out += url_prefix;
      json::append_json_escaped(out, f.filename);
      out += R"(.provenance")";
    }
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace marlith
