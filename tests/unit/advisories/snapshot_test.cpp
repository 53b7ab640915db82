// The OSV export archive loader: archive-level refusals and skips, advisory processing
// and version scopes.
#include "advisories/snapshot.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/zip_builder.hpp"

namespace marlith::advisories {
namespace {

namespace asio = boost::asio;
using testing::build_zip;
using testing::ZipMember;

// Builds one advisory as JSON. The tail is placed after the package of the affected entry and the
// extra text after "modified"; both have to bring their own leading comma, or the result is not
// valid JSON.
std::string advisory(std::string_view id, std::string_view name, std::string_view affected_tail = "",
                     std::string_view extra = "") {
  return fmt::format(
      R"({{"id":"{}","modified":"2024-01-02T03:04:05Z"{},"affected":[{{"package":{{"ecosystem":"PyPI","name":"{}"}}{}}}]}})",
      id, extra, name, affected_tail);
}

// A failed expectation does not end the test, so a failed load is reported and the checks go on
// with an empty snapshot instead of reading a result that is not there.
AdvisorySnapshot load(const std::vector<ZipMember>& members) {
  auto s = parse_advisory_zip(build_zip(members));
  EXPECT_TRUE(s) << s.error().to_string();
  return s ? std::move(*s) : AdvisorySnapshot{};
}

// The name is looked up as given, so callers pass the normalized form, such as "foo-bar" for
// "Foo_Bar". An unknown name gives an empty list.
std::vector<std::string> block_ids(const AdvisorySnapshot& s, const std::string& name) {
  std::vector<std::string> out;
  if (auto it = s.block.find(name); it != s.block.end())
    for (const auto& e : it->second) out.push_back(e.id);
  return out;
}

TEST(AdvisoryZip, RefusesWhatIsNoArchiveOrTooLarge) {
  for (std::string bytes : {std::string(), std::string("<html>503</html>")}) {
    auto r = parse_advisory_zip(bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "advisory feed is not a zip");
    // The zip reader's own error is kept as a cause beneath the general message.
    EXPECT_FALSE(r.error().causes().empty());
  }
  // The directory is inflated by repeating a single entry: 100000 repeats plus the entry itself
  // make the 100001 members that the count states. The second layout does the same for exactly
  // 100000, which is still accepted.
  testing::ZipLayout layout;
  layout.fake_count = 100001;
  layout.repeat_times = 100000;
  auto over = parse_advisory_zip(build_zip({{"a.json", "{}"}}, layout));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "advisory feed has 100001 members, over the 100000 ceiling");
  layout.fake_count = 100000;
  layout.repeat_times = 99999;
  EXPECT_TRUE(parse_advisory_zip(build_zip({{"a.json", "{}"}}, layout)));
}

TEST(AdvisoryZip, SkipsMembersItCannotUse) {
  std::string big(kMaxMemberBytes + 1, ' ');
  // Padding brings this member to exactly the size limit, and blanks after a JSON value are
  // allowed, so it has to load. The huge member differs only in going over the limit.
  std::string exact(kMaxMemberBytes - advisory("MAL-3", "exact").size(), ' ');
  // One bad member costs only itself. Skipped are directories, names not ending in lower-case
  // ".json", broken JSON, two documents in one member, oversized content, a wrong checksum, and an
  // entry whose flags carry zip's encryption bit. A name that is nothing but ".json" counts.
  auto s = load({
      {"dir/", ""},
      {"README.md", advisory("MAL-0", "readme")},
      {"UPPER.JSON", advisory("MAL-0", "upper")},
      {"bad.json", "{not json"},
      {"two.json", advisory("MAL-0", "two") + advisory("MAL-0", "two")},
      {"huge.json", advisory("MAL-0", "huge") + big},
      {"exact.json", advisory("MAL-3", "exact") + exact},
      {".json", advisory("MAL-1", "dot-json")},
      {"crc.json", advisory("MAL-0", "crc"), 8, 0, false, std::nullopt, 1234u},
      {"enc.json", advisory("MAL-0", "enc"), 8, 1},
      {"ok.json", advisory("MAL-2", "Foo_Bar")},
  });
  EXPECT_EQ(block_ids(s, "foo-bar"), std::vector<std::string>{"MAL-2"});
  EXPECT_EQ(block_ids(s, "dot-json"), std::vector<std::string>{"MAL-1"});
  EXPECT_EQ(block_ids(s, "exact"), std::vector<std::string>{"MAL-3"});
  for (auto name : {"readme", "upper", "two", "huge", "crc", "enc"}) EXPECT_FALSE(s.block.contains(name)) << name;
  // An archive with no usable member still loads without an error. It is up to the caller to
  // decide what an empty snapshot means.
  auto empty = load({{"dir/", ""}, {"README.md", "x"}, {"A.JSON", "{}"}});
  EXPECT_TRUE(empty.block.empty() && empty.audit.empty());
  EXPECT_FALSE(empty.newest_modified);
}

TEST(AdvisoryZip, InflateBudgetFailsTheLoad) {
  // Each member inflates to a little over 1 MiB, so the five together stay below the 6 MiB budget
  // but go over the one of 3 MiB. The budget covers the sum of the members.
  std::string filler(1 << 20, ' ');
  std::vector<ZipMember> members;
  for (int i = 0; i < 5; ++i) members.push_back({fmt::format("m{}.json", i), advisory("MAL-1", "p") + filler});
  const std::string zip = build_zip(members);
  EXPECT_TRUE(parse_advisory_zip(zip, 6u << 20));
  // Running out of budget fails the whole load instead of skipping the rest, since a snapshot cut
  // short would leave some projects unblocked without notice.
  auto r = parse_advisory_zip(zip, 3u << 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("advisory feed inflates to more than {} bytes", 3u << 20));
}

TEST(AdvisoryZip, ProcessesAdvisories) {
  // This id is 129 characters long, and an advisory with it is dropped altogether, from the audit
  // records as well.
  std::string long_id = "MAL-" + std::string(125, 'x');
  std::string summary600(600, 's');
  // A plain cut at 512 bytes would keep two of the character's three bytes and leave invalid
  // UTF-8. The cut moves back to its start, so 510 bytes remain.
  std::string straddle = std::string(510, 'a') + "\xE2\x82\xAC" + "zz";  // bytes 510..512 hold one character
  auto s = load({
      {"w.json", R"({"id":"MAL-9","withdrawn":"2024-05-01T00:00:00Z","modified":"2024-06-01T00:00:00Z",)"
                 R"("affected":[{"package":{"ecosystem":"PyPI","name":"withdrawn"}}]})"},
      {"long.json", advisory(long_id, "long-id")},
      {"mal4.json", advisory("MAL-", "bare-prefix")},
      {"lower.json", advisory("mal-1", "lower-prefix")},
      {"eco.json", R"({"id":"MAL-5","affected":[{"package":{"ecosystem":"PyPI:extra","name":"eco"}},)"
                   R"({"package":{"ecosystem":"npm","name":"eco"}},{"package":{"ecosystem":"pypi","name":"..."}},)"
                   R"({"package":{"ecosystem":"PYPI","name":"eco-ok"}}]})"},
      {"twice.json",
       R"({"id":"MAL-6","affected":[{"package":{"ecosystem":"PyPI","name":"twice"}},{"package":{"ecosystem":"PyPI","name":"Twice"}}]})"},
      {"twice2.json", R"({"id":"MAL-6","affected":[{"package":{"ecosystem":"PyPI","name":"twice"}}]})"},
      {"sum.json",
       fmt::format(
           R"({{"id":"PYSEC-1","summary":"{}","database_specific":{{"severity":"HIGH"}},"severity":[{{"score":"CVSS"}}],"affected":[{{"package":{{"ecosystem":"PyPI","name":"sum"}}}}]}})",
           summary600)},
      {"cut.json",
       fmt::format(
           R"({{"id":"PYSEC-2","summary":"{}","database_specific":{{"severity":"{}"}},"severity":[{{"score":""}},{{"score":"7.5"}}],"affected":[{{"package":{{"ecosystem":"PyPI","name":"cut"}}}}]}})",
           straddle, std::string(300, 'h'))},
  });
  EXPECT_FALSE(s.block.contains("withdrawn"));
  EXPECT_FALSE(s.audit.contains("withdrawn"));
  ASSERT_TRUE(s.newest_modified);
  // A withdrawn advisory adds no entries, yet its time still counts towards the newest one,
  // because the withdrawal is itself a change.
  EXPECT_EQ(*platform::format_rfc3339(s.newest_modified->instant), "2024-06-01T00:00:00Z");
  EXPECT_FALSE(s.audit.contains("long-id"));
  EXPECT_EQ(block_ids(s, "bare-prefix"), std::vector<std::string>{"MAL-"});
  // The malware prefix is compared with its case. An id in lower case still gives an audit record
  // but never a block entry.
  EXPECT_FALSE(s.block.contains("lower-prefix"));
  EXPECT_TRUE(s.audit.contains("lower-prefix"));
  // The ecosystem is compared without regard to case but as a whole, so "PYPI" is accepted while
  // "PyPI:extra" and "npm" are not.
  EXPECT_EQ(block_ids(s, "eco-ok"), std::vector<std::string>{"MAL-5"});
  EXPECT_FALSE(s.block.contains("eco"));
  // Entries are not merged: the first advisory names the project twice, in two spellings of one
  // normalized name, and the second names it once.
  EXPECT_EQ(block_ids(s, "twice").size(), 3u);
  EXPECT_EQ(s.audit.at("sum")[0].summary.size(), 512u);
  // The severity under "database_specific" is preferred to the score list when both are present.
  EXPECT_EQ(s.audit.at("sum")[0].severity, "HIGH");
  EXPECT_EQ(s.audit.at("cut")[0].summary.size(), 510u);
  // The text of 300 characters is too long to be used as a severity, so the score list is tried,
  // and its blank first score is passed over for "7.5".
  EXPECT_EQ(s.audit.at("cut")[0].severity, "7.5");
  EXPECT_FALSE(s.block.contains("sum"));
}

TEST(AdvisoryZip, CapsSelectedEntriesPerAdvisory) {
  // The npm entry comes first to show that only selected entries count towards the limit. If it
  // took a place, the 1000 would end at p998 and p999 would be missing.
  std::string affected = R"({"package":{"ecosystem":"npm","name":"skipped"}})";
  for (int i = 0; i < 1001; ++i) affected += fmt::format(R"(,{{"package":{{"ecosystem":"PyPI","name":"p{}"}}}})", i);
  auto s = load({{"many.json", fmt::format(R"({{"id":"MAL-7","affected":[{}]}})", affected)}});
  EXPECT_EQ(s.block.size(), 1000u);
  EXPECT_TRUE(s.block.contains("p999"));
  EXPECT_FALSE(s.block.contains("p1000"));
}

TEST(AdvisoryZip, ModifiedCutOff) {
  const auto now = platform::UtcTime{1'700'000'000, 0};
  const auto cutoff = modified_cutoff(now);
  std::optional<platform::OffsetDateTime> newest;
  // The cut-off lies a little after now to allow for clocks that differ: two hours ahead is
  // ignored, half an hour ahead is accepted.
  fold_newest_modified(newest, *platform::format_rfc3339({now.seconds + 7200, 0}), cutoff);
  EXPECT_FALSE(newest);
  fold_newest_modified(newest, *platform::format_rfc3339({now.seconds + 1800, 0}), cutoff);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->instant.seconds, now.seconds + 1800);
  // Neither an unreadable time nor an absent one may clear or change the newest time found so far.
  fold_newest_modified(newest, std::string("not a time"), cutoff);
  fold_newest_modified(newest, std::nullopt, cutoff);
  EXPECT_EQ(newest->instant.seconds, now.seconds + 1800);
  // For this input the cut-off stays at now, with no allowance added on top.
  EXPECT_EQ(modified_cutoff(platform::UtcTime{253402300799, 0}).seconds, 253402300799);
}

struct ScopeCase {
  const char* name;
  const char* affected;  // the affected entry's members after "package"
  const char* expect;    // "all", "versions:a,b", "ranges:lo-hi;lo-"
};

// Turns a scope into one line of text so that a whole case can be compared at once. A range
// without an upper end has nothing after its dash, as in "ranges:1.0-".
std::string describe_scope(const VersionScope& scope) {
  if (std::holds_alternative<ScopeAll>(scope)) return "all";
  if (const auto* v = std::get_if<ScopeVersions>(&scope)) {
    std::string out = "versions:";
    for (std::size_t i = 0; i < v->versions.size(); ++i) out += (i ? "," : "") + v->versions[i];
    return out;
  }
  std::string out = "ranges:";
  const auto& r = std::get<ScopeRanges>(scope).ranges;
  for (std::size_t i = 0; i < r.size(); ++i)
    out += (i ? ";" : "") + r[i].introduced.to_string() + "-" + (r[i].fixed ? r[i].fixed->to_string() : "");
  return out;
}

TEST(AdvisoryZip, VersionScopes) {
  // Where the data is unclear, the scope gets wider and not narrower. A fix that does not parse,
  // such as a commit id, leaves the range open, and a fix without a start covers everything. A
  // start at 0 with no fix also covers everything, even beside a version list. A second
  // introduction leaves the first range open and begins a new one.
  const ScopeCase cases[] = {
      {"introduced 0 alone", R"("ranges":[{"events":[{"introduced":"0"}]}],"versions":["1.0"])", "all"},
      {"0 then fixed", R"("ranges":[{"events":[{"introduced":"0"},{"fixed":"1.2"}]}])", "ranges:0-1.2"},
      {"unparsable fix", R"("ranges":[{"events":[{"introduced":"1.0"},{"fixed":"not-a-version!"}]}])", "ranges:1.0-"},
      {"versions only", R"("versions":["1.0","1.1"])", "versions:1.0,1.1"},
      {"nothing", "", "all"},
      {"fix without start", R"("ranges":[{"events":[{"fixed":"2.0"}]}])", "all"},
      {"two introductions", R"("ranges":[{"events":[{"introduced":"1.0"},{"introduced":"2.0"},{"fixed":"3.0"}]}])",
       "ranges:1.0-;2.0-3.0"},
      {"git range", R"("ranges":[{"type":"GIT","repo":"r","events":[{"introduced":"0"},{"fixed":"abc123"}]}])",
       "ranges:0-"},
  };
  for (const auto& c : cases) {
    // The comma is added only when members follow; an empty case would otherwise end the object
    // with a stray comma and fail to parse.
    std::string doc =
        fmt::format(R"({{"id":"MAL-1","affected":[{{"package":{{"ecosystem":"PyPI","name":"x"}}{}{}}}]}})",
                    *c.affected ? "," : "", c.affected);
    auto advisory = parse_osv_advisory(doc);
    ASSERT_TRUE(advisory) << c.name;
    EXPECT_EQ(describe_scope(affected_versions_or_all(advisory->affected[0])), c.expect) << c.name;
  }
}

TEST(AdvisoryZip, DigestOnTheBlockingPool) {
  auto bytes = std::make_shared<const std::string>(build_zip({{"a.json", advisory("MAL-1", "a")}}));
  asio::io_context io;
  std::optional<Result<std::shared_ptr<const AdvisorySnapshot>>> out;
  asio::co_spawn(io, parse_feed_blocking(bytes), [&](std::exception_ptr, auto r) { out = std::move(r); });
  // Returns only once the coroutine has finished, so the result is in place before it is checked.
  io.run();
  ASSERT_TRUE(out && *out);
  // The 32 bytes of a SHA-256 digest are written as 64 hexadecimal characters.
  EXPECT_EQ((**out)->feed_sha256.size(), 64u);
  // A malware advisory is counted among the audit records too, and not only in the block map.
  EXPECT_EQ(audit_record_count(***out), 1u);
}

}  // namespace
}  // namespace marlith::advisories
