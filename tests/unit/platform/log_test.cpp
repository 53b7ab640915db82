#include "platform/log.hpp"
#include "platform/log_counts.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace marlith::platform::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Carriage return, then the ANSI code that erases the whole line. The console writes it ahead of a
// status line, and ahead of a log line while a status is shown.
constexpr std::string_view clear = "\r\x1b[2K";

// 2025-01-31T23:59:59.123456789Z: the nanoseconds must not round up.
const system_clock::time_point fixed_time = sys_days{2025y / 1 / 31} + 23h + 59min + 59s + 123456789ns;

// Inside a fixture, `Setup` names the framework's hook.
using LogSetup = Setup;

class LogTest : public ::testing::Test {
 protected:
  // A setup left over from another test would make the next install fail.
  void SetUp() override { reset_for_tests(); }
  // The installed sink and clock point into this fixture, so the global logger has to be reset
  // before the fixture is destroyed.
  void TearDown() override { reset_for_tests(); }

  // A failed ASSERT leaves only this helper; the calling test runs on.
  void install_capture(LogSetup setup) { ASSERT_TRUE(install_with(setup, capture_sink())); }
  Sink capture_sink() {
    // The bytes are copied, so a chunk does not depend on the logger's buffer. Both lambdas read
    // the fixture when they are called: a test that assigns to `now` changes the timestamp of the
    // next line without a new install.
    return Sink{[this](std::string_view bytes) { chunks.emplace_back(bytes); }, [this] { return now; }};
  }
  std::string output() const {
    std::string all;
    for (const auto& c : chunks) all += c;
    return all;
  }

  std::vector<std::string> chunks;  // appended under the console lock
  system_clock::time_point now = fixed_time;
};

// ---- Filter ---------------------------------------------------------------

struct Probe {
  Level level;
  std::string_view target;
  bool enabled;
};

TEST(LogFilter, DirectivesDecidePerTarget) {
  struct Case {
    std::string_view text;
    std::vector<Probe> probes;
  };
  // In `warn,marlith=debug` the bare level is the fallback and the named one also covers what lies
  // below its target: `marlith::worker` passes Debug but not Trace, while `hyper` passes Warn but
  // not Info.
  const Case cases[] = {
      {"info", {{Level::Info, "x", true}, {Level::Error, "x", true}, {Level::Debug, "x", false}}},
      {"WARN", {{Level::Warn, "x", true}, {Level::Info, "x", false}}},
      {"warn,marlith=debug",
       {{Level::Debug, "marlith::worker", true},
        {Level::Trace, "marlith::worker", false},
        {Level::Info, "hyper", false},
        {Level::Warn, "hyper", true}}},
      // The longest matching target decides, whatever the order of the directives.
      {"marlith=debug,marlith::storage=error",
       {{Level::Warn, "marlith::storage::s3", false},
        {Level::Error, "marlith::storage", true},
        {Level::Debug, "marlith::worker", true}}},
      {"marlith::storage=error,marlith=debug",
       {{Level::Warn, "marlith::storage::s3", false}, {Level::Debug, "marlith::worker", true}}},
      // A target directive alone leaves other targets off.
      {"marlith=trace", {{Level::Trace, "marlith", true}, {Level::Error, "hyper", false}}},
      {"info,hyper=off", {{Level::Error, "hyper::client", false}, {Level::Info, "other", true}}},
      {"off", {{Level::Error, "x", false}}},
      {"", {{Level::Error, "x", false}, {Level::Error, "", false}}},
      // The later of two directives for one target holds.
      {"marlith=debug,marlith=error", {{Level::Warn, "marlith", false}, {Level::Error, "marlith", true}}},
      {"info,marlith=off,marlith=debug", {{Level::Debug, "marlith::worker", true}}},
      {default_filter_text,
       {{Level::Info, "hyper", true},
        {Level::Debug, "hyper", false},
        {Level::Info, "marlith::worker", true},
        {Level::Debug, "marlith::worker", false},
        {Level::Info, "marlith::storage::client::s3", false},
        {Level::Warn, "marlith::storage::client::s3", true},
        {Level::Info, "marlith::storage", true}}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_filter(c.text);
    EXPECT_TRUE(parsed.notices.empty()) << c.text;
    for (const auto& p : c.probes)
      EXPECT_EQ(parsed.filter.enabled(p.level, p.target), p.enabled)
          << "filter `" << c.text << "`, level " << int(p.level) << ", target " << p.target;
  }
}

// A bad piece costs only itself: the others still take effect, and the notices follow the order of
// the text.
TEST(LogFilter, MalformedPiecesAreSkippedWithANotice) {
  struct Case {
    std::string_view text;
    std::vector<std::string> notices;
    // What the filter kept, in its own order rather than the text's: `,, info ,, m = debug,` gives
    // `m` first and the bare level, stored with an empty target, second.
    std::vector<Directive> directives;
  };
  const std::string levels = "trace, debug, info, warn, error or off";
  // The first `=` splits a piece, so in `m=debug=x` the target is `m` and the unknown level
  // `debug=x`. A piece without `=` can only be a level, which is why `verbose` gets a different
  // notice from `marlith=loud`.
  const Case cases[] = {
      {"info,marlith=loud", {"ignoring `marlith=loud`: unknown level `loud`, expected " + levels}, {{"", Level::Info}}},
      {"=debug,marlith=warn", {"ignoring `=debug`: empty target"}, {{"marlith", Level::Warn}}},
      {"verbose", {"ignoring `verbose`: expected a level (" + levels + ") or target=level"}, {}},
      {"a b=info", {"ignoring `a b=info`: invalid target `a b`"}, {}},
      {"x[span]=info", {"ignoring `x[span]=info`: invalid target `x[span]`"}, {}},
      {"m=debug=x", {"ignoring `m=debug=x`: unknown level `debug=x`, expected " + levels}, {}},
      {"m=", {"ignoring `m=`: unknown level ``, expected " + levels}, {}},
      // Empty pieces and blanks around pieces are not errors.
      {",, info ,, m = debug,", {}, {{"m", Level::Debug}, {"", Level::Info}}},
      {"bad1,bad2=nope",
       {"ignoring `bad1`: expected a level (" + levels + ") or target=level",
        "ignoring `bad2=nope`: unknown level `nope`, expected " + levels},
       {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_filter(c.text);
    EXPECT_EQ(parsed.notices, c.notices) << c.text;
    EXPECT_EQ(parsed.filter.directives(), c.directives) << c.text;
  }
}

// ---- Installation ---------------------------------------------------------

TEST_F(LogTest, NothingIsWrittenBeforeInstall) {
  EXPECT_FALSE(enabled(Level::Error, "marlith"));
  error("marlith", "lost");
  // This guard outlives the install below, yet its name is missing from the expected line: a span
  // opened while no logger is installed does not show up later.
  SpanGuard span("s", {{"a", 1}});
  event(Level::Error, "marlith", "lost too");
  install_capture({});
  info("marlith", "first");
  EXPECT_EQ(output(), "2025-01-31T23:59:59.123456Z  INFO marlith: first\n");
}

TEST_F(LogTest, SecondInstallFails) {
  install_capture({});
  // Both ways to install, with a given sink and without one, must refuse once a logger is in
  // place. The list is built before the body runs, so both attempts are over by the first check.
  for (auto r : {install_with({}, capture_sink()), install({})}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Unable to install global subscriber");
  }
  // The first sink stays in place.
  info("marlith", "still here");
  EXPECT_EQ(output(), "2025-01-31T23:59:59.123456Z  INFO marlith: still here\n");
}

// A command's exit status counts the errors that remain: a repair is written at the
// error level, but is no failure; a warning is neither.
TEST_F(LogTest, RepairsAreWrittenAsErrorsButNotCountedAsFailures) {
  install_capture({});
  const std::uint64_t before = errors_written();
  repaired("marlith", "restored", {{"key", "k"}});
  warn("marlith", "odd");
  EXPECT_EQ(errors_written(), before);
  EXPECT_EQ(output(),
            "2025-01-31T23:59:59.123456Z ERROR marlith: restored key=\"k\"\n"
            "2025-01-31T23:59:59.123456Z  WARN marlith: odd\n");
  error("marlith", "still wrong");
  EXPECT_EQ(errors_written(), before + 1);
  // The next error after a repair on the same thread counts again.
  repaired("marlith", "restored");
  error("marlith", "wrong again");
  EXPECT_EQ(errors_written(), before + 2);
}

TEST_F(LogTest, FilterTextOfTheSetup) {
  struct Case {
    // Absent and empty differ: without a value the default filter applies, while an empty text
    // stops even an Error.
    std::optional<std::string> filter;
    std::string notices;  // written at install
    std::vector<Probe> probes;
  };
  const Case cases[] = {
      {std::nullopt, "", {{Level::Info, "x", true}, {Level::Info, "marlith::storage::client", false}}},
      // Not UTF-8: the default filter, without a notice.
      {std::string("debug\xff"), "", {{Level::Info, "x", true}, {Level::Debug, "x", false}}},
      {"", "", {{Level::Error, "x", false}}},
      {"warn,marlith::worker=debug", "", {{Level::Debug, "marlith::worker", true}, {Level::Info, "x", false}}},
      {"trace,hyper=shout",
       "ignoring `hyper=shout`: unknown level `shout`, expected trace, debug, info, warn, error or off\n",
       {{Level::Trace, "hyper", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter.value_or("(absent)"));
    reset_for_tests();
    chunks.clear();
    install_capture({.filter = c.filter});
    // Notices are bare lines, with no timestamp or level in front. They have to be checked before
    // the probes clear `chunks`.
    EXPECT_EQ(output(), c.notices);
    for (const auto& p : c.probes) {
      // Emptied for each probe, so that output found below comes from this one event.
      chunks.clear();
      EXPECT_EQ(enabled(p.level, p.target), p.enabled) << p.target;
      // event() applies the filter itself too, for callers that skip enabled().
      event(p.level, p.target, "m");
      EXPECT_EQ(!output().empty(), p.enabled) << p.target;
    }
  }
}

// ---- Line forms -----------------------------------------------------------

struct LineCase {
  std::string_view name;
  // Called after each of the three installs in GoldenLines, so it has to write exactly one line
  // each time and leave no span open.
  std::function<void()> emit;
  std::string text;
  std::string color;
  std::string json;
};

// The guards are named so that both spans are still open when warn() runs; an unnamed guard would
// close at the end of its own statement. Text shows the outermost span first.
void nested_spans() {
  SpanGuard outer("request", {{"method", "GET"}, {"id", 7}});
  SpanGuard inner("fetch");
  warn("marlith::proxy", "slow upstream", {{"ms", 1500}});
}

// Text lines pad the level on the left to five characters, so INFO and WARN have two blanks after
// the timestamp and the longer names one. JSON writes the level unpadded.
std::vector<LineCase> line_cases() {
  const std::string ts = "2025-01-31T23:59:59.123456Z";
  const std::string cts = "\x1b[2m" + ts + "\x1b[0m ";
  // Codes in the coloured lines: 1 is bold for span names and braces, 2 dim for the timestamp, the
  // target and separators, 3 italic for field names; 31 to 35 colour the levels. The newline of a
  // JSON line stands in an ordinary literal, as `\n` inside a raw string would be two characters.
  return {
      {"message only", [] { info("marlith::worker", "tick"); }, ts + "  INFO marlith::worker: tick\n",
       cts + "\x1b[32m INFO\x1b[0m \x1b[2mmarlith::worker:\x1b[0m tick\n",
       R"({"timestamp":")" + ts +
           R"(","level":"INFO","fields":{"message":"tick"},"target":"marlith::worker"})"
           "\n"},
      {"fields",
       [] {
         error("marlith::upload", "rejected", {{"project", "demo"}, {"size", 12}});
       },
       ts + " ERROR marlith::upload: rejected project=\"demo\" size=12\n",
       cts +
           "\x1b[31mERROR\x1b[0m \x1b[2mmarlith::upload:\x1b[0m rejected \x1b[3mproject\x1b[0m\x1b[2m=\x1b[0m\"demo\" "
           "\x1b[3msize\x1b[0m\x1b[2m=\x1b[0m12\n",
       R"({"timestamp":")" + ts +
           R"(","level":"ERROR","fields":{"message":"rejected","project":"demo","size":12},"target":"marlith::upload"})"
           "\n"},
      {"nested spans", nested_spans,
       ts + "  WARN request{method=\"GET\" id=7}:fetch: marlith::proxy: slow upstream ms=1500\n",
       cts + "\x1b[33m WARN\x1b[0m \x1b[1mrequest{\x1b[0m\x1b[3mmethod\x1b[0m\x1b[2m=\x1b[0m\"GET\" "
             "\x1b[3mid\x1b[0m\x1b[2m=\x1b[0m7\x1b[1m}\x1b[0m\x1b[2m:\x1b[0m\x1b[1mfetch\x1b[0m\x1b[2m:\x1b[0m "
             "\x1b[2mmarlith::proxy:\x1b[0m slow upstream \x1b[3mms\x1b[0m\x1b[2m=\x1b[0m1500\n",
       R"({"timestamp":")" + ts +
           R"(","level":"WARN","fields":{"message":"slow upstream","ms":1500},"target":"marlith::proxy",)"
           R"("span":{"name":"fetch"},"spans":[{"method":"GET","id":7,"name":"request"},{"name":"fetch"}]})"
           "\n"},
      {"empty message",
       [] {
         // With an empty message the text form goes from the target straight to the fields, with a
         // single blank between. JSON keeps the `message` key with an empty string.
         debug("m", "", {{"k", true}});
       },
       ts + " DEBUG m: k=true\n", cts + "\x1b[34mDEBUG\x1b[0m \x1b[2mm:\x1b[0m \x1b[3mk\x1b[0m\x1b[2m=\x1b[0mtrue\n",
       R"({"timestamp":")" + ts +
           R"(","level":"DEBUG","fields":{"message":"","k":true},"target":"m"})"
           "\n"},
      {"trace", [] { trace("m", "deep"); }, ts + " TRACE m: deep\n",
       cts + "\x1b[35mTRACE\x1b[0m \x1b[2mm:\x1b[0m deep\n",
       R"({"timestamp":")" + ts +
           R"(","level":"TRACE","fields":{"message":"deep"},"target":"m"})"
           "\n"},
  };
}

TEST_F(LogTest, GoldenLines) {
  for (const auto& c : line_cases()) {
    SCOPED_TRACE(c.name);
    // The filter is opened to trace because the default would drop the DEBUG and TRACE cases. The
    // pointers refer to strings of `c`, which lives until the end of this pass.
    const std::pair<LogSetup, const std::string*> forms[] = {
        {{.format = Format::Text, .filter = "trace"}, &c.text},
        {{.format = Format::Text, .filter = "trace", .color = true}, &c.color},
        // Colour is never used in JSON lines, even when asked for.
        {{.format = Format::Json, .filter = "trace", .color = true}, &c.json},
    };
    for (const auto& [setup, expected] : forms) {
      reset_for_tests();
      chunks.clear();
      install_capture(setup);
      c.emit();
      // A log line has to arrive as a single write; in pieces it could be broken up by another
      // writer. The check also guards the access to `chunks[0]`.
      ASSERT_EQ(chunks.size(), 1u);
      EXPECT_EQ(chunks[0], *expected);
    }
    // Checks the expected literal itself, which is written by hand and has to be valid JSON.
    EXPECT_NO_THROW(boost::json::parse(c.json));
  }
}

TEST_F(LogTest, FieldValueKinds) {
  const std::string owned = "owned text";
  const Error err = Error("disk full").context("writing spool");
  struct Case {
    std::string_view name;
    // The `temporary` case is made from a string that is gone by the time the loop logs it, so a
    // FieldValue has to hold the text itself.
    FieldValue value;
    std::string text;  // the value as written in a text line
    std::string json;  // and in a JSON line
  };
  const Case cases[] = {
      {"view", std::string_view("a b"), R"("a b")", R"("a b")"},
      {"string", owned, R"("owned text")", R"("owned text")"},
      {"temporary", std::string("moved"), R"("moved")", R"("moved")"},
      {"negative", -42, "-42", "-42"},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808", "-9223372036854775808"},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615", "18446744073709551615"},
      {"double", 1.5, "1.5", "1.5"},
      {"small double", 1e-7, "1e-07", "1e-07"},
      {"nan", std::nan(""), "nan", R"("nan")"},
      {"infinity", -std::numeric_limits<double>::infinity(), "-inf", R"("-inf")"},
      {"true", true, "true", "true"},
      {"false", false, "false", "false"},
      {"error", err, R"("writing spool: disk full")", R"("writing spool: disk full")"},
      {"escapes", "q\"b\\s\n\t\r\b\f\x01\x1f\x7f",
       R"("q\"b\\s\n\t\r\b\f\u0001\u001f)"
       "\x7f\"",
       R"("q\"b\\s\n\t\r\b\f\u0001\u001f)"
       "\x7f\""},
      {"utf-8", "h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6", "\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6\"",
       "\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6\""},
      // Bytes that are not UTF-8 (stray, overlong, surrogate, cut short) become U+FFFD.
      {"not utf-8", "a\xff\xc0\xaf\xed\xa0\x80z\xe2\x82",
       "\"a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
       "\xef\xbf\xbd\xef\xbf\xbdz\xef\xbf\xbd\xef\xbf\xbd\"",
       "\"a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  const std::string prefix = "2025-01-31T23:59:59.123456Z  INFO t: m v=";
  // Left open after the key; the check below adds the value and closes both objects.
  const std::string json_prefix =
      R"({"timestamp":"2025-01-31T23:59:59.123456Z","level":"INFO","fields":{"message":"m","v":)";
  for (Format format : {Format::Text, Format::Json}) {
    reset_for_tests();
    install_capture({.format = format});
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      chunks.clear();
      info("t", "m", {{"v", c.value}});
      ASSERT_EQ(chunks.size(), 1u);
      if (format == Format::Text) {
        EXPECT_EQ(chunks[0], prefix + c.text + "\n");
      } else {
        EXPECT_EQ(chunks[0], json_prefix + c.json +
                                 R"(},"target":"t"})"
                                 "\n");
        // Raw control characters or broken UTF-8 would make this throw, so it checks the escaping
        // independently of the expected text.
        EXPECT_NO_THROW(boost::json::parse(chunks[0]));
      }
    }
  }
}

TEST_F(LogTest, JsonKeysAndTypesReadBack) {
  install_capture({.format = Format::Json});
  {
    SpanGuard outer("outer", {{"bucket", "b1"}});
    SpanGuard inner("inner", {{"try", 2u}});
    info("marlith::replicate", "copied",
         {{"key", "packages/a"}, {"bytes", std::uint64_t(1) << 40}, {"delta", -3}, {"ratio", 0.25}, {"ok", true}});
  }
  ASSERT_EQ(chunks.size(), 1u);
  auto v = boost::json::parse(chunks[0]);
  const auto& obj = v.as_object();
  // Boost.JSON objects keep insertion order, so this list also shows the order in which the keys
  // were written.
  std::vector<std::string_view> keys;
  for (const auto& kv : obj) keys.push_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string_view>{"timestamp", "level", "fields", "target", "span", "spans"}));
  const auto& fields = obj.at("fields").as_object();
  EXPECT_EQ(fields.at("message").as_string(), "copied");
  EXPECT_EQ(fields.at("key").as_string(), "packages/a");
  // 2^40 fits a signed 64-bit number, so the parser stores it as int64 and as_uint64() would
  // throw; to_number() converts.
  EXPECT_EQ(fields.at("bytes").to_number<std::uint64_t>(), std::uint64_t(1) << 40);
  EXPECT_EQ(fields.at("delta").as_int64(), -3);
  EXPECT_EQ(fields.at("ratio").as_double(), 0.25);
  EXPECT_EQ(fields.at("ok").as_bool(), true);
  // `span` is the innermost span, `spans` runs from the outermost inwards. Boost.JSON compares
  // objects without regard to key order, so the place of `name` is checked by GoldenLines only.
  EXPECT_EQ(obj.at("span"), boost::json::parse(R"({"try":2,"name":"inner"})"));
  EXPECT_EQ(obj.at("spans"), boost::json::parse(R"([{"bucket":"b1","name":"outer"},{"try":2,"name":"inner"}])"));
}

TEST_F(LogTest, Timestamps) {
  struct Case {
    system_clock::time_point time;
    std::string text;
  };
  // Digits past the microsecond are cut: 999999999ns gives `.999999`, not the next second. Half a
  // second before the epoch has to round down to 23:59:59 plus .500000; rounding toward zero would
  // land on 00:00:00 with a negative fraction.
  const Case cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
      {sys_days{2024y / 2 / 29} + 12h + 3min + 4s + 5us, "2024-02-29T12:03:04.000005Z"},
      {sys_days{2025y / 1 / 31} + 23h + 59min + 59s + 999999999ns, "2025-01-31T23:59:59.999999Z"},
      {sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 500ms, "1969-12-31T23:59:59.500000Z"},
  };
  install_capture({});
  for (const auto& c : cases) {
    chunks.clear();
    now = c.time;
    info("t", "m");
    EXPECT_EQ(output(), c.text + "  INFO t: m\n");
  }
}

TEST_F(LogTest, SpansEndWithTheirGuardAndStayOnTheirThread) {
  install_capture({});
  {
    SpanGuard s("job", {{"n", 1}});
    // Joined at once, which fixes its line ahead of `inside`. The span is open on the other thread
    // only, so this line carries no `job` prefix.
    std::thread([] { info("t", "elsewhere"); }).join();
    info("t", "inside");
  }
  info("t", "after");
  const std::string ts = "2025-01-31T23:59:59.123456Z  INFO ";
  EXPECT_EQ(output(), ts + "t: elsewhere\n" + ts + "job{n=1}: t: inside\n" + ts + "t: after\n");
}

// ---- Console --------------------------------------------------------------

TEST_F(LogTest, LinesStepAroundTheStatusLine) {
  install_capture({});
  const std::string line = "2025-01-31T23:59:59.123456Z  INFO t: m\n";
  // Writes at once and without a newline, so the cursor stays on the status line for the next
  // erase.
  set_status_line("12/40 files");
  info("t", "m");
  set_status_line("13/40 files");
  info("t", "m");
  set_status_line("");
  info("t", "m");
  // While a status is shown, erase code, log line and repeated status form one write. Clearing the
  // status writes just the erase code, and after that a log line goes out bare.
  const std::vector<std::string> expected = {
      std::string(clear) + "12/40 files",
      std::string(clear) + line + "12/40 files",
      std::string(clear) + "13/40 files",
      std::string(clear) + line + "13/40 files",
      std::string(clear),
      line,
  };
  EXPECT_EQ(chunks, expected);
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  install_capture({});
  constexpr int threads = 8, per_thread = 300;
  const std::string padding(1500, 'x');
  std::vector<std::thread> pool;
  // `t` is captured by value because the loop changes it while threads already run.
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) info("t", padding, {{"thread", t}, {"seq", i}});
    });
  pool.emplace_back([] {
    for (int i = 0; i < 200; ++i) set_status_line("s" + std::to_string(i));
  });
  // `chunks` is read below without a lock, which requires that every writer has ended.
  for (auto& th : pool) th.join();

  // The whole chunk has to match, so half a line or two lines in one write fail. Groups: 1 the
  // erase code, 2 the thread, 3 its sequence number, 4 the status shown again. One digit is enough
  // for threads 0 to 7.
  const std::regex line_re(
      "(\r\x1b\\[2K)?2025-01-31T23:59:59\\.123456Z  INFO t: x{1500} thread=(\\d) seq=(\\d+)\n(s\\d+)?");
  const std::regex status_re("\r\x1b\\[2Ks\\d+");
  std::vector<int> next(threads, 0);
  for (const auto& chunk : chunks) {
    std::smatch m;
    if (std::regex_match(chunk, status_re)) continue;
    ASSERT_TRUE(std::regex_match(chunk, m, line_re)) << chunk.substr(0, 80);
    // A status line is cleared before the log line and shown again after it.
    EXPECT_EQ(m[1].matched, m[4].matched);
    int t = std::stoi(m[2]);
    // Threads may mix in any order, but the lines of one thread must keep theirs: `next[t]` is the
    // only number accepted, and it then moves on by one.
    EXPECT_EQ(std::stoi(m[3]), next[t]++);
  }
  EXPECT_EQ(next, std::vector<int>(threads, per_thread));
}

}  // namespace
}  // namespace marlith::platform::log
