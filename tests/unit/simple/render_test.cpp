/*
 * Compares the HTML and JSON text of the root index and of project pages, byte for byte, with
 * expected strings written out in full. Each project case is a list of file rows and a status,
 * which both renderers get unchanged, so one row shows how the two formats differ. The rows start
 * as short literals that a helper turns into the renderer's own row type. A last test looks at the
 * version list alone. The tests share no mutable state and can run in any order.
 */
#include "simple/render.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace marlith {
namespace {

// The defaults let a case name just the fields it is about. C++ wants designated initializers in
// declaration order, so moving a field here can stop the cases below from compiling.
struct RowSpec {
  std::string filename;
  std::string sha256;
  // Left empty, the version is taken from the file name where that works:
  // demo-1.10-py3-none-any.whl yields 1.10, README yields none.
  std::optional<std::string> version = std::nullopt;
  // A false flag gives no HTML attribute and "yanked":false in JSON. A true flag and an empty
  // reason look the same in HTML, data-yanked="", but JSON keeps them apart as true and "".
  Yanked yanked = Yanked::flag(false);
  std::optional<std::string> requires_python = std::nullopt;
  std::optional<std::string> upload_time = std::nullopt;
  // Independent of metadata_sha256 on purpose. The flag alone renders as true, and the flag with a
  // digest renders the digest.
  bool has_metadata = false;
  std::optional<std::string> metadata_sha256 = std::nullopt;
  bool has_provenance = false;
  std::uint64_t size = 0;
};

// Takes the spec by value so its strings can be moved out. A field added to RowSpec has to be
// copied here too, or cases that set it would render the default of FileRow without any error.
FileRow row(RowSpec s) {
  FileRow r;
  r.filename = std::move(s.filename);
  r.sha256 = std::move(s.sha256);
  r.version = std::move(s.version);
  r.yanked = std::move(s.yanked);
  r.requires_python = std::move(s.requires_python);
  r.upload_time = std::move(s.upload_time);
  r.has_core_metadata = s.has_metadata;
  r.core_metadata_digest = std::move(s.metadata_sha256);
  r.has_provenance = s.has_provenance;
  r.size = s.size;
  return r;
}

// Stops right after the version tag because a project page may put its status tags between that
// and the title. The root page and active projects go straight on to the title.
constexpr std::string_view kHead = R"(<html><head><meta name="pypi:repository-version" content="1.4">)";

// g++ 12 takes the inlined copies in `std::string(...) + "..."` for accesses past a small
// string's inline buffer (-Warray-bounds, -Wstringop-overflow, -Wstringop-overread), and a
// fully built case table for one read before it is set (-Wmaybe-uninitialized). Each one
// silenced brings up the next; the strings are long and live on the heap.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
TEST(RenderRoot, GoldenBytes) {
  struct Case {
    const char* label;
    std::vector<std::string> names;
    std::string html_body;
    std::string json_projects;
  };
  const std::string odd = "q\x01\b\t\n\f\r\x1f\\/\x7f\xc3\xa9";
  // A double quote becomes &quot; inside the href but stays bare in the link text, and an
  // apostrophe is left alone in both. The non-ASCII case leaves its raw literals for \x7f\xc3\xa9
  // because a raw string would keep those escapes as plain characters.
  const Case cases[] = {
      {"empty", {}, "", ""},
      {"one", {"demo"}, R"(<a href="/simple/demo/">demo</a><br/>)", R"({"name":"demo","url":"/simple/demo/"})"},
      {"escapes",
       {"demo", R"(a&b<c>"d'e)"},
       R"(<a href="/simple/demo/">demo</a><br/><a href="/simple/a&amp;b&lt;c&gt;&quot;d'e/">a&amp;b&lt;c&gt;"d'e</a><br/>)",
       R"({"name":"demo","url":"/simple/demo/"},{"name":"a&b<c>\"d'e","url":"/simple/a&b<c>\"d'e/"})"},
      {"controls and non-ASCII",
       {odd},
       "<a href=\"/simple/" + odd + "/\">" + odd + "</a><br/>",
       R"({"name":"q\u0001\b\t\n\f\r\u001f\\/)"
       "\x7f\xc3\xa9"
       R"(","url":"/simple/q\u0001\b\t\n\f\r\u001f\\/)"
       "\x7f\xc3\xa9"
       R"(/"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(render_root_index_html(c.names),
              std::string(kHead) + "<title>Simple index</title></head><body>" + c.html_body + "</body></html>");
    EXPECT_EQ(render_root_index_json(c.names),
              R"({"meta":{"api-version":"1.4"},"projects":[)" + c.json_projects + "]}");
  }
}

TEST(RenderProject, GoldenBytes) {
  struct Case {
    const char* label;
    std::string project;
    std::vector<FileRow> rows;
    // The reason has three forms: absent writes no reason, an empty one is still written as an
    // empty value, and for an active project neither status nor reason appears.
    ProjectStatusDoc status;
    std::string html;
    std::string json;
  };
  // The largest 64-bit value, 18446744073709551615, must come out digit for digit. A detour
  // through a signed integer or a double would change it.
  const std::uint64_t max_size = std::numeric_limits<std::uint64_t>::max();
  // In the quarantined case the files keep their input order while the versions are gathered
  // apart: two rows say 1.0 and one wheel name gives 1.10, so the list is ["1.0","1.10"]. Upload
  // time and size show up in JSON but not in HTML.
  const Case cases[] = {
      {"no files, active with a reason",
       "demo",
       {},
       {ProjectStatus::Active, "ignored"},
       std::string(kHead) + "<title>Links for demo</title></head><body></body></html>",
       R"({"meta":{"api-version":"1.4"},"name":"demo","versions":[],"files":[]})"},
      {"archived with an empty reason",
       "demo",
       {},
       {ProjectStatus::Archived, ""},
       std::string(kHead) +
           R"(<meta name="pypi:project-status" content="archived"><meta name="pypi:project-status-reason" content="">)"
           "<title>Links for demo</title></head><body></body></html>",
       R"({"meta":{"api-version":"1.4"},"name":"demo","project-status":{"status":"archived","reason":""},"versions":[],"files":[]})"},
      {"yanked, requires-python, metadata, provenance, quarantined",
       "demo",
       {
           row({.filename = "demo-1.0.tar.gz",
                .sha256 = "aa",
                .version = "1.0",
                .requires_python = ">=3.8",
                .upload_time = "2024-01-01T00:00:00Z",
                .size = 10}),
           row({.filename = "demo-1.10-py3-none-any.whl",
                .sha256 = "bb",
                .yanked = Yanked::flag(true),
                .has_metadata = true,
                .has_provenance = true,
                .size = 2000}),
           row({.filename = "demo-1.0-py3-none-any.whl",
                .sha256 = "cc",
                .version = "1.0",
                .yanked = Yanked::reason(R"(broken <b> & "bad")"),
                .requires_python = R"(<4,>=3.8 & "x")",
                .has_metadata = true,
                .metadata_sha256 = "abc"}),
           // A digest without the flag shows nothing; no version can be taken from the name.
           row({.filename = "README",
                .sha256 = "dd",
                .yanked = Yanked::reason(""),
                .metadata_sha256 = "zz",
                .size = max_size}),
       },
       {ProjectStatus::Quarantined, "mal<ware>"},
       std::string(kHead) +
           R"(<meta name="pypi:project-status" content="quarantined"><meta name="pypi:project-status-reason" content="mal&lt;ware&gt;">)"
           "<title>Links for demo</title></head><body>"
           R"(<a href="/files/demo/demo-1.0.tar.gz#sha256=aa" data-requires-python="&gt;=3.8">demo-1.0.tar.gz</a><br/>)"
           R"(<a href="/files/demo/demo-1.10-py3-none-any.whl#sha256=bb" data-core-metadata="true" data-dist-info-metadata="true" data-provenance="/files/demo/demo-1.10-py3-none-any.whl.provenance" data-yanked="">demo-1.10-py3-none-any.whl</a><br/>)"
           R"(<a href="/files/demo/demo-1.0-py3-none-any.whl#sha256=cc" data-requires-python="&lt;4,&gt;=3.8 &amp; &quot;x&quot;" data-core-metadata="sha256=abc" data-dist-info-metadata="sha256=abc" data-yanked="broken &lt;b&gt; &amp; &quot;bad&quot;">demo-1.0-py3-none-any.whl</a><br/>)"
           R"(<a href="/files/demo/README#sha256=dd" data-yanked="">README</a><br/>)"
           "</body></html>",
       R"({"meta":{"api-version":"1.4"},"name":"demo","project-status":{"status":"quarantined","reason":"mal<ware>"},"versions":["1.0","1.10"],"files":[)"
       R"({"filename":"demo-1.0.tar.gz","url":"/files/demo/demo-1.0.tar.gz","hashes":{"sha256":"aa"},"size":10,"upload-time":"2024-01-01T00:00:00Z","yanked":false,"requires-python":">=3.8"},)"
       R"({"filename":"demo-1.10-py3-none-any.whl","url":"/files/demo/demo-1.10-py3-none-any.whl","hashes":{"sha256":"bb"},"size":2000,"yanked":true,"core-metadata":true,"provenance":"/files/demo/demo-1.10-py3-none-any.whl.provenance"},)"
       R"({"filename":"demo-1.0-py3-none-any.whl","url":"/files/demo/demo-1.0-py3-none-any.whl","hashes":{"sha256":"cc"},"size":0,"yanked":"broken <b> & \"bad\"","requires-python":"<4,>=3.8 & \"x\"","core-metadata":{"sha256":"abc"}},)"
       R"({"filename":"README","url":"/files/demo/README","hashes":{"sha256":"dd"},"size":18446744073709551615,"yanked":""}]})"},
      {"names needing escapes, deprecated",
       R"(a"b&<>')",
       {row({.filename = R"(x'y"z&.whl)", .sha256 = "ee", .has_provenance = true, .size = 1})},
       {ProjectStatus::Deprecated, std::nullopt},
       std::string(kHead) +
           R"(<meta name="pypi:project-status" content="deprecated">)"
           R"(<title>Links for a"b&amp;&lt;&gt;'</title></head><body>)"
           R"(<a href="/files/a&quot;b&amp;&lt;&gt;'/x'y&quot;z&amp;.whl#sha256=ee" data-provenance="/files/a&quot;b&amp;&lt;&gt;'/x'y&quot;z&amp;.whl.provenance">x'y"z&amp;.whl</a><br/>)"
           "</body></html>",
       R"({"meta":{"api-version":"1.4"},"name":"a\"b&<>'","project-status":{"status":"deprecated"},"versions":[],"files":[)"
       R"({"filename":"x'y\"z&.whl","url":"/files/a\"b&<>'/x'y\"z&.whl","hashes":{"sha256":"ee"},"size":1,"yanked":false,"provenance":"/files/a\"b&<>'/x'y\"z&.whl.provenance"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(render_project_html(c.project, c.rows, c.status), c.html);
    EXPECT_EQ(render_project_json(c.project, c.rows, c.status), c.json);
  }
}
#pragma GCC diagnostic pop

// Versions sort by bytes, not by PEP 440, and each appears once however it was found.
TEST(RenderProject, VersionsAreDistinctInByteOrder) {
  // The names give 2.0 twice and 1.2.0 once. The last two rows carry an explicit version, which
  // wins over the name: p-1.0.zip counts as 1.0rc1, and no 1.0 is listed.
  std::vector<FileRow> rows = {
      row({.filename = "p-2.0.tar.gz", .sha256 = "1"}),
      row({.filename = "p-1.2.0-py3-none-any.whl", .sha256 = "2"}),
      row({.filename = "p-x.zip", .sha256 = "3", .version = "1.10.0"}),
      row({.filename = "p-2.0-py3-none-any.whl", .sha256 = "4"}),
      row({.filename = "p-1.0.zip", .sha256 = "5", .version = "1.0rc1"}),
  };
  // The third character puts 1.0rc1 before 1.10.0, and 1.10.0 before 1.2.0, where a numeric order
  // would have 1.2.0 before 1.10.0.
  auto json = render_project_json("p", rows, {});
  EXPECT_NE(json.find(R"("versions":["1.0rc1","1.10.0","1.2.0","2.0"])"), std::string::npos) << json;
}

}  // namespace
}  // namespace marlith
