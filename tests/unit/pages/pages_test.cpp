// The pages as served: exact bytes of the home, project and release pages (hostile
// stored text included, a proven signer and a stated publisher), and the claim check
// around rendering with two buckets.
#include "pages/pages.hpp"
#include "app/app_state.hpp"
#include "server/wiring.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "advisories/advisory_state.hpp"
#include "model/layout.hpp"
#include "model/names.hpp"
#include "model/origin.hpp"
#include "platform/version.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"
#include "support/lazy_parts.hpp"

namespace marlith::pages {
namespace {

using storage::MemoryStorage;
using storage::StorageOp;
using testing::run_to_end;

// The tests rely on these names: the sdist carries version 0.0.19 and the wheel 0.0.18, so the
// sdist is the newer release. The digest is the one under which the stored provenance of the sdist
// verifies.
constexpr std::string_view kSdist = "pypi_attestations-0.0.19.tar.gz";
constexpr std::string_view kSdistSha = "9bb1add04b1b4e182be6b0b80931593f7a291eb49d69b4fd728a5d4cbcdc4bd3";
constexpr std::string_view kWheel = "pypi_attestations-0.0.18-py3-none-any.whl";

// Read in binary so the bytes arrive unchanged. A file that cannot be opened yields an empty
// string, which shows up later as a mismatch in the page.
std::string fixture(std::string_view name) {
  std::ifstream in(std::string(MARLITH_FIXTURES) + "/pep740/" + std::string(name), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

boost::asio::awaitable<std::string> read_stream(http::BodyStream* stream) {
  std::string out;
  for (;;) {
    auto piece = co_await stream->next();
    // Both a failed read and an empty piece end the loop, and what was read so far is returned; a
    // body cut short is then caught by the comparison of bytes.
    if (!piece || piece->empty()) co_return out;
    out += *piece;
  }
}

// The body's bytes; a streamed one (a cached page's shared copy) is read to its end.
std::string body_of(const http::Response& r) {
  if (auto* s = std::get_if<std::string>(&r.body)) return *s;
  auto* streamed = std::get_if<http::StreamedBody>(&r.body);
  // The reader gets a bare pointer, which is valid because run_to_end finishes while the response
  // still owns the stream. A body of another kind gives an empty string.
  return streamed ? run_to_end(read_stream(streamed->stream.get())) : std::string();
}

// `text` with every "{V}" replaced by this build's version.
std::string with_version(std::string text) {
  const std::string version(platform::program_version());
  // Each search starts again from the front, so the version must not itself contain the
  // placeholder or the loop would not end.
  for (std::size_t at; (at = text.find("{V}")) != std::string::npos;) text.replace(at, 3, version);
  return text;
}

// One self-contained index per test: storage in memory, the state built on it, and the page
// handlers called directly without a server. Members are destroyed in reverse order, so the
// handlers go before the parts and the state they were built from. The peer bucket stays null
// unless two buckets are asked for.
struct Site {
  std::shared_ptr<MemoryStorage> home = MemoryStorage::create();
  std::shared_ptr<MemoryStorage> peer;
  std::shared_ptr<AppState> state;
  // The node's parts, made from the state on first use.
  NodeParts& parts() { return made_parts.of(state); }
  marlith::testing::LazyParts made_parts;
  RouteHandlers handlers;

  explicit Site(bool two_buckets = false) {
    std::shared_ptr<storage::BucketSet> buckets;
    if (two_buckets) {
      peer = MemoryStorage::create();
      std::vector<storage::Bucket> list;
      list.push_back({.identity = "home", .storage = home});
      list.push_back({.identity = "peer", .storage = peer});
      buckets = std::make_shared<storage::BucketSet>(std::move(list));
    } else {
      buckets = single_bucket_set(home);
    }
    state = default_app_state(std::move(buckets));
    // The handlers are built from the state as it is now. A test that changes a setting afterwards
    // has to register them again, as the caching test does.
    add_page_handlers(handlers, std::make_shared<const PageServices>(page_services(*state, parts())));
  }

  // Stores one project with two releases, chosen to differ in each column the pages show. The
  // sdist is not yanked and has metadata and a provenance that verifies; the wheel is yanked with
  // a reason that contains HTML, has no metadata, and names a publisher without proof. The sdist
  // comes first in the index, which tests that edit this text depend on.
  void seed_project() {
    const std::string dir = "packages/pypi-attestations/";
    home->set("simple/pypi-attestations/index.json",
              fmt::format(R"({{"meta":{{"api-version":"1.1"}},"name":"pypi-attestations","files":[)"
                          R"({{"filename":"{}","url":"/files/pypi-attestations/{}","hashes":{{"sha256":"{}"}},)"
                          R"("size":29882,"upload-time":"2024-11-05T10:00:00.000000Z","yanked":false,)"
                          R"("provenance":"/files/pypi-attestations/{}.provenance"}},)"
                          R"({{"filename":"{}","url":"/files/pypi-attestations/{}","hashes":{{"sha256":"{}"}},)"
                          R"("size":12,"upload-time":"2024-10-01T09:00:00.000000Z","yanked":"<b>broken</b>",)"
                          R"("provenance":"/files/pypi-attestations/{}.provenance"}}]}})",
                          kSdist, kSdist, kSdistSha, kSdist, kWheel, kWheel, std::string(64, 'a'), kWheel));
    home->set(dir + std::string(kSdist) + ".provenance", fixture(std::string(kSdist) + ".provenance"));
    // Headers, a blank line, then the description in Markdown. The summary carries a script tag,
    // and the description has one ordinary link, one javascript: link and one raw HTML tag, so
    // each way of neutralising them shows in the output.
    home->set(dir + std::string(kSdist) + ".metadata",
              "Metadata-Version: 2.1\nName: pypi-attestations\nVersion: 0.0.19\n"
              "Summary: Attest <script>alert(1)</script>\n\n"
              "# Use\n\n[docs](https://example.org/d) [bad](javascript:alert(1)) <img src=x onerror=alert(1)>\n");
    // A document that states a publisher and proves nothing.
    home->set(dir + std::string(kWheel) + ".provenance",
              R"({"version":1,"attestation_bundles":[{"publisher":{"kind":"GitHub","repository":"o/<r>",)"
              R"("workflow":"release.yml"},"attestations":[]}]})");
  }

  // Calls the handler as the router would, with the path parameters already split out. The default
  // host is the one written into the expected footer. The handler runs to its end before the local
  // request goes away.
  http::Response get(std::string path, std::vector<http::Request::Param> params = {},
                     std::string_view host = "pkg.example") {
    http::Request request;
    request.reset("GET", path, http::Version::Http11);
    request.headers().add("host", host);
    // The number of parameters selects the route: none uses the path itself, one the project page,
    // two the release page. Without this the lookup would search for a literal path such as
    // /project/demo/, while the handlers are registered by pattern.
    std::string pattern = path;
    if (params.size() == 1) pattern = "/project/:package/";
    if (params.size() == 2) pattern = "/project/:package/:version/";
    for (auto& p : params) request.mutable_params().push_back(std::move(p));
    return run_to_end(handlers.at({"GET", pattern})(request));
  }
};

// Spelled out byte for byte, so a change to the layout, style or navigation of the pages has to be
// made here too. Only the title varies.
constexpr std::string_view kHead =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width, initial-scale=1\"><title>{T} · marlith</title><style>body{font-family:sans-serif;"
    "max-width:60em;margin:auto;padding:1em;color:#222}table{border-collapse:collapse;width:100%}td,th{border-bottom:"
    "1px solid #ddd;padding:.3em;text-align:left;vertical-align:top}code{font-size:.9em;word-break:break-all}nav a{"
    "margin-right:1em}.y{color:#a00}</style></head><body><nav><a href=\"/\">marlith</a><a href=\"/projects/\">"
    "Projects</a><a href=\"/downloads/\">Downloads</a></nav>\n";
// The index address is derived from the host of the request, so this text fits only requests sent
// with the default host.
constexpr std::string_view kFoot =
    "\n<footer><p>marlith {V} · index at <code>http://pkg.example/simple/</code></p></footer></body></html>\n";

// Builds a whole expected document around a body. The title goes in as given, so it must already
// be escaped, and the version is filled in last, over the body as well.
std::string page(std::string_view title, std::string_view body) {
  std::string head(kHead);
  head.replace(head.find("{T}"), 3, title);
  return with_version(head + std::string(body) + std::string(kFoot));
}

TEST(Pages, HomePageBytes) {
  Site site;
  auto r = site.get("/");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "text/html; charset=utf-8");
  EXPECT_EQ(r.headers.get("content-security-policy").value_or(""), kPageCsp);
  EXPECT_EQ(body_of(r),
            page("Home",
                 "<h1>marlith</h1><p>A Python package index.</p><p>Install with <code>pip install --index-url "
                 "http://pkg.example/simple/ NAME</code></p><form action=\"/projects/\" method=\"get\"><input "
                 "name=\"q\" placeholder=\"Search projects\"><button>Search</button></form>"));
}

TEST(Pages, ProjectAndReleasePageBytes) {
  Site site;
  site.seed_project();
  const std::string signed_row =
      "<tr><td><a href=\"/files/pypi-attestations/pypi_attestations-0.0.19.tar.gz\">pypi_attestations-0.0.19.tar.gz"
      "</a></td><td>29882</td><td><code>9bb1add04b1b4e182be6b0b80931593f7a291eb49d69b4fd728a5d4cbcdc4bd3</code></td>"
      "<td>2024-11-05T10:00:00.000000Z</td><td></td><td><span class=\"signer\">Signed by <code>"
      "https://github.com/trailofbits/pypi-attestations/.github/workflows/release.yml@refs/tags/v0.0.19</code>, "
      "issuer <code>https://token.actions.githubusercontent.com</code>, source <code>"
      "https://github.com/trailofbits/pypi-attestations</code> (verified)</span></td></tr>";
  const std::string stated_row =
      "<tr><td><a href=\"/files/pypi-attestations/pypi_attestations-0.0.18-py3-none-any.whl\">"
      "pypi_attestations-0.0.18-py3-none-any.whl</a></td><td>12</td><td><code>" +
      std::string(64, 'a') +
      "</code></td><td>2024-10-01T09:00:00.000000Z</td><td class=\"y\">yes: &lt;b&gt;broken&lt;/b&gt;</td><td>"
      "Publisher GitHub, repository <code>o/&lt;r&gt;</code>, workflow <code>release.yml</code> (as stated, not "
      "verified)</td></tr>";
  const std::string table_head =
      "<table><tr><th>File</th><th>Size</th><th>SHA-256</th><th>Uploaded</th><th>Yanked</th><th>Provenance</th></tr>";
  const std::string description =
      "<h2>Description</h2><div class=\"description\"><h1>Use</h1>\n<p><a href=\"https://example.org/d\">docs</a> "
      "<a href=\"\">bad</a> <!-- raw HTML omitted --></p>\n</div>";

  auto project = site.get("/project/pypi-attestations/", {{"package", "pypi-attestations"}});
  EXPECT_EQ(project.status, 200u);
  EXPECT_EQ(body_of(project),
            page("pypi-attestations",
                 "<h1>pypi-attestations 0.0.19</h1><p class=\"summary\">Attest &lt;script&gt;alert(1)&lt;/script&gt;"
                 "</p><p><code>pip install --index-url http://pkg.example/simple/ pypi-attestations==0.0.19</code></p>"
                 "<h2>Versions</h2><ul><li><a href=\"/project/pypi-attestations/0.0.19/\">0.0.19</a></li><li "
                 "class=\"y\"><a href=\"/project/pypi-attestations/0.0.18/\">0.0.18</a> (yanked)</li></ul>"
                 "<h2>Files</h2>" +
                     table_head + signed_row + stated_row + "</table>" + description));

  auto release =
      site.get("/project/pypi-attestations/0.0.18/", {{"package", "pypi-attestations"}, {"version", "0.0.18"}});
  EXPECT_EQ(release.status, 200u);
  EXPECT_EQ(body_of(release),
            page("pypi-attestations",
                 "<h1>pypi-attestations 0.0.18 <span class=\"y\">(yanked)</span></h1><p><code>pip install "
                 "--index-url http://pkg.example/simple/ "
                 "pypi-attestations==0.0.18</code></p><h2>Files</h2>" +
                     table_head + stated_row + "</table>"));

  // The document no longer matches the file: the publisher is only stated.
  Site tampered;
  tampered.seed_project();
  auto index = *tampered.home->peek("simple/pypi-attestations/index.json");
  index.replace(index.find(kSdistSha), kSdistSha.size(), std::string(64, 'b'));
  tampered.home->set("simple/pypi-attestations/index.json", index);
  auto unproven = body_of(tampered.get("/project/pypi-attestations/", {{"package", "pypi-attestations"}}));
  EXPECT_EQ(unproven.find("class=\"signer\""), std::string::npos);
  EXPECT_NE(unproven.find("(as stated, not verified)</td></tr>"), std::string::npos);
}

// The page heads the version an installer takes without a pin: the newest with a file
// not yanked (the newest of all when every one is); a wholly yanked version stays listed,
// marked.
TEST(Pages, ProjectPageHeadsTheNewestVersionNotWhollyYanked) {
  struct Case {
    const char* sdist_yanked;  // 0.0.19
    const char* wheel_yanked;  // 0.0.18
    const char* headed;        // the heading after the name
    bool newest_marked, older_marked;
  };
  const Case cases[] = {
      {"false", "\"broken\"", "0.0.19", false, true},
      {"true", "false", "0.0.18", true, false},
      {"\"gone\"", "true", "0.0.19 <span class=\"y\">(yanked)</span>", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.sdist_yanked, c.wheel_yanked));
    Site site;
    site.seed_project();
    auto index = *site.home->peek("simple/pypi-attestations/index.json");
    const std::string sdist_flag = R"("yanked":false)", wheel_flag = R"("yanked":"<b>broken</b>")";
    index.replace(index.find(wheel_flag), wheel_flag.size(), fmt::format(R"("yanked":{})", c.wheel_yanked));
    index.replace(index.find(sdist_flag), sdist_flag.size(), fmt::format(R"("yanked":{})", c.sdist_yanked));
    site.home->set("simple/pypi-attestations/index.json", index);
    const std::string body = body_of(site.get("/project/pypi-attestations/", {{"package", "pypi-attestations"}}));
    EXPECT_NE(body.find(fmt::format("<h1>pypi-attestations {}</h1>", c.headed)), std::string::npos) << body;
    EXPECT_NE(body.find(fmt::format("pypi-attestations=={}</code>", std::string_view(c.headed).substr(0, 6))),
              std::string::npos)
        << body;
    for (auto [version, marked] : {std::pair{"0.0.19", c.newest_marked}, std::pair{"0.0.18", c.older_marked}}) {
      const std::string link = fmt::format("<a href=\"/project/pypi-attestations/{0}/\">{0}</a>", version);
      const std::string item = marked ? "<li class=\"y\">" + link + " (yanked)</li>" : "<li>" + link + "</li>";
      EXPECT_NE(body.find(item), std::string::npos) << item;
    }
  }
}

std::string demo_view(const std::vector<std::pair<std::string, bool>>& files) {
  std::string view = R"({"meta":{"api-version":"1.4"},"name":"demo","files":[)";
  bool first = true;
  for (const auto& [filename, yanked] : files) {
    if (!first) view += ",";
    first = false;
    view += fmt::format(R"({{"filename":"{0}","url":"/files/demo/{0}","hashes":{{"sha256":"{1}"}},"size":3,)"
                        R"("upload-time":"2024-01-01T00:00:00.000000Z","yanked":{2}}})",
                        filename, std::string(64, 'c'), yanked ? "true" : "false");
  }
  return view + "]}";
}

// The heading is what `pip install demo` takes: the newest final release with a file not
// yanked, a pre-release only when no final release has one; pre-releases stay listed, marked.
TEST(Pages, ProjectPageHeadsWhatPipInstalls) {
  struct Case {
    std::vector<std::pair<std::string, bool>> files;
    std::string heading;
  };
  const Case cases[] = {
      {{{"demo-1.0.tar.gz", false},
        {"demo-1.1.tar.gz", false},
        {"demo-1.2.tar.gz", true},
        {"demo-1.2-py3-none-any.whl", true},
        {"demo-2.0rc1.tar.gz", false}},
       "<h1>demo 1.1</h1>"},
      {{{"demo-1.0.tar.gz", true}, {"demo-2.0rc1.tar.gz", false}, {"demo-2.0.dev3.tar.gz", false}},
       "<h1>demo 2.0rc1</h1>"},
      {{{"demo-1.0.tar.gz", false}, {"demo-1.0.post1.tar.gz", false}}, "<h1>demo 1.0.post1</h1>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.heading);
    Site site;
    site.home->set("simple/demo/index.json", demo_view(c.files));
    const std::string body = body_of(site.get("/project/demo/", {{"package", "demo"}}));
    EXPECT_NE(body.find(c.heading), std::string::npos) << body;
    const std::string version = c.heading.substr(9, c.heading.size() - 14);
    EXPECT_NE(body.find("demo==" + version + "</code>"), std::string::npos) << body;
    for (const auto& [file, yanked] : c.files) {
      const std::string v = *version_from_filename(file);
      const bool pre = v.find("rc") != std::string::npos || v.find("dev") != std::string::npos;
      if (pre)
        EXPECT_NE(body.find(fmt::format("<a href=\"/project/demo/{0}/\">{0}</a> (pre-release)", v)), std::string::npos)
            << v;
      else
        EXPECT_EQ(body.find(fmt::format("<a href=\"/project/demo/{0}/\">{0}</a> (pre-release)", v)), std::string::npos)
            << v;
    }
  }
  // The release page of a wholly yanked version marks its heading; one with a file left does not.
  Site site;
  site.home->set("simple/demo/index.json", demo_view(cases[0].files));
  for (auto [version, heading] : {std::pair{"1.2", "<h1>demo 1.2 <span class=\"y\">(yanked)</span></h1>"},
                                  std::pair{"1.1", "<h1>demo 1.1</h1>"}}) {
    const std::string body = body_of(site.get("/project/demo/x/", {{"package", "demo"}, {"version", version}}));
    EXPECT_NE(body.find(heading), std::string::npos) << body;
  }
}

// The advisory panel lists the installed snapshot's records for the version shown, escaped;
// a version no record affects shows none.
TEST(Pages, AdvisoryPanelShowsTheRecordsAffectingTheVersionShown) {
  Site site;
  site.home->set("simple/demo/index.json",
                 demo_view({{"demo-1.5.tar.gz", false}, {"demo-2.0.tar.gz", false}, {"demo-0.9.tar.gz", false}}));
  auto snapshot = std::make_shared<advisories::AdvisorySnapshot>();
  snapshot->feed_sha256 = std::string(64, 'f');
  advisories::ScopeRanges ranges;
  ranges.ranges.push_back({*platform::pep440::Version::try_parse("1.0"), platform::pep440::Version::try_parse("2.0")});
  snapshot->audit["demo"].push_back(advisories::AuditRecord{.id = "GHSA-aaaa-bbbb-cccc",
                                                            .summary = "Range <b>bug</b>",
                                                            .severity = "HIGH",
                                                            .fixed = {"2.0"},
                                                            .scope = ranges});
  snapshot->audit["demo"].push_back(advisories::AuditRecord{
      .id = "MAL-2026-0003", .summary = "", .severity = "", .fixed = {}, .scope = advisories::ScopeVersions{{"0.9"}}});
  site.parts().advisories->replace([&](advisories::AdvisoryState& s) {
    s.snapshot = snapshot;
    s.feed_sha256 = snapshot->feed_sha256;
    return true;
  });
  const std::string head =
      "<h2 id=\"advisories\">Advisories</h2><p class=\"y\">{} known advisor{} affect{} demo {}.</p><table "
      "class=\"advisories\"><tr><th>Advisory</th><th>Summary</th><th>Severity</th><th>Affected</th><th>Fixed in</th>"
      "</tr>";
  const std::string ghsa =
      "<tr><td><code>GHSA-aaaa-bbbb-cccc</code></td><td>Range &lt;b&gt;bug&lt;/b&gt;</td><td>HIGH</td><td>&gt;= 1.0, "
      "&lt; 2.0</td><td>2.0</td></tr>";
  const std::string mal = "<tr><td><code>MAL-2026-0003</code></td><td></td><td></td><td>0.9</td><td></td></tr>";
  struct Case {
    const char* version;  // empty: the project page, which shows 2.0
    std::string panel;    // empty: none
  };
  const Case cases[] = {
      {"1.5", fmt::format(fmt::runtime(head), 1, "y", "s", "1.5") + ghsa + "</table>"},
      {"0.9", fmt::format(fmt::runtime(head), 1, "y", "s", "0.9") + mal + "</table>"},
      {"2.0", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const std::string body = *c.version
                                 ? body_of(site.get("/project/demo/x/", {{"package", "demo"}, {"version", c.version}}))
                                 : body_of(site.get("/project/demo/", {{"package", "demo"}}));
    if (c.panel.empty()) {
      EXPECT_EQ(body.find("Advisories"), std::string::npos) << body;
      continue;
    }
    EXPECT_NE(body.find(fmt::format("demo=={}</code></p>", c.version) + c.panel + "<h2>Files</h2>"), std::string::npos)
        << body;
  }
}

TEST(Pages, ProjectPageStatesItsStatus) {
  struct Case {
    const char* status_json;  // the view's "project-status", empty for none
    bool files;               // the view lists the project's file
    unsigned code;
    std::string note;  // after the heading; empty: none
  };
  // An active status adds no note, just like a missing one. With no files the status decides the
  // answer: a quarantined project gets a 200 with an explanation, one without a status a 404.
  const Case cases[] = {
      {R"({"status":"archived","reason":"moved to <demo-two>"})", true, 200,
       "<p class=\"y\" id=\"project-status\">This project is archived: moved to &lt;demo-two&gt;</p>"},
      {R"({"status":"deprecated"})", true, 200, "<p class=\"y\" id=\"project-status\">This project is deprecated.</p>"},
      {R"({"status":"active"})", true, 200, ""},
      {"", true, 200, ""},
      // A quarantined project lists no files: the page says why rather than that it does not exist.
      {R"({"status":"quarantined","reason":"malware"})", false, 200,
       "<p class=\"y\" id=\"project-status\">This project is quarantined: malware (its files are not listed)</p>"},
      {"", false, 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_json);
    Site site;
    std::string view = R"({"meta":{"api-version":"1.4"},"name":"demo")";
    // Tests the first character, so an empty string leaves the member out altogether instead of
    // writing invalid JSON.
    if (*c.status_json) view += std::string(R"(,"project-status":)") + c.status_json;
    view += R"(,"files":[)";
    if (c.files)
      view += R"({"filename":"demo-1.0.tar.gz","url":"/files/demo/demo-1.0.tar.gz","hashes":{"sha256":")" +
              std::string(64, 'c') + R"("},"size":3,"upload-time":"2024-01-01T00:00:00.000000Z","yanked":false})";
    view += "]}";
    site.home->set("simple/demo/index.json", view);
    auto r = site.get("/project/demo/", {{"package", "demo"}});
    EXPECT_EQ(r.status, c.code);
    const std::string body = body_of(r);
    if (c.code == 404) {
      EXPECT_NE(body.find("This index holds no project named demo."), std::string::npos) << body;
      continue;
    }
    // The version in the heading comes from the files, so a project that lists none is headed by
    // its name alone.
    const std::string heading = c.files ? "<h1>demo 1.0</h1>" : "<h1>demo</h1>";
    // Joins the heading, the note and whatever comes next into one search. An empty note thus
    // proves that nothing stands between heading and install command, and without files the footer
    // must follow at once, with no install command.
    EXPECT_NE(body.find(heading + c.note + (c.files ? "<p><code>pip install" : "\n<footer>")), std::string::npos)
        << body;
    EXPECT_EQ(body.find("holds no project"), std::string::npos) << body;
  }
}

TEST(Pages, CachedPageAnswersLikeAFreshOneForEachHost) {
  Site site;
  site.state->index_cache_ttl = std::chrono::seconds(60);
  // Drops the handlers made with the earlier lifetime, so those added next are built from the
  // state that now caches for 60 seconds.
  site.handlers.clear();
  add_page_handlers(site.handlers, std::make_shared<const PageServices>(page_services(*site.state, site.parts())));
  site.seed_project();
  // Copies names and values into strings in their order, so two responses can be compared as a
  // whole.
  auto fields = [](const http::Response& r) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto f : r.headers) out.emplace_back(std::string(f.name), std::string(f.value));
    return out;
  };
  const std::vector<http::Request::Param> params{{"package", "pypi-attestations"}};
  auto fresh = site.get("/project/pypi-attestations/", params);
  const std::string fresh_body = body_of(fresh);
  // The first request has read storage to render the page. Clearing the record here means the
  // final check sees only what the repeated requests do.
  site.home->clear_calls();
  // The first host comes back after another one, so a page filled in for one host must not replace
  // the page served to the other.
  for (std::string_view host : {"pkg.example", "other.example", "pkg.example"}) {
    SCOPED_TRACE(host);
    auto again = site.get("/project/pypi-attestations/", params, host);
    EXPECT_EQ(fields(again), fields(fresh));
    std::string expected = fresh_body;
    // Derives the expected page from the fresh one by swapping the host. The host is tested first
    // because replacing pkg.example with itself would never end.
    for (std::size_t at; host != "pkg.example" && (at = expected.find("pkg.example")) != std::string::npos;)
      expected.replace(at, std::string_view("pkg.example").size(), host);
    EXPECT_EQ(body_of(again), expected);
  }
  // Repeated requests must not touch storage at all, not even the first one for a new host.
  EXPECT_TRUE(site.home->calls().empty());
}

TEST(Pages, ClaimRewrittenWhileRenderingAnswers503) {
  // The project is seeded in the home bucket only; the peer stays empty.
  Site site(true);
  site.seed_project();
  auto name = *validated_project_name("pypi-attestations");
  // The claim is Private before and after the rewrite below, so it is the rewrite itself that must
  // be noticed, not a change of state.
  site.home->set(origin_key(name), encode_origin_claim(OriginState::Private));
  // Another node rewrites the claim while the page reads the metadata.
  site.home->inject({.match = {.ops = {StorageOp::Get},
                               .key = "packages/pypi-attestations/" + std::string(kSdist) + ".metadata",
                               .exact = true},
                     .action = storage::fault::Before{[&](MemoryStorage& m) {
                       // Runs just before the sdist metadata is read, which places the write after
                       // rendering has begun and before the page is answered. The exact key keeps
                       // other reads from triggering it.
                       m.set(origin_key(name), encode_origin_claim(OriginState::Private));
                     }}});
  auto changed = site.get("/project/pypi-attestations/", {{"package", "pypi-attestations"}});
  // A page rendered across a rewritten claim is withheld with a 503, which a client may try again.
  EXPECT_EQ(changed.status, 503u);
  // Steady claim: the page renders, and is cached.
  auto steady = site.get("/project/pypi-attestations/", {{"package", "pypi-attestations"}});
  // The refusal leaves nothing behind: the same address answers normally on the next request.
  EXPECT_EQ(steady.status, 200u);
  EXPECT_NE(body_of(steady).find("<h1>pypi-attestations 0.0.19</h1>"), std::string::npos);
}

}  // namespace
}  // namespace marlith::pages
