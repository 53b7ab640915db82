/*
 * Checks how long a download may take and how a file or companion is fetched from an upstream
 * under size, digest and address limits. The limit tests are plain tables without any network. The
 * download tests put a file into the fixture's files_of, run the fetch to its end on the fixture's
 * io_context and then compare the result with file_gets, which shows how often the server was
 * really asked. The companion test starts a second server of its own, because it needs bodies sent
 * in chunks.
 */
#include "proxy/fetch.hpp"

#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "proxy/proxy_fixture.hpp"
#include "support/run.hpp"

namespace marlith::proxy {
namespace {

using namespace std::chrono_literals;

// The deadline is the grace plus one second per started 65536 bytes, with a ceiling of 3600
// seconds, which also applies when the size is unknown. 65537 bytes start a second block, so 60 +
// 2 = 62; 10485760 bytes are 160 blocks, so 220. UINT64_MAX must reach the ceiling without
// overflowing on the way.
TEST(DownloadDeadline, GrowsWithTheDeclaredSize) {
  struct Case {
    std::optional<std::uint64_t> size;
    std::int64_t grace;
    std::int64_t secs;
  } cases[] = {
      {std::nullopt, 60, 3600}, {0, 60, 60},         {1, 60, 61},           {65536, 60, 61},
      {65537, 60, 62},          {10485760, 60, 220}, {231997440, 60, 3600}, {UINT64_MAX, 60, 3600},
      {10485760, 5, 165},       {1, 0, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(download_deadline(c.size, std::chrono::seconds(c.grace)).count(), c.secs) << c.size.value_or(0);
}

// Text that is not a whole non-negative number falls back to 60, as do an unset variable and a
// number too large to hold. A zero is a real setting and is kept.
TEST(DownloadGrace, EnvironmentText) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"90", 90}, {"+90", 90}, {"-5", 60}, {"", 60}, {"9x", 60}, {"99999999999999999999999", 60}, {"0", 0}};
  for (const auto& [text, secs] : cases) EXPECT_EQ(parse_download_grace(text).count(), secs) << text;
  EXPECT_EQ(parse_download_grace(nullptr).count(), 60);
}

class ArtifactDownload : public testing::ProxyNode {
 protected:
  // The URL is built from the entry's file name, so the fixture finds the bytes under that same
  // name in files_of. The size in the entry is what was declared and may differ from what is
  // served.
  Result<FinishedSpool> download(const SimpleFile& entry, std::string expected,
                                 FillProgressSender* progress = nullptr) {
    return testing::drive(
        io, fetch_upstream_artifact(*proxy_state(), spool.string(), entry, upstream->url("/files/" + entry.filename),
                                    std::move(expected), progress));
  }
  SimpleFile entry(const std::string& name, std::optional<std::uint64_t> size) {
    SimpleFile f;
    f.filename = name;
    f.size = size;
    return f;
  }
};

TEST_F(ArtifactDownload, SizeCapsAndDigests) {
  const std::string body(4096, 'b');
  const std::string sha = platform::crypto::hex_lower(platform::crypto::sha256(body));
  files_of["demo"]["a.whl"] = testing::UpstreamFile{.bytes = body};
  std::string upper = sha;
  // The cast to unsigned char is needed because std::toupper is undefined for a negative char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  auto exact = download(entry("a.whl", body.size()), upper);
  ASSERT_TRUE(exact) << exact.error().to_string();
  // An expected digest in capitals is accepted, while the finished spool reports it in lower case.
  EXPECT_EQ(exact->sha256(), sha);
  EXPECT_EQ(exact->size(), body.size());

  // Declared one byte short: the Content-Length is refused before the body (3 tries).
  auto over = download(entry("a.whl", body.size() - 1), sha);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "a.whl declares Content-Length 4096, over its declared size (4095 bytes)");
  // One request came from the exact download and three from the refused one. The server counts a
  // request before it answers, so tries that end at the headers are included.
  EXPECT_EQ(file_gets, 1 + 3);
}

TEST_F(ArtifactDownload, ProgressIsPublishedAfterEachStep) {
  const std::string body(200 * 1024, 'p');
  files_of["demo"]["p.whl"] = testing::UpstreamFile{.bytes = body};
  auto [sender, receiver] = new_fill_progress();
  std::vector<std::uint64_t> seen;
  bool done = false;
  // The reader runs on the same io_context as the download, so it gets its turns while the
  // download is driven. It has to be spawned first to see the early steps.
  asio::co_spawn(
      io,
      [&, rx = std::move(receiver)]() mutable -> asio::awaitable<void> {
        std::uint64_t last = 0;
        while (co_await rx.changed()) {
          auto v = rx.get();
          // The starting zero and wake-ups without new bytes are left out, so seen holds just the
          // values at which the count had moved.
          if (v.written != last) seen.push_back(last = v.written);
        }
      },
      [&](std::exception_ptr) { done = true; });
  auto r =
      download(entry("p.whl", body.size()), platform::crypto::hex_lower(platform::crypto::sha256(body)), sender.get());
  ASSERT_TRUE(r) << r.error().to_string();
  // Dropping the sender is what makes changed() return false and ends the reader's loop. Without
  // it the wait for done would run into its limit.
  sender.reset();
  ASSERT_TRUE(run_until([&] { return done; }));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), body.size());
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i] - seen[i - 1], 1u);
}

// Refused by the guard, by its URL or by the addresses its name resolves to: the same
// request would be refused again, so it is tried once (a retry would first sleep 2 s).
TEST_F(ArtifactDownload, RefusedUrlIsTriedOnce) {
  files_of["demo"]["x.whl"] = testing::UpstreamFile{.bytes = "x"};
  const std::string port = std::to_string(upstream->port());
  // The first target is a link-local address in the URL itself, the second a name that resolves to
  // loopback. The second one points at the fixture's live server, so a request that slipped
  // through would be counted in file_gets.
  const std::pair<std::string, std::string> cases[] = {
      {"http://169.254.169.254/x.whl", "169.254.169.254 is a private/loopback/link-local address"},
      {"http://localhost:" + port + "/files/x.whl",
       "refusing to connect to 'localhost': resolves only to private/loopback addresses"},
  };
  for (const auto& [url, refusal] : cases) {
    auto [sender, receiver] = new_fill_progress();
    auto r = testing::drive(io, fetch_upstream_artifact(*proxy_state(), spool.string(), entry("x.whl", 1), url,
                                                        std::string(64, 'a'), sender.get()));
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind(), ErrorKind::Refused) << url;
    EXPECT_NE(r.error().to_string().find(refusal), std::string::npos) << r.error().to_string();
    // A refused fill must still end its progress, or those who follow the receiver would wait on a
    // download that never starts.
    EXPECT_EQ(receiver.get().state, FillState::Ended) << url;
  }
  EXPECT_EQ(file_gets, 0);
}

// Answers with a body of exactly the cap, or one byte more when the path contains "over". Under a
// "chunked" path there is no Content-Length, so the excess can be noticed just by counting the
// bytes that arrive.
asio::awaitable<bool> companions(testing::LoopbackUpstream::Conn& c, const testing::LoopbackUpstream::Request& r) {
  const bool over = r.target.find("over") != std::string::npos;
  const std::string body(kCompanionCap + (over ? 1 : 0), 'm');
  if (r.target.find("chunked") != std::string::npos) {
    co_await c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // A chunk starts with its size in hex. The body goes out as a single chunk, and the zero-sized
    // one after it ends the message.
    co_await c.write(fmt::format("{:x}\r\n", body.size()));
    co_await c.write(body);
    co_await c.write("\r\n0\r\n\r\n");
  } else {
    co_await c.reply(200, body);
  }
  co_return true;
}

TEST_F(ArtifactDownload, CompanionCapIsExact) {
  testing::LoopbackUpstream side(io, companions);
  struct Case {
    const char* path;
    bool kept;
  } cases[] = {{"/exact", true}, {"/over", false}, {"/chunked-exact", true}, {"/chunked-over", false}};
  for (const auto& c : cases) {
    const std::string url = side.url(c.path);
    auto bytes = testing::drive(io, fetch_upstream_provenance(*proxy_state(), "demo", url));
    EXPECT_EQ(bytes.has_value(), c.kept) << c.path;
    if (bytes) {
      EXPECT_EQ(bytes->size(), kCompanionCap);
    }
  }
}

}  // namespace
}  // namespace marlith::proxy
