/*
 * Checks the favicon's bytes and the answers of the full route table. The icon test reads
 * little-endian fields with le() and walks the three images with a running offset, so a gap, an
 * overlap or trailing bytes would show. The dispatch test builds one router over an empty
 * in-memory bucket and sends it each request through drive(), on an io_context of its own, then
 * compares status, headers and, where given, the text.
 */
#include "server/routes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "server/favicon.hpp"
#include "support/memory_storage.hpp"

namespace marlith {
namespace {

namespace asio = boost::asio;

// The cast to unsigned char comes first: a plain char of 0x80 or more may be negative and would
// fill the upper bits of the result.
std::uint32_t le(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint32_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

TEST(FaviconTest, IconFileLayout) {
  std::string_view ico = favicon_ico();
  ASSERT_EQ(ico.size(), 15086u);
  EXPECT_EQ(le(ico, 0, 2), 0u);
  EXPECT_EQ(le(ico, 2, 2), 1u);  // icon
  ASSERT_EQ(le(ico, 4, 2), 3u);
  // 6 bytes of file header and three 16-byte entries put the first image at 54.
  std::uint32_t expected_offset = 6 + 3 * 16;
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t entry = 6 + 16 * i;
    std::uint32_t side = static_cast<unsigned char>(ico[entry]);
    EXPECT_EQ(side, std::vector<std::uint32_t>({48, 32, 16})[i]);
    EXPECT_EQ(static_cast<unsigned char>(ico[entry + 1]), side);
    EXPECT_EQ(le(ico, entry + 6, 2), 32u);
    std::uint32_t size = le(ico, entry + 8, 4);
    std::uint32_t offset = le(ico, entry + 12, 4);
    EXPECT_EQ(offset, expected_offset);
    // The bitmap: its header, a doubled height (colour and mask), 32 bits.
    EXPECT_EQ(le(ico, offset, 4), 40u);
    EXPECT_EQ(le(ico, offset + 4, 4), side);
    EXPECT_EQ(le(ico, offset + 8, 4), 2 * side);
    EXPECT_EQ(le(ico, offset + 14, 2), 32u);
    // A 40-byte header, 4 bytes a pixel, then a one-bit mask whose rows are padded to 4 bytes. For
    // side 48 that is 40 + 9216 + 2 * 4 * 48 = 9640; sides 32 and 16 give 4264 and 1128, and with
    // the 54 in front the sum is 15086.
    EXPECT_EQ(size, 40 + side * side * 4 + ((side + 31) / 32) * 4 * side);
    expected_offset += size;
  }
  EXPECT_EQ(expected_offset, ico.size());
}

// asio::detached drops the coroutine's result and any exception, so the response goes out through
// a reference; after a throw it stays empty and the caller's ASSERT_TRUE(out) fails.
asio::awaitable<void> drive(const http::Handler& app, http::Request& request, std::optional<http::Response>& out) {
  out = co_await app(request);
}

TEST(RouteTableTest, Dispatch) {
  auto state = default_app_state(single_bucket_set(storage::MemoryStorage::create()));
  auto app = build_router(state, node_parts(*state));
  ASSERT_TRUE(app) << app.error().to_string();
  struct Case {
    std::string method;
    std::string target;
    unsigned status;
    // Compared in every case: nullopt means that the header must be absent, not that it goes
    // unchecked.
    std::optional<std::string> allow = std::nullopt;
    std::optional<std::string> body = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"GET", "/favicon.ico", 200},
      {"HEAD", "/favicon.ico", 200},
      {"POST", "/favicon.ico", 405, "GET,HEAD"},
      {"PUT", "/", 405, "POST,GET,HEAD"},
      {"GET", "/project/x/status", 405, "POST,DELETE"},
      {"OPTIONS", "/simple/", 405, "POST,GET,HEAD"},
      {"PATCH", "/files/a/b", 405, "GET,HEAD,DELETE"},
      {"OPTIONS", "/nope", 404, {}, "No route found for OPTIONS /nope"},
      {"GET", "/nothing?x=1", 404, {}, "No route found for GET /nothing?x=1"},
      {"DELETE", "/files/a/b/c", 404, {}, "No route found for DELETE /files/a/b/c"},
      {"GET", "/health/", 404, {}, "No route found for GET /health/"},
      {"GET", "/stats/downloads/", 404, {}, "No route found for GET /stats/downloads/"},
      // Mounted handlers over an empty bucket: an empty project list, the read
      // paths' own empty 404.
      {"GET", "/projects/", 200},
      {"GET", "/simple/", 404},
      {"GET", "/simple/demo/index.json", 404},
      {"GET", "/files/demo/demo-1.0.tar.gz", 404},
  };
  for (const auto& c : cases) {
    http::Request request;
    request.reset(c.method, c.target, http::Version::Http11);
    asio::io_context io;
    std::optional<http::Response> out;
    asio::co_spawn(io, drive(*app, request, out), asio::detached);
    io.run();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(out->headers.get("x-content-type-options"), "nosniff") << c.target;
    EXPECT_EQ(out->headers.get("allow"), c.allow) << c.method << " " << c.target;
    if (c.body) {
      EXPECT_EQ(out->headers.get("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(std::get<std::string>(out->body), *c.body);
    }
    if (c.target == "/favicon.ico" && c.status == 200) {
      EXPECT_EQ(out->headers.get("content-type"), "image/x-icon");
      EXPECT_EQ(out->headers.get("cache-control"), "public, max-age=86400");
      // Holds for the HEAD row too: the response still knows the length of the whole icon.
      EXPECT_EQ(http::body_length(out->body), 15086u);
    }
  }
}

}  // namespace
}  // namespace marlith
