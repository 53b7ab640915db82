/*
 * Checks the pieces of `serve` that run around the server itself: the start banner, the root index
 * views written to fresh storage, the defaults of the application state, how the end of the server
 * task settles the shutdown, and the parsing of the bind address. Apart from the check of the
 * defaults, the tests are tables of inputs and expected results. They share no state but the
 * process-wide logger, which the shutdown test installs and resets for each row.
 */
#include "server/serve_cmd.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "platform/log.hpp"
#include "support/memory_storage.hpp"

namespace marlith {
namespace {

namespace asio = boost::asio;

TEST(ReadyBannerTest, UploadsAndReadsLines) {
  struct Case {
    Credentials credentials;
    std::string uploads;
    std::string reads;
  };
  // An admin pair alone allows uploads, so the last row says "admin"; an uploader pair alone does
  // not open the admin operations, and the line says so. A read pair is what turns the reads line
  // to "require auth".
  const std::vector<Case> cases = {
      {{},
       "disabled — read-only (set --admin-user / --uploader-user to enable), each with its password "
       "(MARLITH_ADMIN_PASS / MARLITH_UPLOADER_PASS)",
       "public, no auth"},
      {{.uploader_user = "u", .uploader_pass = "p"},
       "uploader  (no admin: mirror, delete, yank disabled)",
       "public, no auth"},
      {{.uploader_user = "u", .uploader_pass = "p", .admin_user = "a", .admin_pass = "q"},
       "admin, uploader",
       "public, no auth"},
      {{.admin_user = "a", .admin_pass = "q", .read_user = "r", .read_pass = "s"}, "admin", "require auth"},
  };
  for (const auto& c : cases) {
    AccessGates gates(c.credentials);
    EXPECT_EQ(ready_banner("1.2.3 (abc1234)", "0.0.0.0:8080", "disk · /srv/p", gates),
              "\n  🐍 marlith 1.2.3 (abc1234) — ready\n\n     url       http://0.0.0.0:8080\n"
              "     storage   disk · /srv/p\n     uploads   " +
                  c.uploads + "\n     reads     " + c.reads + "\n\n     ctrl-c to stop\n\n");
  }
}

// Takes the handle and the views by value so the coroutine frame owns them while it is suspended;
// the result leaves through a reference because the spawn is detached.
asio::awaitable<void> write_views(storage::StorageHandle storage, RootViews views, Result<void>& out) {
  out = co_await write_missing_root_views(std::move(storage), std::move(views));
}

TEST(RootViewsTest, OnlyMissingViewsAreWritten) {
  struct Case {
    const char* name;
    bool html_present;
    bool json_present;
    bool views_built;
    std::vector<std::string> keys_after;
    bool rival_json = false;
  };
  const std::vector<Case> cases = {
      {"fresh storage", false, false, true, {"simple/index.html", "simple/index.json"}},
      {"html present: json only", true, false, true, {"simple/index.html", "simple/index.json"}},
      {"both present", true, true, true, {"simple/index.html", "simple/index.json"}},
      {"no encoders: nothing written", false, false, false, {}},
      {"a rival's index stands", false, false, true, {"simple/index.html", "simple/index.json"}, true},
  };
  for (const auto& c : cases) {
    auto storage = storage::MemoryStorage::create();
    if (c.html_present) storage->set("simple/index.html", "old html");
    if (c.json_present) storage->set("simple/index.json", "old json");
    // A node starting beside this one publishes its index between the check and the write.
    if (c.rival_json) storage->rival_write("simple/index.json", "rival json");
    RootViews views;
    if (c.views_built) views = {.html = "new html", .json = "new json"};
    asio::io_context io;
    // Starts as a failure, so a coroutine that never reached its end would not pass for a success.
    Result<void> out = fail("not run");
    asio::co_spawn(io, write_views(storage, views, out), asio::detached);
    io.run();
    // Finding a rival's index at the write is no error: that row passes here too, and below the
    // rival's text must still be in place.
    ASSERT_TRUE(out) << c.name << ": " << out.error().to_string();
    EXPECT_EQ(storage->keys(), c.keys_after) << c.name;
    if (c.html_present) {
      EXPECT_EQ(storage->peek("simple/index.html"), "old html") << c.name;
    }
    if (c.views_built && !c.json_present) {
      EXPECT_EQ(storage->peek("simple/index.json"), c.rival_json ? "rival json" : "new json") << c.name;
    }
  }
}

TEST(AppStateTest, UploadBudgetPermits) {
  // A setting of 1 gives 64 permits, so 4 gives 256; 0 stands for the maximum. 2^58 * 64 is 2^64,
  // which wraps to 0 in 64 bits: that row and the one before it, whose product still fits, check
  // that large settings end at the cap.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
      {0, kUploadBudgetMax},
      {4, 256},
      {1, 64},
      {(std::uint64_t{1} << 58) - 1, kUploadBudgetMax},
      {std::uint64_t{1} << 58, kUploadBudgetMax},
      {std::numeric_limits<std::uint64_t>::max(), kUploadBudgetMax},
  };
  for (const auto& [setting, permits] : cases) EXPECT_EQ(upload_budget_permits(setting), permits) << setting;
}

TEST(AppStateTest, DefaultStateIsReadOnlyWithDefaults) {
  auto state = default_app_state(single_bucket_set(storage::MemoryStorage::create()));
  EXPECT_TRUE(state->gates->is_read_only());
  EXPECT_EQ(state->login_throttle->window_ms(), 300'000u);
  // 256 permits are what a setting of 4 gives in the table above.
  EXPECT_EQ(state->upload_budget->available(), 256u);
  EXPECT_EQ(state->malware_probe_interval.count(), 0);
  EXPECT_FALSE(state->draining->load());
  EXPECT_EQ(state->buckets->buckets().size(), 1u);
}

// How the wait for the server task ends the shutdown: only the server's own
// failure fails `serve`; a time-out or a failed join is logged and passed.
TEST(ShutdownTest, ServerWaitOutcomes) {
  struct Case {
    const char* name;
    // Two layers: the outer Result says whether the wait itself worked, and the failure inside
    // ServeOutcome is the server's own. The outer one may fail without failing the shutdown.
    Result<ServeOutcome> stopped;
    std::optional<std::string> error;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"clean end", ServeOutcome{}, std::nullopt, ""},
      {"server I/O error", ServeOutcome{.failure = Error("accept: too many open files")},
       "server error: accept: too many open files", ""},
      {"wait ran out", fail(ErrorKind::TimedOut, "timed out after 10000 ms"), std::nullopt,
       "graceful shutdown timed out after 10s; forcing exit"},
      {"task threw", fail("task 'http server' threw: boom"), std::nullopt, "server task failed to join"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string logs;
    platform::log::reset_for_tests();
    ASSERT_TRUE(platform::log::install_with(
        {.format = platform::log::Format::Json, .filter = "info"},
        {[&](std::string_view b) { logs += b; }, [] { return std::chrono::system_clock::time_point{}; }}));
    auto settled = settle_server_stop(c.stopped);
    // Taken down before the checks: the sink refers to the local `logs`, and a failing ASSERT
    // leaves the function at once.
    platform::log::reset_for_tests();
    if (c.error) {
      ASSERT_FALSE(settled);
      EXPECT_EQ(settled.error().to_string(), *c.error);
      EXPECT_EQ(logs, "");
    } else {
      EXPECT_TRUE(settled);
      if (c.logged.empty()) EXPECT_EQ(logs, "");
      else EXPECT_NE(logs.find(c.logged), std::string::npos) << logs;
    }
  }
}

TEST(BindAddressTest, HostAndPortOrTheFormExpected) {
  struct Case {
    std::string text;
    std::string host;
    std::uint16_t port;
    std::string error;
  };
  // Brackets around the host are stripped, and port 0 is accepted. Once the text splits into host
  // and port, a bad port gets its own message: out of range, signed, or a service name. A missing
  // separator or an empty host gives the message about the form.
  const std::vector<Case> cases = {
      {"0.0.0.0:8080", "0.0.0.0", 8080, ""},
      {"[::1]:0", "::1", 0, ""},
      {"localhost:65535", "localhost", 65535, ""},
      {"127.0.0.1:99999", "", 0, "invalid port value '99999' in socket address '127.0.0.1:99999': expected 0 to 65535"},
      {"127.0.0.1:+80", "", 0, "invalid port value '+80' in socket address '127.0.0.1:+80': expected 0 to 65535"},
      {"127.0.0.1:http", "", 0, "invalid port value 'http' in socket address '127.0.0.1:http': expected 0 to 65535"},
      {"43670", "", 0, "invalid socket address '43670': expected HOST:PORT, such as 0.0.0.0:8080 or [::1]:8080"},
      {":8080", "", 0, "invalid socket address ':8080': expected HOST:PORT, such as 0.0.0.0:8080 or [::1]:8080"},
      {"[::1]8080", "", 0,
       "invalid socket address '[::1]8080': expected HOST:PORT, such as 0.0.0.0:8080 or [::1]:8080"},
      {"", "", 0, "invalid socket address '': expected HOST:PORT, such as 0.0.0.0:8080 or [::1]:8080"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_bind_addr(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().to_string();
      EXPECT_EQ(parsed->host, c.host);
      EXPECT_EQ(parsed->port, c.port);
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().to_string(), c.error);
    }
  }
}

}  // namespace
}  // namespace marlith
