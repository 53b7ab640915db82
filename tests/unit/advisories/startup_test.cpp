// The blocking start-up load of an explicit feed: a source that drips its body must not
// hold start-up past the fetch limit; the stored snapshot serves instead, or start-up is
// refused when there is none.
#include "advisories/startup.hpp"

#include <gtest/gtest.h>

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
      EXPECT_EQ(r.error().message(), kNoSnapshotMessage);
    }
  }
  EXPECT_FALSE(dripped_out) << "the source was left before it finished";
}

}  // namespace
}  // namespace marlith::advisories
