#include "admin/admin_api.hpp"

#include <gtest/gtest.h>

#include "admin/stats.hpp"
#include "pages/pages.hpp"

namespace marlith::admin {
namespace {

TEST(SanitizeClaimText, TrimsDropsControlsAndCaps) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  // Steps run in the order trim, drop controls, cap, and a text with nothing left becomes nullopt.
  // The cap counts what survives: 100 control characters and 200 letters are 300 in all, yet all
  // 200 letters come out, while 300 letters are cut to 256.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"  my-repo\a  ", "my-repo"},
      {"   ", std::nullopt},
      {"\x01\x02\x7f", std::nullopt},
      {"\x01 a", " a"},  // trimmed before the control character went
      {std::string(300, 'c'), std::string(256, 'c')},
      {std::string(100, '\x05') + std::string(200, 'c'), std::string(200, 'c')},
      {"\xc2\x85x\xc3\xa9", "x\xc3\xa9"},  // U+0085 is a control; é is kept
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_claim_text(c.in), c.out) << c.in.value_or("<none>");
}

TEST(JsonBodyNoStore, SortsMembersAndWritesCompactly) {
  JsonValue::Object o;
  // Members are added in an order that is not alphabetical, so the sorted output can't come from
  // insertion order.
  o["rows"] = JsonValue{JsonValue::Array{}};
  o["note"] = JsonValue{std::string("a\"b")};
  o["generated_unix"] = JsonValue{std::uint64_t{0}};
  auto r = json_body_no_store(JsonValue{std::move(o)});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers.get("cache-control").value_or(""), "no-store");
  EXPECT_EQ(std::get<std::string>(r.body), R"({"generated_unix":0,"note":"a\"b","rows":[]})");
}

TEST(StatsBodies, TopTwentyByCountThenNameAndVersionsMerged) {
  counters::DayMap days;
  // 22 packages tie at 10 downloads, while "many" gets 5 on one day and 6 on the next. Its merged
  // 11 puts it first, leaving 19 places for p00 to p18; p19 is the first left out.
  for (int i = 0; i < 22; ++i) days["2026-03-01"].top[fmt::format("p{:02}/p-1.0.tar.gz", i)] = 10;
  days["2026-03-01"].top["many/many-1.0.tar.gz"] = 5;
  days["2026-03-02"].top["many/many-1.0.tar.gz"] = 6;
  // Day totals are set apart from the per-file counts, which add up to 220 + 11 = 231 over both
  // days. The body's total of 237 is 231 + 6, so it comes from the day totals.
  days["2026-03-01"].total = 231;
  days["2026-03-02"].total = 6;
  auto body = stats_body(days);
  EXPECT_TRUE(
      body.starts_with(R"({"days":{"2026-03-01":231,"2026-03-02":6},"metric":"downloads","top":{"many":11,"p00":10,)"));
  EXPECT_EQ(body.find("p19"), std::string::npos);
  EXPECT_NE(body.find("p18"), std::string::npos);
  EXPECT_TRUE(body.ends_with(R"(},"total":237})"));

  // The sdist and the wheel both parse to version 1.0, giving 2 + 1 = 3; README names no version,
  // so its 4 go under "unknown".
  counters::PackageDays pd{{"2026-03-01", {{"p-1.0.tar.gz", 2}, {"p-1.0-py3-none-any.whl", 1}, {"README", 4}}}};
  EXPECT_EQ(package_stats_body("p", pd),
            R"({"days":{"2026-03-01":{"1.0":3,"unknown":4}},"metric":"downloads","package":"p","total":7})");
}

TEST(Pages, MarkdownIsSafeAndTextIsEscaped) {
  const std::string html = pages::render_markdown(
      "# T\n<script>alert(1)</script>\n\n[x](javascript:alert(1)) [y](https://ok.example/) "
      "[z](mailto:a@b.c) ![i](data:text/html,boom)\n\n<img src=x onerror=alert(1)>");
  // These search for bare substrings, so a refused link target may not survive even as visible
  // text.
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("javascript:"), std::string::npos);
  EXPECT_EQ(html.find("onerror"), std::string::npos);
  EXPECT_EQ(html.find("data:"), std::string::npos);
  EXPECT_NE(html.find("href=\"https://ok.example/\""), std::string::npos);
  EXPECT_NE(html.find("href=\"mailto:a@b.c\""), std::string::npos);
  // Both kinds of quote are escaped, so the result also fits inside an attribute, and the control
  // character is dropped.
  EXPECT_EQ(pages::escape_html("<a href='x'>&\"\x01"), "&lt;a href=&#39;x&#39;&gt;&amp;&quot;");
}

}  // namespace
}  // namespace marlith::admin

namespace marlith::pages {
namespace {

TEST(Pages, AuditPageGoldenBytes) {
  const SiteInfo site{.version = "0.1.0"};
  Report report{.generated_unix = 1700000000, .feed_sha256 = "ab"};
  report.rows.push_back(ReportRow{.package = "evil<script>",
                                  .version = "1.0\"",
                                  .origin = "private",
                                  .advisories = {"GHSA-1", "<img src=x onerror=alert(1)>"},
                                  .severity = "HIGH",
                                  .fixed_in = {"1.1"},
                                  .downloads_30d = 3,
                                  .blocked = true});
  const std::string page = render_audit_page(site, &report, "unused");
  const std::string_view body_start = "<h1>Advisory audit</h1>";
  const auto at = page.find(body_start);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(page.substr(at, page.find("\n<footer>") - at),
            "<h1>Advisory audit</h1><p id=\"advisory-snapshot\">No advisory snapshot is in effect: nothing is "
            "blocked as malware. No feed snapshot is loaded yet: the first fetch of the feed has not completed.</p>"
            "<p>Report built at 2023-11-14T22:13:20Z from feed <code>ab</code>.</p><p id=\"private-note\">Projects "
            "with a private origin are not reported here.</p><table><tr>"
            "<th>Package</th><th>Version</th><th>Advisories</th><th>Severity</th><th>Fixed in</th><th>Downloads</th>"
            "<th>Status</th></tr><tr><td>evil&lt;script&gt;</td><td>1.0&quot;</td><td>GHSA-1, &lt;img src=x "
            "onerror=alert(1)&gt;</td><td>HIGH</td><td>1.1</td><td>3</td><td>blocked</td></tr></table>");
  EXPECT_NE(render_audit_page(site, nullptr, "no advisory snapshot loaded yet")
                .find("<p>no advisory snapshot loaded yet</p>"),
            std::string::npos);
  Report empty;
  const std::string no_rows = render_audit_page(site, &empty, "");
  EXPECT_NE(no_rows.find("No hosted package matches a known advisory."), std::string::npos);
  EXPECT_NE(no_rows.find("Projects with a private origin are not reported here."), std::string::npos);
}

// The page says which advisory data is in effect, how old it is, and why a feed is missing.
TEST(Pages, AuditPageSaysWhichSnapshotIsInEffect) {
  const std::uint64_t now = 1'700'000'000 + 3 * 86400 + 5;
  advisories::AdvisoryState fed;
  auto snapshot = std::make_shared<advisories::AdvisorySnapshot>();
  snapshot->feed_sha256 = "abc";
  snapshot->newest_modified = platform::OffsetDateTime{.instant = {1'700'000'000, 0}};
  fed.snapshot = snapshot;
  advisories::AdvisoryState floor;
  floor.overlay = std::make_shared<const advisories::BlockMap>(advisories::BlockMap{{"evil", {}}, {"worse", {}}});
  const advisories::AdvisoryState empty;
  const std::string floor_lead = "Advisory snapshot in effect: the embedded malware floor";
  const std::string none_lead = "No advisory snapshot is in effect: nothing is blocked as malware.";
  struct Case {
    const advisories::AdvisoryState* state;
    bool configured, await_relay, unreachable, block;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {&fed,
       true,
       false,
       true,
       true,
       {"Advisory snapshot in effect: the advisory feed's, archive <code>abc</code>, newest advisory modified "
        "2023-11-14T22:13:20Z (3 days old).</p>"}},
      {&floor,
       true,
       false,
       false,
       true,
       {floor_lead,
        ", with malware rules for 2 projects; it holds no other advisories. No feed snapshot is loaded yet: "
        "the first fetch of the feed has not completed."}},
      {&floor,
       true,
       false,
       true,
       true,
       {floor_lead, "No feed snapshot is loaded: the feed source was unreachable at the last attempt (see the log)."}},
      {&empty,
       false,
       false,
       false,
       true,
       {none_lead, "the advisory feed is disabled (<code>--advisory-feed \"\"</code>).</p>"}},
      {&empty, false, true, false, true, {none_lead, "one arrives only by <code>PUT /advisories/feed</code>"}},
      {&fed, true, false, false, false, {"Malware blocking is off"}},
  };
  const SiteInfo site{.version = "0.1.0"};
  for (const auto& c : cases) {
    auto standing = advisory_standing(*c.state, c.configured, c.await_relay, c.unreachable, c.block, now);
    const std::string page = render_audit_page(site, nullptr, "no advisory snapshot loaded yet", standing);
    for (const auto& text : c.says) EXPECT_NE(page.find(text), std::string::npos) << text << "\n" << page;
    // The note that no snapshot is loaded stands only where none is.
    EXPECT_EQ(page.find("no advisory snapshot loaded yet") != std::string::npos, c.state != &fed) << page;
  }
}

}  // namespace
}  // namespace marlith::pages
