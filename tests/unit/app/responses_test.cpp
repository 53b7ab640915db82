/*
 * Checks the small response builders: JSON answers, the bare 404 and the fallback taken when a
 * header cannot be assembled. The fixture installs a log sink that stores each line, so a test can
 * see which calls logged and what they wrote. `lines` holds everything since SetUp, or since
 * only_event() last emptied it. In the first two tests the tables hold finished responses, so the
 * builders have run in row order before the loop starts; the not-found test relies on this to pair
 * line i with row i.
 */
#include "app/responses.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "platform/log.hpp"

namespace marlith {
namespace {

namespace log = platform::log;

// Reads just the two in-memory forms. Other alternatives come back as an empty string, so an empty
// result alone does not prove that there is no body; the not-found test checks for monostate
// instead.
std::string body_text(const http::Response& r) {
  if (auto* s = std::get_if<std::string>(&r.body)) return *s;
  if (auto* s = std::get_if<std::string_view>(&r.body)) return std::string(*s);
  return {};
}

std::vector<std::pair<std::string, std::string>> header_list(const http::Response& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto f : r.headers) out.emplace_back(f.name, f.value);
  return out;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Captures the warn events as parsed JSON lines.
class ResponsesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::reset_for_tests();
    // Read misses are logged at debug level, so a stricter filter would hide them. The clock is
    // fixed at the epoch, which keeps the output the same on every run.
    ASSERT_TRUE(log::install_with({.format = log::Format::Json, .filter = "debug"},
                                  log::Sink{[this](std::string_view line) { lines.emplace_back(line); },
                                            [] { return std::chrono::system_clock::time_point{}; }}));
  }
  // The sink refers to this fixture, so it has to go before the fixture does.
  void TearDown() override { log::reset_for_tests(); }

  // The one event logged since the last call.
  boost::json::object only_event() {
    // ASSERT_EQ cannot be used in a function that returns a value, so the empty case is handled
    // separately below to keep front() valid.
    EXPECT_EQ(lines.size(), 1u);
    if (lines.empty()) return {};
    auto v = boost::json::parse(lines.front());
    // Emptying the list lets the next call count only newer events, and lets a later row check
    // that nothing was logged.
    lines.clear();
    return v.as_object();
  }

  std::vector<std::string> lines;
};

TEST_F(ResponsesTest, JsonBuildersSetTwoHeadersAndTheBodyAsGiven) {
  struct Case {
    http::Response response;
    unsigned status;
    std::string cache_control;
    std::string body;
  };
  // The status does not affect the headers, and an empty body still gets both of them.
  Case cases[] = {
      {json_no_cache_response(200, R"({"status":"ok"})"), 200, "no-cache", R"({"status":"ok"})"},
      {json_no_cache_response(503, R"({"error":"bucket topology mismatch; writes are fenced"})"), 503, "no-cache",
       R"({"error":"bucket topology mismatch; writes are fenced"})"},
      {json_no_store_response(403, R"({"blocked":true})"), 403, "no-store", R"({"blocked":true})"},
      {json_no_store_response(200, ""), 200, "no-store", ""},
      // Not validated: the caller serialised it.
      {json_no_store_response(200, "not json\n"), 200, "no-store", "not json\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(c.response.status, c.status);
    EXPECT_EQ(header_list(c.response),
              (HeaderList{{"content-type", "application/json"}, {"cache-control", c.cache_control}}));
    EXPECT_EQ(body_text(c.response), c.body);
  }
  // None of these builders logs, not even for a 403 or 503.
  EXPECT_TRUE(lines.empty());
}

TEST_F(ResponsesTest, NotFoundIsBareAndLogsTheReason) {
  struct Case {
    http::Response response;
    std::string error_field;
    std::string name = {};  // the `name` and `key` fields, when given
    std::string key = {};
  };
  // A plain reason is logged in quoted and escaped form, so a newline in it appears as `\n` and
  // cannot split the line. An Error is logged without quotes as its chain, outermost context
  // first: `reading index: no such key`.
  Case cases[] = {
      {not_found_response("not an artifact"), R"("not an artifact")"},
      {not_found_response("a \"quoted\" \\ name\n"), R"("a \"quoted\" \\ name\n")"},
      {not_found_response(Error("no such key", ErrorKind::NotFound).context("reading index")),
       "reading index: no such key"},
      {not_found_response("no such package", {.name = "demo"}), R"("no such package")", "demo"},
      {not_found_response("no such index", {.key = "simple/demo/index.html"}), R"("no such index")", "",
       "simple/demo/index.html"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.error_field);
    EXPECT_EQ(c.response.status, 404u);
    EXPECT_TRUE(c.response.headers.empty());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(c.response.body));
  }
  // Fatal, because the loop below uses the line number as an index into `cases`.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto event = boost::json::parse(lines[i]).as_object();
    // A miss is ordinary: a debug line, not a warning anyone can flood the log with.
    EXPECT_EQ(event.at("level"), "DEBUG");
    EXPECT_EQ(event.at("target"), "marlith::app");
    const auto& fields = event.at("fields").as_object();
    // The message, what was asked for (when known) and `error`; nothing else about the request.
    const std::size_t named = (cases[i].name.empty() ? 0 : 1) + (cases[i].key.empty() ? 0 : 1);
    // An empty name or key in a row means it was not passed, and its field must then be missing
    // rather than blank. The `demo` row expects three fields: message, error and name.
    EXPECT_EQ(fields.size(), 2u + named);
    EXPECT_EQ(fields.at("message"), "read miss");
    EXPECT_EQ(fields.at("error").as_string(), cases[i].error_field);
    if (!cases[i].name.empty()) {
      EXPECT_EQ(fields.at("name").as_string(), cases[i].name);
    }
    if (!cases[i].key.empty()) {
      EXPECT_EQ(fields.at("key").as_string(), cases[i].key);
    }
  }
}

TEST_F(ResponsesTest, AssemblyFailureFallsBackToNotFound) {
  struct Case {
    const char* name;
    HeaderField header;
    bool assembles;
  };
  // The NUL row gives its length explicitly, because a view made from the bare literal would stop
  // at the NUL and become the valid value `a`.
  const Case cases[] = {
      {"plain", {"location", "/simple/demo/"}, true},
      {"line break in value", {"location", "/simple/demo/\r\nset-cookie: x=1"}, false},
      {"bare line feed", {"etag", "\"a\nb\""}, false},
      {"NUL in value", {"etag", std::string_view("a\0b", 3)}, false},
      {"space in name", {"bad name", "v"}, false},
      {"empty name", {"", "v"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second header is valid in every row, so a failure shows that one bad field is enough to
    // reject the whole response.
    auto assembled = assemble_response(301, {c.header, {"cache-control", "no-cache"}}, std::string("moved"));
    EXPECT_EQ(assembled.has_value(), c.assembles);
    // The result is moved from here, so has_value() had to be checked first.
    http::Response r = response_or_not_found(std::move(assembled));
    if (c.assembles) {
      EXPECT_EQ(r.status, 301u);
      EXPECT_EQ(header_list(r),
                (HeaderList{{std::string(c.header.name), std::string(c.header.value)}, {"cache-control", "no-cache"}}));
      EXPECT_EQ(body_text(r), "moved");
      // Holds for a passing row wherever it stands in the table, because only_event() clears the
      // list after a failing one.
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(r.status, 404u);
      EXPECT_TRUE(r.headers.empty());
      EXPECT_EQ(body_text(r), "");
      auto event = only_event();
      std::string error(event.at("fields").at("error").as_string());
      // Only the start of the text is compared, so the wording after it may differ from one kind
      // of bad header to another.
      EXPECT_TRUE(error.starts_with("invalid HTTP header")) << error;
    }
  }
}

}  // namespace
}  // namespace marlith
