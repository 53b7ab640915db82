// pages.cpp: page rendering and the page routes.
#include "pages/pages.hpp"
#include "pages/page_cache.hpp"

#include <cmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "advisories/advisory_lookups.hpp"
#include "advisories/floor.hpp"
#include "counters/stats_cache.hpp"
#include "model/control_docs.hpp"
#include "app/artifact_headers.hpp"
#include "app/read_answers.hpp"
#include "app/responses.hpp"
#include "worker/view_state.hpp"
#include "model/coremeta.hpp"
#include "model/digests.hpp"
#include "model/layout.hpp"
#include "model/names.hpp"
#include "platform/html.hpp"
#include "platform/http_server/shared_body.hpp"
#include "platform/json.hpp"
#include "platform/pep440.hpp"
#include "platform/run_all.hpp"
#include "platform/runtime.hpp"
#include "platform/version.hpp"
#include "records/origin_store.hpp"
#include "provenance/attestation.hpp"
#include "proxy/listing.hpp"
#include "proxy/proxy.hpp"
#include "simple/simple_api.hpp"
#include "proxy/state.hpp"
#include "worker/global_index.hpp"

namespace marlith::pages {

namespace asio = boost::asio;
namespace json = platform::json;

namespace {

// Limits the links printed on the projects page; the count of matches below them is not cut.
constexpr std::size_t kMaxListed = 500;
// 32 MiB, or 33,554,432 bytes, counting pages, their filled copies and the fixed overhead per
// entry.
constexpr std::uint64_t kPageCacheBudget = 32ull << 20;

// One file as the project's stored JSON describes it. Members that are missing or of the wrong
// type leave their defaults, so an empty checksum or a size of 0 can mean "not stated".
struct FileRow {
  std::string filename;
  std::string version;
  std::uint64_t size = 0;
  std::string sha256;
  std::string upload_time;
  bool yanked = false;
  std::string yanked_reason;
  bool has_provenance = false;
  // Filled later by verify_shown_provenance, and only for rows the page shows; has_provenance
  // merely records that the JSON names a provenance document.
  std::optional<provenance::ProvenanceView> provenance;
};

// Wraps a finished body in the common page. The title is escaped here but the body is inserted as
// it is, so callers must escape stored text first.
std::string frame(const SiteInfo& site, std::string_view title, std::string_view body) {
  std::string out;
  out.reserve(body.size() + 1024);
  out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  fmt::format_to(std::back_inserter(out), "<title>{} · marlith</title>", escape_html(title));
  out +=
      "<style>body{font-family:sans-serif;max-width:60em;margin:auto;padding:1em;color:#222}"
      "table{border-collapse:collapse;width:100%}td,th{border-bottom:1px solid #ddd;padding:.3em;text-align:left;"
      "vertical-align:top}code{font-size:.9em;word-break:break-all}nav a{margin-right:1em}.y{color:#a00}</style>";
  out +=
      "</head><body><nav><a href=\"/\">marlith</a><a href=\"/projects/\">Projects</a>"
      "<a href=\"/downloads/\">Downloads</a></nav>\n";
  out += body;
  // Writes the placeholder, not site.base_url, so the same framed page can be cached and filled
  // for different hosts.
  fmt::format_to(std::back_inserter(out), "\n<footer><p>marlith {} · index at <code>{}/simple/</code></p></footer>",
                 escape_html(site.version), kBaseUrlPlaceholder);
  out += "</body></html>\n";
  return out;
}

// Escapes byte by byte everything outside letters, digits and "-._~", so a value stays within one
// path segment: "1.0+local" becomes "1.0%2Blocal" and a slash becomes "%2F".
std::string url_segment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else fmt::format_to(std::back_inserter(out), "%{:02X}", c);
  }
  return out;
}

bool allowed_link(const char* url) {
  if (!url || !*url) return true;
  std::string_view u(url);
  auto lower_starts = [&](std::string_view p) {
    if (u.size() < p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(u[i])) != p[i]) return false;
    return true;
  };
  return lower_starts("http://") || lower_starts("https://") || lower_starts("mailto:");
}

// A status other than active, as the project's view states it.
struct ShownStatus {
  std::string word;
  std::optional<std::string> reason;
};

// Gives nothing for a missing, malformed or active status. Other words are passed on unchecked
// against the known names, so the page escapes them.
std::optional<ShownStatus> status_of_view(const json::Value& root) {
  auto st = root.find("project-status");
  if (!st || !st->is_object()) return std::nullopt;
  auto word = st->find("status");
  if (!word || !word->is_string() || word->as_string() == "active") return std::nullopt;
  ShownStatus out{std::string(word->as_string()), std::nullopt};
  // An empty reason counts as none, so the note ends in a period instead of a colon with nothing
  // after it.
  if (auto r = st->find("reason"); r && r->is_string() && !r->as_string().empty())
    out.reason = std::string(r->as_string());
  return out;
}

// "This project is quarantined: <reason>." as a paragraph, and what that means for its files.
std::string status_note(const ShownStatus& status) {
  std::string out = fmt::format("<p class=\"y\" id=\"project-status\">This project is {}", escape_html(status.word));
  if (status.reason) out += ": " + escape_html(*status.reason);
  else out += ".";
  if (status.word == "quarantined") out += " (its files are not listed)";
  out += "</p>";
  return out;
}

std::vector<FileRow> rows_of_view(std::string_view body, std::optional<ShownStatus>& status);

asio::awaitable<std::vector<FileRow>> read_files(storage::Storage& storage, const ValidatedProjectName& name,
                                                 bool& found, std::optional<Error>& error,
                                                 std::optional<ShownStatus>& status) {
  std::vector<FileRow> rows;
  auto body = co_await storage.get(project_json_key(name));
  if (!body) {
    if (!body.error().is(ErrorKind::NotFound)) error = body.error();
    found = false;
    co_return rows;
  }
  found = true;
  co_return rows_of_view(*body, status);
}

// The rows and status of a project's PEP 691 view; none from a view that does not parse.
std::vector<FileRow> rows_of_view(std::string_view body, std::optional<ShownStatus>& status) {
  std::vector<FileRow> rows;
  auto doc = json::parse(body);
  if (!doc) return rows;
  status = status_of_view(doc->root());
  auto files = doc->root().find("files");
  if (!files || !files->is_array()) return rows;
  for (auto f : files->elements()) {
    if (!f.is_object()) continue;
    FileRow row;
    if (auto v = f.find("filename"); v && v->is_string()) row.filename = std::string(v->as_string());
    if (row.filename.empty()) continue;
    row.version = version_from_filename(row.filename).value_or("unknown");
    if (auto v = f.find("size"); v && v->kind() == json::Kind::Uint64) row.size = v->as_uint64();
    if (auto h = f.find("hashes"); h && h->is_object())
      if (auto s = h->find("sha256"); s && s->is_string()) row.sha256 = std::string(s->as_string());
    if (auto v = f.find("upload-time"); v && v->is_string()) row.upload_time = std::string(v->as_string());
    if (auto v = f.find("provenance"); v && v->is_string()) row.has_provenance = true;
    if (auto v = f.find("yanked")) {
      if (v->is_string()) {
        row.yanked = true;
        row.yanked_reason = std::string(v->as_string());
      } else if (v->is_bool()) {
        row.yanked = v->as_bool();
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Versions newest first; unparsable ones after, by text.
std::vector<std::string> versions_newest_first(const std::vector<FileRow>& rows) {
  // Versions are told apart by their text, so "1.0" and "1.0.0" are listed separately even though
  // they compare equal when sorted.
  std::vector<std::string> vs;
  for (const auto& r : rows)
    if (std::find(vs.begin(), vs.end(), r.version) == vs.end()) vs.push_back(r.version);
  std::sort(vs.begin(), vs.end(), [](const std::string& a, const std::string& b) {
    auto pa = platform::pep440::Version::try_parse(a), pb = platform::pep440::Version::try_parse(b);
    // Arguments are swapped to put the newest first: 1.10 comes before 1.9, which text order would
    // reverse.
    if (pa && pb) return *pb < *pa;
    // Exactly one side parsed if either of these two tests holds; the parsed one goes first. When
    // neither parsed, descending text order decides.
    if (pa != std::nullopt) return true;
    if (pb != std::nullopt) return false;
    return a > b;
  });
  return vs;
}

// True when the version has files and every one of them is yanked.
bool wholly_yanked(const std::vector<FileRow>& rows, std::string_view version) {
  // Without this flag a version that has no rows would count as wholly yanked.
  bool any = false;
  for (const auto& r : rows) {
    if (r.version != version) continue;
    if (!r.yanked) return false;
    any = true;
  }
  return any;
}

bool is_prerelease(std::string_view version) {
  auto parsed = platform::pep440::Version::try_parse(version);
  return parsed && parsed->is_prerelease();
}

// The version `pip install <name>` picks: the newest final release with a file not
// yanked; a pre-release only when no final release has one; the newest of all when
// every file is yanked.
std::string current_version(const std::vector<FileRow>& rows, const std::vector<std::string>& newest_first) {
  for (bool pre : {false, true})
    for (const auto& v : newest_first)
      if (is_prerelease(v) == pre && !wholly_yanked(rows, v)) return v;
  return newest_first.front();
}

// The versions an advisory's scope names, as a reader would write them.
std::string scope_text(const advisories::VersionScope& scope) {
  if (std::holds_alternative<advisories::ScopeAll>(scope)) return "all versions";
  std::string out;
  if (const auto* listed = std::get_if<advisories::ScopeVersions>(&scope)) {
    for (const auto& v : listed->versions) out += (out.empty() ? "" : ", ") + escape_html(v);
    return out;
  }
  for (const auto& r : std::get<advisories::ScopeRanges>(scope).ranges) {
    out += out.empty() ? "" : "; ";
    out += "&gt;= " + escape_html(r.introduced.to_string());
    if (r.fixed) out += ", &lt; " + escape_html(r.fixed->to_string());
  }
  return out;
}

// The records of the installed snapshot that affect the version shown; nothing when none does.
std::string advisory_panel(const advisories::AdvisoryState* state, std::string_view project, std::string_view version) {
  if (!state || !state->snapshot) return {};
  auto affecting = advisories::advisories_affecting(*state->snapshot, project, version);
  if (affecting.empty()) return {};
  std::string out = fmt::format(
      "<h2 id=\"advisories\">Advisories</h2><p class=\"y\">{} known advisor{} affect{} {} {}.</p>"
      "<table class=\"advisories\"><tr><th>Advisory</th><th>Summary</th><th>Severity</th><th>Affected</th>"
      "<th>Fixed in</th></tr>",
      affecting.size(), affecting.size() == 1 ? "y" : "ies", affecting.size() == 1 ? "s" : "", escape_html(project),
      escape_html(version));
  for (const auto* a : affecting) {
    std::string fixed;
    for (const auto& f : a->fixed) fixed += (fixed.empty() ? "" : ", ") + escape_html(f);
    fmt::format_to(std::back_inserter(out),
                   "<tr><td><code>{}</code></td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>", escape_html(a->id),
                   escape_html(a->summary), escape_html(a->severity), scope_text(a->scope), fixed);
  }
  out += "</table>";
  return out;
}

// The proven signer, or else the publisher as the document states it.
std::string provenance_cell(const std::optional<provenance::ProvenanceView>& view) {
  if (!view) return {};
  std::string out;
  // With a proven signer the cell ends here; the publisher details that the document merely states
  // are not mixed in with verified ones.
  if (view->signer) {
    const auto& s = *view->signer;
    fmt::format_to(std::back_inserter(out), "<span class=\"signer\">Signed by <code>{}</code>, issuer <code>{}</code>",
                   escape_html(s.subject), escape_html(s.issuer));
    if (s.source_repository)
      fmt::format_to(std::back_inserter(out), ", source <code>{}</code>", escape_html(*s.source_repository));
    out += " (verified)</span>";
    return out;
  }
  fmt::format_to(std::back_inserter(out), "Publisher {}", escape_html(view->kind));
  // Points at the optionals to avoid copying them; those that are empty are skipped below, so the
  // text has no blank fields.
  const std::pair<const char*, const std::optional<std::string>*> fields[] = {
      {"repository", &view->repository}, {"workflow", &view->workflow}, {"environment", &view->environment}};
  for (const auto& [label, value] : fields)
    if (*value) fmt::format_to(std::back_inserter(out), ", {} <code>{}</code>", label, escape_html(**value));
  out += " (as stated, not verified)";
  if (view->names_file_digest) out += "; the attestation names this file's checksum";
  return out;
}

// Lists every row when the version is empty, else that version's rows only. The project name is
// used for the download links.
std::string files_table(const std::vector<FileRow>& rows, std::string_view version, std::string_view project) {
  std::string out =
      "<table><tr><th>File</th><th>Size</th><th>SHA-256</th><th>Uploaded</th><th>Yanked</th><th>Provenance</th></tr>";
  for (const auto& r : rows) {
    if (!version.empty() && r.version != version) continue;
    // The filename appears twice with different escaping: percent-encoded in the link and
    // HTML-escaped as its text. The provenance cell is already HTML and goes in unchanged.
    fmt::format_to(
        std::back_inserter(out),
        "<tr><td><a href=\"/files/{}/{}\">{}</a></td><td>{}</td><td><code>{}</code></td><td>{}</td><td{}>{}</td>"
        "<td>{}</td></tr>",
        url_segment(project), url_segment(r.filename), escape_html(r.filename), r.size, escape_html(r.sha256),
        escape_html(r.upload_time), r.yanked ? " class=\"y\"" : "",
        r.yanked ? (r.yanked_reason.empty() ? std::string("yes") : "yes: " + escape_html(r.yanked_reason))
                 : std::string(),
        provenance_cell(r.provenance));
  }
  out += "</table>";
  return out;
}

// What verification said of a document and a file digest. The answer depends on
// those alone, while the checks cost milliseconds, and pages are re-rendered every
// cache lifetime. Bounded: emptied when full.
class ProvenanceMemo {
 public:
  // The outer optional says whether the answer is remembered, the inner one is the answer. A
  // remembered "no view" is thus a hit and is not verified again.
  std::optional<std::optional<provenance::ProvenanceView>> find(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = views_.find(key);
    if (it == views_.end()) return std::nullopt;
    // Returns a copy made under the lock, so a clear by another request cannot invalidate what the
    // caller holds.
    return it->second;
  }
  void remember(std::string key, std::optional<provenance::ProvenanceView> view) {
    std::lock_guard lock(mutex_);
    // Dropping everything at 4096 entries costs repeated verification but no correctness, as each
    // answer can be computed again from its inputs.
    if (views_.size() >= kMax) views_.clear();
    views_.insert_or_assign(std::move(key), std::move(view));
  }

 private:
  static constexpr std::size_t kMax = 4096;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::optional<provenance::ProvenanceView>> views_;
};

ProvenanceMemo& provenance_memo() {
  // One memo for the whole process, shared by all renders; C++ makes the first initialization
  // thread-safe.
  static ProvenanceMemo memo;
  return memo;
}

// Reads and verifies the provenance companion of one file; none when it has none.
asio::awaitable<std::optional<provenance::ProvenanceView>> file_provenance(storage::StorageHandle storage,
                                                                           std::string key, std::string sha256) {
  // A failed read is treated like a missing document: the cell stays empty and the page is still
  // rendered. Nothing is remembered, so the next render tries again.
  auto document = co_await storage->get(provenance_key(key));
  if (!document) co_return std::nullopt;
  // Made from both digests before the document and checksum are moved away below. A replaced
  // document has another digest and so gets a fresh verification.
  std::string memo_key = sha256 + "\n" + sha256_hex(*document);
  if (auto known = provenance_memo().find(memo_key)) co_return std::move(*known);
  auto view = co_await provenance::verify_provenance(std::move(*document), std::move(sha256));
  provenance_memo().remember(std::move(memo_key), view);
  co_return view;
}

// Fills the provenance of the rows shown (every row, or one version's).
asio::awaitable<void> verify_shown_provenance(storage::StorageHandle storage, const ValidatedProjectName& name,
                                              std::vector<FileRow>& rows, std::string_view version) {
  // Pointers into rows, so the vector must not grow or be reordered until the results are
  // assigned.
  std::vector<FileRow*> targets;
  for (auto& r : rows)
    if (r.has_provenance && (version.empty() || r.version == version)) targets.push_back(&r);
  // A few at a time: a project with many files must not hold all their documents at once.
  constexpr std::size_t kAtOnce = 8;
  // Twenty files run as 0 to 7, 8 to 15 and 16 to 19; a batch starts once the one before has
  // finished.
  for (std::size_t from = 0; from < targets.size(); from += kAtOnce) {
    // Each task takes its storage handle, key and checksum by value, so it does not depend on
    // temporaries from the loop below.
    std::vector<asio::awaitable<std::optional<provenance::ProvenanceView>>> tasks;
    const std::size_t to = std::min(targets.size(), from + kAtOnce);
    for (std::size_t i = from; i < to; ++i)
      tasks.push_back(file_provenance(storage, artifact_key(name, targets[i]->filename), targets[i]->sha256));
    auto views = co_await platform::run_all(std::move(tasks));
    // Relies on the results being in the order of the tasks: with from at 8, target 10 receives
    // views[2].
    for (std::size_t i = from; i < to; ++i) targets[i]->provenance = std::move(views[i - from]);
  }
}

http::Response page_answer(const PageServices& state, const http::Request& request, std::string_view title,
                           std::string body) {
  return html_page(frame(site_info(state, request.headers()), title, body), request.headers(), state);
}

// A miss keeps its 404 and its log event, but a browser gets a page to go on from.
http::Response missing_page(const PageServices& state, const http::Request& request, std::string_view reason,
                            std::string_view heading, std::string_view detail, std::string_view name = {}) {
  // Only the status of this answer is carried over to the page; its own body and headers are
  // dropped. The heading and detail are plain text and are escaped below.
  const http::Response miss = not_found_response(reason, {.name = name});
  std::string body = fmt::format(
      "<h1>{}</h1><p>{}</p><form action=\"/projects/\" method=\"get\"><input name=\"q\" "
      "placeholder=\"Search projects\"><button>Search</button></form>",
      escape_html(heading), escape_html(detail));
  http::Response page = page_answer(state, request, heading, std::move(body));
  page.status = miss.status;
  return page;
}

asio::awaitable<http::Response> handle_home_page(std::shared_ptr<const PageServices> state, http::Request& request) {
  if (!state->gates->may_read(request.headers())) co_return unauthorized_response();
  auto site = site_info(*state, request.headers());
  std::string body = "<h1>marlith</h1><p>A Python package index.</p>";
  fmt::format_to(std::back_inserter(body),
                 "<p>Install with <code>pip install --index-url {}/simple/ NAME</code></p>"
                 "<form action=\"/projects/\" method=\"get\"><input name=\"q\" placeholder=\"Search projects\">"
                 "<button>Search</button></form>",
                 kBaseUrlPlaceholder);
  co_return html_page(frame(site, "Home", body), request.headers(), *state);
}

// Returns the decoded value of the first parameter with this name. An absent parameter and one
// without a value both give an empty string, and names are compared without decoding.
std::string query_param(const http::Request& request, std::string_view name) {
  auto q = request.query();
  if (!q) return {};
  std::string_view rest = *q;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    // Advanced before the name test, so that continue moves on to the next pair and the loop ends
    // after the last one.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    std::string_view raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string out;
    // "a+b" becomes "a b" and "%2B" becomes "+". An escape that is cut short or has non-hex digits
    // keeps its percent sign and is copied as written.
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') out += ' ';
      else if (raw[i] == '%' && i + 2 < raw.size()) {
        int v = 0;
        auto hex = raw.substr(i + 1, 2);
        if (hex.size() == 2 && std::isxdigit(static_cast<unsigned char>(hex[0])) &&
            std::isxdigit(static_cast<unsigned char>(hex[1]))) {
          // Both characters were checked to be hex digits, so stoi cannot throw here.
          v = std::stoi(std::string(hex), nullptr, 16);
          out += static_cast<char>(v);
          // Skips the two digits; the loop's own increment steps past the percent sign.
          i += 2;
        } else {
          out += '%';
        }
      } else {
        out += raw[i];
      }
    }
    return out;
  }
  return {};
}

asio::awaitable<http::Response> handle_projects_page(std::shared_ptr<const PageServices> state,
                                                     http::Request& request) {
  if (!state->gates->may_read(request.headers())) co_return unauthorized_response();
  // Held for the whole request, so the names are read from the same selection whose generation the
  // finished page is remembered under.
  auto selection = state->buckets->read_selection();
  // Names are matched against the normalized text, while the search box is filled again with what
  // was typed.
  const std::string q = normalize_project_name(query_param(request, "q"));
  // The unfiltered list is the same for everyone until the views change.
  if (q.empty())
    if (auto cached = worker::cached_projects_page(*state->views, selection->generation))
      co_return html_page(std::string(*cached), request.headers(), *state);
  auto loaded = co_await worker::load_global_index(*selection->storage);
  if (!loaded) co_return read_error_response(loaded.error());
  std::string body = "<h1>Projects</h1><form action=\"/projects/\" method=\"get\"><input name=\"q\" value=\"";
  body += escape_html(query_param(request, "q"));
  body += "\"><button>Search</button></form><ul>";
  std::size_t shown = 0, matched = 0;
  for (const auto& name : loaded->names) {
    // Matches anywhere in the name, not only at its start.
    if (!q.empty() && name.find(q) == std::string::npos) continue;
    ++matched;
    // Keeps counting after the limit: 750 matches give 500 links and the line "750 projects, first
    // 500 shown".
    if (shown++ >= kMaxListed) continue;
    fmt::format_to(std::back_inserter(body), "<li><a href=\"/project/{}/\">{}</a></li>", url_segment(name),
                   escape_html(name));
  }
  body += "</ul>";
  fmt::format_to(std::back_inserter(body), "<p>{} project{}{}.</p>", matched, matched == 1 ? "" : "s",
                 matched > kMaxListed ? fmt::format(", first {} shown", kMaxListed) : "");
  std::string page = frame(site_info(*state, request.headers()), "Projects", body);
  // Only the unfiltered page is remembered, still with its placeholder. The copy has to be made
  // before the page is moved into the answer.
  if (q.empty())
    worker::remember_projects_page(*state->views, selection->generation, std::make_shared<const std::string>(page));
  co_return html_page(std::move(page), request.headers(), *state);
}

asio::awaitable<std::optional<CoreMetadata>> latest_metadata(storage::Storage& storage,
                                                             const ValidatedProjectName& name,
                                                             const std::vector<FileRow>& rows,
                                                             std::string_view version) {
  // Goes through the version's files until a metadata companion can be read; a failed read just
  // moves on to the next file.
  for (const auto& r : rows) {
    if (r.version != version) continue;
    auto body = co_await storage.get(metadata_key(artifact_key(name, r.filename)));
    if (!body) continue;
    // The first document that can be read decides, whatever parsing makes of it; later files are
    // not tried.
    co_return parse_core_metadata(*body);
  }
  co_return std::nullopt;
}

// The answer html_page gives, for a page already filled.
http::Response page_from_filled(std::shared_ptr<const std::string> filled) {
  // Bypasses html_page because the base URL is already in the text. The headers are written out
  // here, so a change to those html_page sends must be repeated in this function.
  http::Response r(200);
  r.headers.add("content-type", "text/html; charset=utf-8");
  r.headers.add("cache-control", "no-cache");
  r.headers.add("content-security-policy", kPageCsp);
  // Sent from the cache's own copy: a project page is a few hundred KiB.
  r.body = http::shared_body(std::move(filled));
  return r;
}

http::Response fill_and_keep(PageCache& cache, std::string_view project, std::string_view key,
                             const std::shared_ptr<const std::string>& page, std::string base, http::Response answer) {
  // Keeps a copy only when the answer holds its body as a string; the answer itself goes out
  // unchanged. The page must be the pointer the cache stores, since put_filled compares it by
  // identity.
  if (auto* body = std::get_if<std::string>(&answer.body))
    cache.put_filled(project, key, page, std::move(base), http::sealed_bytes(*body));
  return answer;
}

// The body of a project's or a release's page; false when the release is not there.
asio::awaitable<bool> project_body(std::string& body, storage::StorageHandle storage, const ValidatedProjectName& name,
                                   std::vector<FileRow>& rows, bool release, const std::string& wanted,
                                   const std::optional<ShownStatus>& status,
                                   const advisories::AdvisoryState* advisories) {
  auto versions = versions_newest_first(rows);
  std::string version = release ? wanted : current_version(rows, versions);
  if (release && std::find(versions.begin(), versions.end(), version) == versions.end()) co_return false;
  auto meta = co_await latest_metadata(*storage, name, rows, version);
  co_await verify_shown_provenance(storage, name, rows, release ? std::string_view(version) : std::string_view());
  std::string description;
  if (meta && meta->description) {
    std::string text = *meta->description;
    // A named local: g++ 12 destroys a capturing lambda inside co_await twice.
    auto job = [text = std::move(text)] { return render_markdown(text); };
    auto rendered = co_await platform::run_blocking(std::move(job));
    description = std::move(rendered);
  }
  fmt::format_to(std::back_inserter(body), "<h1>{} {}{}</h1>", escape_html(name.view()), escape_html(version),
                 wholly_yanked(rows, version) ? " <span class=\"y\">(yanked)</span>" : "");
  if (status) body += status_note(*status);
  if (meta && meta->summary)
    fmt::format_to(std::back_inserter(body), "<p class=\"summary\">{}</p>", escape_html(*meta->summary));
  fmt::format_to(std::back_inserter(body), "<p><code>pip install --index-url {}/simple/ {}=={}</code></p>",
                 kBaseUrlPlaceholder, escape_html(name.view()), escape_html(version));
  body += advisory_panel(advisories, name.view(), version);
  if (!release) {
    body += "<h2>Versions</h2><ul>";
    for (const auto& v : versions) {
      const bool withdrawn = wholly_yanked(rows, v);
      fmt::format_to(std::back_inserter(body), "<li{}><a href=\"/project/{}/{}/\">{}</a>{}{}</li>",
                     withdrawn ? " class=\"y\"" : "", url_segment(name.view()), url_segment(v), escape_html(v),
                     is_prerelease(v) ? " (pre-release)" : "", withdrawn ? " (yanked)" : "");
    }
    body += "</ul><h2>Files</h2>";
    body += files_table(rows, "", name.view());
  } else {
    body += "<h2>Files</h2>";
    body += files_table(rows, version, name.view());
  }
  if (!description.empty()) body += "<h2>Description</h2><div class=\"description\">" + description + "</div>";
  co_return true;
}

// Files the proxy holds back by the exclude-newer cutoff are said on the project page as
// on its /simple/ page. Only for a project the proxy may serve: a private name is never
// asked of the upstream.
asio::awaitable<std::string> with_held_back_line(const PageServices& state, storage::Storage& storage,
                                                 const ValidatedProjectName& name, std::string body) {
  // Every early exit returns the body unchanged. The line is an addition, and a failure on the
  // upstream side must not cost the reader the page.
  if (!state.proxy || !state.proxy->proxy) co_return body;
  // An error here counts as "no", so in doubt the upstream is not asked about the name.
  auto may = co_await proxy::proxy_may_serve(*state.proxy, storage, name);
  if (!may || !*may) co_return body;
  auto listing = co_await proxy::fetch_upstream_listing(state.proxy->proxy, state.proxy, name);
  if (!listing || listing->held_newer == 0) co_return body;
  co_return std::move(body) + proxy::held_newer_paragraph(*state.proxy->proxy, listing->held_newer);
}

// What /simple/ offers of a project the proxy serves: its answer in JSON form. None when
// the proxy does not serve the project (the stored view then holds); an answer other
// than 200 is handed on as it is.
struct ProxiedView {
  std::optional<http::Response> refused;
  std::string body;
};

asio::awaitable<std::optional<ProxiedView>> proxied_view(const ProxyPageAnswer& answer, const PageServices& state,
                                                         const ValidatedProjectName& name) {
  if (!answer) co_return std::nullopt;
  auto write = state.buckets->write_selection();
  const SelectionRef ref{write->storage, write->generation, write->index};
  const http::Headers none;
  const ProxyPageRequest request{name, true, none, ref};
  auto proxied = co_await answer(request);
  if (!proxied) co_return std::nullopt;
  ProxiedView view;
  if (proxied->status != 200) {
    view.refused = std::move(*proxied);
    co_return view;
  }
  if (auto* text = std::get_if<std::string>(&proxied->body)) {
    view.body = std::move(*text);
  } else if (auto* streamed = std::get_if<http::StreamedBody>(&proxied->body)) {
    for (;;) {
      auto piece = co_await streamed->stream->next();
      if (!piece || piece->empty()) break;
      view.body += *piece;
    }
  }
  co_return view;
}

constexpr std::string_view kUpstreamNote =
    "<p id=\"upstream-note\">This project is served from the upstream index: its files are fetched and kept here on "
    "first download.</p>";

asio::awaitable<http::Response> project_or_release(std::shared_ptr<const PageServices> state,
                                                   std::shared_ptr<PageCache> cache,
                                                   std::shared_ptr<const ProxyPageAnswer> upstream,
                                                   http::Request& request, bool release) {
  if (!state->gates->may_read(request.headers())) co_return unauthorized_response();
  const std::string asked(request.param("package").value_or(""));
  auto name = validated_project_name(asked);
  if (!name) {
    co_return missing_page(*state, request, "not a package", "No such project",
                           fmt::format("\"{}\" is not a valid project name.", asked));
  }
  const std::string wanted = release ? std::string(request.param("version").value_or("")) : std::string();
  std::string cache_key = release ? "release\n" + wanted : std::string("project");
  // A new advisory snapshot changes the panel at once, not a cache lifetime later.
  const auto advisory = state->advisories ? state->advisories->read() : nullptr;
  if (advisory && advisory->feed_sha256) cache_key += "\n" + *advisory->feed_sha256;
  // A cached page is filled for one base URL at a time, so a hit copies it once.
  const std::string base = external_base_url(request.headers(), state->trusted_proxy);
  if (auto filled = cache->get_filled(name->view(), cache_key, base)) co_return page_from_filled(std::move(filled));
  auto lookup = co_await cache->get_or_render(name->view(), cache_key);
  if (lookup.page) {
    // Requests that waited for one render wake together: the first fills the page for all.
    if (auto filled = cache->get_filled(name->view(), cache_key, base)) co_return page_from_filled(std::move(filled));
    co_return fill_and_keep(*cache, name->view(), cache_key, lookup.page, base,
                            html_page(std::string(*lookup.page), request.headers(), *state));
  }
  auto storage = state->buckets->read_selection()->storage;
  const std::size_t buckets = state->buckets->buckets().size();
  auto before = co_await read_origin_claim_checked(buckets, *storage, *name);
  if (!before) co_return read_error_response(before.error());
  bool found = false;
  std::optional<Error> error;
  std::optional<ShownStatus> status;
  std::vector<FileRow> rows;
  // A project the proxy serves shows what its /simple/ page offers, not only the files
  // cached here.
  auto proxied = co_await proxied_view(*upstream, *state, *name);
  if (proxied && proxied->refused) co_return std::move(*proxied->refused);
  if (proxied) {
    found = true;
    rows = rows_of_view(proxied->body, status);
  } else {
    rows = co_await read_files(*storage, *name, found, error, status);
  }
  if (error) co_return read_error_response(*error);
  // A quarantined project lists no files; its page says so instead of looking deleted.
  // So does a proxied one whose files upstream are all held back or refused here.
  const bool withheld = found && rows.empty() && ((status && status->word == "quarantined") || proxied);
  if (!withheld && (!found || rows.empty())) {
    co_return missing_page(*state, request, "no such project", "No such project",
                           fmt::format("This index holds no project named {}.", name->view()), name->view());
  }
  std::string body;
  const bool quarantined = status && status->word == "quarantined";
  if (withheld && release && !quarantined) {
    co_return missing_page(*state, request, "no such release", "No such release",
                           fmt::format("{} has no release {}.", name->view(), wanted), name->view());
  }
  if (withheld) {
    fmt::format_to(std::back_inserter(body), "<h1>{}</h1>", escape_html(name->view()));
    if (status) body += status_note(*status);
    if (proxied) {
      body += kUpstreamNote;
      auto noted = with_held_back_line(*state, *storage, *name, std::move(body));
      body = co_await std::move(noted);
    }
  } else {
    const bool listed = co_await project_body(body, storage, *name, rows, release, wanted, status, advisory.get());
    if (!listed) {
      co_return missing_page(*state, request, "no such release", "No such release",
                             fmt::format("{} has no release {}.", name->view(), wanted), name->view());
    }
    if (proxied) body += kUpstreamNote;
    if (!release) {
      // Named locals only around co_await (g++ 12).
      auto noted = with_held_back_line(*state, *storage, *name, std::move(body));
      body = co_await std::move(noted);
    }
  }
  if (buckets >= 2) {
    auto after = co_await read_origin_claim_checked(buckets, *storage, *name);
    if (!after) co_return read_error_response(after.error());
    if (*after != *before)
      co_return read_error_response(Error(fmt::format("package '{}' changed while rendering its page", name->view())));
  }
  auto page = std::make_shared<const std::string>(frame(site_info(*state, request.headers()), name->str(), body));
  if (lookup.render) lookup.render->publish(page);
  else cache->put(name->view(), cache_key, page);
  co_return fill_and_keep(*cache, name->view(), cache_key, page, base,
                          html_page(std::string(*page), request.headers(), *state));
}

asio::awaitable<http::Response> handle_downloads_page(std::shared_ptr<const PageServices> state,
                                                      http::Request& request) {
  if (!state->gates->may_read(request.headers())) co_return unauthorized_response();
  auto days = co_await counters::cached_summary(*state->views, state->download_counters.get());
  auto ranked = counters::rank_download_counts(*days);
  std::uint64_t total = 0;
  for (const auto& [d, s] : *days) add_count(total, s.total);
  std::string body = "<h1>Downloads</h1>";
  fmt::format_to(std::back_inserter(body), "<p>{} downloads in the last 30 days.</p>", total);
  // Each node writes its counts out once per flush interval: without this, a fresh
  // node's page reads 0 for minutes and looks broken.
  if (const auto* counters = state->download_counters.get(); counters && counters->enabled())
    fmt::format_to(std::back_inserter(body),
                   "<p>Each node writes its counts every {} s (--counters-flush-interval-secs): downloads since a "
                   "node's last write show after its next.</p>",
                   counters->settings().flush_interval.count());
  if (ranked.empty()) {
    body += "<p>No downloads counted yet.</p>";
  } else {
    body += "<table><tr><th>Project</th><th>Downloads</th></tr>";
    std::size_t n = 0;
    for (const auto& [project, count] : ranked) {
      if (n++ >= 50) break;
      fmt::format_to(std::back_inserter(body), "<tr><td><a href=\"/project/{}/\">{}</a></td><td>{}</td></tr>",
                     url_segment(project), escape_html(project), count);
    }
    body += "</table>";
  }
  co_return page_answer(*state, request, "Downloads", std::move(body));
}

}  // namespace

SiteInfo site_info(const PageServices& state, const http::Headers& headers) {
  SiteInfo s;
  s.base_url = external_base_url(headers, state.trusted_proxy);
  s.version = std::string(platform::program_version());
  s.delivery = state.artifact_delivery == ArtifactDelivery::Redirect ? "redirect"
               : state.artifact_delivery == ArtifactDelivery::Stream ? "stream"
                                                                     : "auto";
  s.authed_reads = state.gates->read_pair_configured();
  auto up = std::chrono::steady_clock::now() - state.started_at;
  // Clamped at zero before the cast, since a negative duration would turn into a huge unsigned
  // number.
  s.uptime_secs = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(up).count()));
  return s;
}

std::string escape_html(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Stored text never carries the base-URL placeholder onto a page.
  for (std::size_t at = 0; at <= s.size();) {
    // find gives npos when no such byte is left; the minimum turns that into the end of the text,
    // and the next step past it ends the loop.
    const std::size_t end = std::min(s.find('\x01', at), s.size());
    platform::html::append_any(out, s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::string render_markdown(std::string_view text) {
  std::string clean(text);
  std::erase(clean, '\x01');
  // With this option cmark leaves raw HTML from the text out of its output.
  cmark_node* doc = cmark_parse_document(clean.data(), clean.size(), CMARK_OPT_SAFE);
  if (!doc) return escape_html(text);
  cmark_iter* it = cmark_iter_new(doc);
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    // Links and images are visited on entry and again on exit; once is enough. Changing a URL
    // leaves the tree's shape alone, so the iterator stays valid.
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(it);
    auto type = cmark_node_get_type(node);
    if ((type == CMARK_NODE_LINK || type == CMARK_NODE_IMAGE) && !allowed_link(cmark_node_get_url(node)))
      cmark_node_set_url(node, "");
  }
  // The iterator goes before the tree it walks. The rendered buffer comes from cmark's default
  // allocator, which is malloc, hence std::free.
  cmark_iter_free(it);
  char* html = cmark_render_html(doc, CMARK_OPT_SAFE);
  std::string out = html ? html : "";
  std::free(html);
  cmark_node_free(doc);
  return out;
}

namespace {

std::string unix_text(std::uint64_t unix) {
  return platform::format_rfc3339(platform::UtcTime{static_cast<std::int64_t>(unix), 0}, platform::Fraction::None)
      .value_or("?");
}

std::string days_ago(std::uint64_t then, std::uint64_t now) {
  const std::uint64_t days = then >= now ? 0 : (now - then) / 86400;
  if (days == 0) return "less than a day";
  return fmt::format("{} day{}", days, days == 1 ? "" : "s");
}

std::string standing_paragraph(const AdvisoryStanding& s) {
  using Source = AdvisoryStanding::Source;
  using Missing = AdvisoryStanding::Missing;
  std::string out = "<p id=\"advisory-snapshot\">";
  if (s.source == Source::Feed) {
    fmt::format_to(std::back_inserter(out), "Advisory snapshot in effect: the advisory feed's, archive <code>{}</code>",
                   escape_html(s.feed_sha256));
    if (s.newest_unix)
      fmt::format_to(std::back_inserter(out), ", newest advisory modified {} ({} old)", unix_text(*s.newest_unix),
                     days_ago(*s.newest_unix, s.now_unix));
    out += ".";
  } else {
    if (s.source == Source::Floor) {
      out += "Advisory snapshot in effect: the embedded malware floor";
      if (s.floor_built_unix != 0)
        fmt::format_to(std::back_inserter(out), ", built {} ({} old)", unix_text(s.floor_built_unix),
                       days_ago(s.floor_built_unix, s.now_unix));
      fmt::format_to(std::back_inserter(out), ", with malware rules for {} project{}; it holds no other advisories.",
                     s.floor_projects, s.floor_projects == 1 ? "" : "s");
    } else {
      out += "No advisory snapshot is in effect: nothing is blocked as malware.";
    }
    switch (s.missing) {
      case Missing::Pending:
        out += " No feed snapshot is loaded yet: the first fetch of the feed has not completed.";
        break;
      case Missing::Disabled:
        out += " No feed snapshot is loaded: the advisory feed is disabled (<code>--advisory-feed \"\"</code>).";
        break;
      case Missing::AwaitingRelay:
        out +=
            " No feed snapshot is loaded: the advisory feed is disabled (<code>--advisory-feed \"\"</code>); one "
            "arrives only by <code>PUT /advisories/feed</code> or <code>marlith sync --advisory-feed</code>.";
        break;
      case Missing::Unreachable:
        out += " No feed snapshot is loaded: the feed source was unreachable at the last attempt (see the log).";
        break;
    }
  }
  if (s.source != Source::None && !s.malware_block)
    out += " Malware blocking is off (<code>--malware-block false</code>).";
  out += "</p>";
  return out;
}

}  // namespace

AdvisoryStanding advisory_standing(const advisories::AdvisoryState& state, bool feed_configured, bool await_relay,
                                   bool feed_unreachable, bool malware_block, std::uint64_t now_unix) {
  AdvisoryStanding s;
  s.now_unix = now_unix;
  s.malware_block = malware_block;
  if (state.snapshot) {
    s.source = AdvisoryStanding::Source::Feed;
    s.feed_sha256 = state.snapshot->feed_sha256;
    if (const auto& m = state.snapshot->newest_modified; m && m->instant.seconds > 0)
      s.newest_unix = static_cast<std::uint64_t>(m->instant.seconds);
    return s;
  }
  if (state.overlay && !state.overlay->empty()) {
    // Without a snapshot the overlay is the floor, with whatever the probe added to it.
    s.source = AdvisoryStanding::Source::Floor;
    s.floor_projects = state.overlay->size();
    s.floor_built_unix = advisories::embedded_floor_built_unix();
  }
  if (!feed_configured)
    s.missing = await_relay ? AdvisoryStanding::Missing::AwaitingRelay : AdvisoryStanding::Missing::Disabled;
  else if (feed_unreachable) s.missing = AdvisoryStanding::Missing::Unreachable;
  return s;
}

std::string render_audit_page(const SiteInfo& site, const Report* report, std::string_view note,
                              const AdvisoryStanding& standing) {
  std::string body = "<h1>Advisory audit</h1>";
  body += standing_paragraph(standing);
  if (!report) {
    // The note says no feed snapshot is loaded; with one loaded it would not be so.
    if (standing.source == AdvisoryStanding::Source::Feed)
      body += "<p>No audit report is stored yet: the leader's next audit writes one.</p>";
    else fmt::format_to(std::back_inserter(body), "<p>{}</p>", escape_html(note));
    return frame(site, "Audit", body);
  }
  fmt::format_to(std::back_inserter(body), "<p>Report built at {} from feed <code>{}</code>.</p>",
                 escape_html(unix_text(report->generated_unix)), escape_html(report->feed_sha256));
  body += "<p id=\"private-note\">Projects with a private origin are not reported here.</p>";
  if (report->rows.empty()) {
    body += "<p>No hosted package matches a known advisory.</p>";
  } else {
    body +=
        "<table><tr><th>Package</th><th>Version</th><th>Advisories</th><th>Severity</th><th>Fixed in</th>"
        "<th>Downloads</th><th>Status</th></tr>";
    auto join = [](const std::vector<std::string>& v) {
      std::string out;
      for (const auto& s : v) out += (out.empty() ? "" : ", ") + escape_html(s);
      return out;
    };
    for (const auto& r : report->rows)
      fmt::format_to(std::back_inserter(body),
                     "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>",
                     escape_html(r.package), escape_html(r.version), join(r.advisories), escape_html(r.severity),
                     join(r.fixed_in), r.downloads_30d, r.blocked ? "blocked" : "served");
    body += "</table>";
  }
  return frame(site, "Audit", body);
}

http::Response html_page(std::string page, const http::Headers& headers, const PageServices& state) {
  auto response = finish_page_with_base_url(std::move(page), headers, state.trusted_proxy);
  // Uses set, so the answer ends up with this one policy even if the header was already there.
  response.headers.set("content-security-policy", kPageCsp);
  return response;
}

void add_page_handlers(RouteHandlers& handlers, std::shared_ptr<const PageServices> state) {
  using Fn = asio::awaitable<http::Response> (*)(std::shared_ptr<const PageServices>, http::Request&);
  const std::pair<std::pair<const char*, const char*>, Fn> table[] = {
      {{"GET", "/"}, &handle_home_page},
      {{"GET", "/projects"}, &handle_projects_page},
      {{"GET", "/projects/"}, &handle_projects_page},
      {{"GET", "/downloads"}, &handle_downloads_page},
      {{"GET", "/downloads/"}, &handle_downloads_page},
  };
  for (const auto& [route, fn] : table)
    handlers[{route.first, route.second}] = [state, fn](http::Request& request) { return fn(state, request); };
  auto cache = new_page_cache(state->index_cache_ttl, kPageCacheBudget);
  auto upstream = std::make_shared<ProxyPageAnswer>();
  if (state->proxy) {
    auto ctx = std::make_shared<SimpleApiContext>();
    ctx->bucket_count = state->buckets->buckets().size();
    *upstream = proxy::proxy_page_answer(state->proxy, std::move(ctx));
  }
  // Set before the worker starts: its rebuilds drop the project's pages.
  state->views->evict_package_pages = [cache](std::string_view p) { cache->evict_package_pages(p); };
  for (const char* path : {"/project/:package", "/project/:package/"})
    handlers[{"GET", path}] = [state, cache, upstream](http::Request& request) {
      return project_or_release(state, cache, upstream, request, false);
    };
  for (const char* path : {"/project/:package/:version", "/project/:package/:version/"})
    handlers[{"GET", path}] = [state, cache, upstream](http::Request& request) {
      return project_or_release(state, cache, upstream, request, true);
    };
}

}  // namespace marlith::pages
