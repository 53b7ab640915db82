// The blocking start-up load of an explicit feed: a source that drips its body must not
// hold start-up past the fetch limit; the stored snapshot serves instead, or start-up is
// refused when there is none.
#include "advisories/startup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "advisories/advisory_lookups.hpp"
#include "model/layout.hpp"
#include "platform/zip_builder.hpp"
#include "proxy/loopback_upstream.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"

namespace marlith::advisories {
namespace {

namespace asio = boost::asio;
using testing::LoopbackUpstream;

std::string export_naming(std::string_view name) {
  return testing::build_zip(
      {{"a.json", fmt::format(R"({{"id":"MAL-1","modified":"2024-01-01T00:00:00Z",)"
                              R"("affected":[{{"package":{{"ecosystem":"PyPI","name":"{}"}}}}]}})",
                              name)}});
}

TEST(AdvisoryStartup, ADrippingSourceFallsBackToStorageAtTheLimit) {
  asio::io_context io;
  bool dripped_out = false;
  LoopbackUpstream up(io, [&](LoopbackUpstream::Conn& c, const LoopbackUpstream::Request&) -> asio::awaitable<bool> {
    co_await c.write("HTTP/1.1 200 X\r\nContent-Length: 1000000\r\n\r\n");
    asio::steady_timer timer(c.socket.get_executor());
    for (int i = 0; i < 500 && c.socket.is_open(); ++i) {  // one byte each 20 ms, 10 s at most
      boost::system::error_code ec;
      co_await asio::async_write(c.socket, asio::buffer("P", 1), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    dripped_out = true;
    co_return false;
  });
  struct Case {
    const char* name;
    bool stored;
  };
  for (const Case& c : {Case{"stored snapshot", true}, Case{"nothing stored", false}}) {
    auto bucket = storage::MemoryStorage::create();
    if (c.stored) bucket->set(std::string(kAdvisoryFeedKey), export_naming("stored"));
    StartupSettings settings{up.url("/PyPI/all.zip"), true};
    // The source would drip for 10 s; the drive gives up at 8 s.
    auto r = testing::drive(io, load_advisories_at_startup(settings, bucket, std::chrono::milliseconds(300)),
                            std::chrono::seconds(8));
    if (c.stored) {
      ASSERT_TRUE(r) << r.error().to_string();
      ASSERT_TRUE(r->state.snapshot);
      EXPECT_FALSE(malware_advisories_for(r->state, "stored", "1.0").empty());
      EXPECT_EQ(*bucket->peek(kAdvisoryFeedKey), export_naming("stored")) << "the dripped bytes are never stored";
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), no_snapshot_message("was unreachable", false, true));
    }
  }
  EXPECT_FALSE(dripped_out) << "the source was left before it finished";
}

// Blocking asked for with the feed off: the stored snapshot when there is one, else the
// embedded floor until one is delivered; never a refusal. The feed off without that
// demand loads nothing.
TEST(AdvisoryStartup, BlockingWithoutAFeedStartsOnTheStoredSnapshotOrTheFloor) {
  struct Case {
    const char* name;
    std::optional<bool> malware_block;
    bool stored;
    bool snapshot, floor, blocking;
  };
  for (const Case& c : {Case{"demanded, stored", true, true, true, false, true},
                        Case{"demanded, nothing stored", true, false, false, true, true},
                        Case{"not demanded, stored", std::nullopt, true, false, false, true},
                        Case{"refused, stored", false, true, false, false, false}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto bucket = storage::MemoryStorage::create();
    if (c.stored) bucket->set(std::string(kAdvisoryFeedKey), export_naming("stored"));
    auto r = testing::drive(io, load_advisories_at_startup(StartupSettings{"", c.malware_block}, bucket),
                            std::chrono::seconds(8));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->state.snapshot != nullptr, c.snapshot);
    EXPECT_EQ(r->state.overlay && !r->state.overlay->empty(), c.floor);
    EXPECT_EQ(r->malware_block, c.blocking);
    EXPECT_FALSE(r->feed);
  }
}

// The refusal names what happened; the text of the common case stays word for word.
TEST(AdvisoryStartup, TheRefusalNamesWhatHappened) {
  EXPECT_EQ(no_snapshot_message("was unreachable", false, std::nullopt), kNoSnapshotMessage);
  EXPECT_EQ(no_snapshot_message("was unreachable", false, false), kNoSnapshotMessage);
  EXPECT_EQ(no_snapshot_message("did not parse", true, std::nullopt),
            "advisory feed is configured but no snapshot could be obtained: the source did not parse and the stored "
            "_advisories/ snapshot could not be read (see the warning above). Point --advisory-feed at a reachable URL "
            "or local zip, deliver one with `marlith sync --advisory-feed`, or set --advisory-feed \"\" to disable "
            "malware blocking.");
  EXPECT_EQ(no_snapshot_message("was unreachable", false, true),
            "advisory feed is configured but no snapshot could be obtained: the source was unreachable and no stored "
            "_advisories/ snapshot exists. Point --advisory-feed at a reachable URL or local zip, deliver one with "
            "`marlith sync --advisory-feed`, or set --advisory-feed \"\" to start on the embedded floor until a "
            "snapshot is delivered.");
}

// A feed that answers but is no export: the refusal says it did not parse.
TEST(AdvisoryStartup, AFeedThatDoesNotParseIsNamedSo) {
  asio::io_context io;
  auto dir = std::filesystem::temp_directory_path() / fmt::format("marlith-startup-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto path = dir / "not-a-zip.zip";
  { std::ofstream(path) << "not a zip"; }
  auto bucket = storage::MemoryStorage::create();
  auto r = testing::drive(io, load_advisories_at_startup(StartupSettings{path.string(), std::nullopt}, bucket),
                          std::chrono::seconds(8));
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), no_snapshot_message("did not parse", false, std::nullopt));
}

}  // namespace
}  // namespace marlith::advisories
