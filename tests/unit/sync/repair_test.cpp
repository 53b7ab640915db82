// Upload-time repair against a loopback peer that serves source files under /f/ and
// takes repairs under /dst/files/.
#include <gtest/gtest.h>

#include <filesystem>

#include "../proxy/loopback_upstream.hpp"
#include "platform/crypto.hpp"
#include "support/digest.hpp"
#include "support/run.hpp"
#include "sync/sync.hpp"

namespace marlith::sync {
namespace {

namespace asio = boost::asio;
using marlith::testing::LoopbackUpstream;
using Conn = LoopbackUpstream::Conn;
using Req = LoopbackUpstream::Request;

using marlith::testing::sha256_hex;

// A digest or time left out stays out of the entry: no "sha256" key, or an empty upload_time. The
// url stays empty too; the test fills it in for source entries but not for held ones.
SimpleFile entry(std::string name, std::optional<std::string> digest, std::optional<std::string> time) {
  SimpleFile f;
  f.filename = std::move(name);
  if (digest) f.hashes["sha256"] = *digest;
  f.upload_time = std::move(time);
  return f;
}

struct Case {
  std::string name;
  std::vector<SimpleFile> source;  // url filled in from the peer
  std::vector<SimpleFile> held;
  bool dry_run = false;
  // Status for each request that isn't a GET; a download gets 200 and "alpha" whatever this says.
  // A status other than 200 comes with the body "no", which the refusal message must carry.
  int answer = 200;
  // Compared whole and in order, so an empty list means that no request at all may reach the peer.
  std::vector<std::string> requests;  // "METHOD target"
  std::string error;                  // empty: success
  std::string out;                    // standard output
};

TEST(SyncRepair, ChecksEveryFileThenRepairs) {
  // The peer serves "alpha" for each download, so `a` is what a downloaded file hashes to, while
  // `b` is a digest the served body can't match.
  const std::string a = sha256_hex("alpha"), b = sha256_hex("beta");
  std::string upper_a = a;
  for (auto& c : upper_a) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string when = "2021-06-01T10:00:00Z";
  // In the three-file case the first two files could be repaired, yet no request is expected: the
  // third file's bad time must stop the run before the first POST goes out. 10:00Z and 12:00+02:00
  // are one instant, so times have to be compared as instants, not as text.
  const std::vector<Case> cases{
      {"absent on destination", {entry("x-1.0.tar.gz", a, when)}, {}, false, 200, {}, "", ""},
      {"upper-case digest matches, time differs",
       {entry("x-1.0.tar.gz", a, when)},
       {entry("x-1.0.tar.gz", upper_a, "2024-01-01T00:00:00Z")},
       false,
       200,
       {"POST /dst/files/x/x-1.0.tar.gz/upload-time"},
       "",
       ""},
      {"same instant, other offset",
       {entry("x-1.0.tar.gz", a, when)},
       {entry("x-1.0.tar.gz", a, "2021-06-01T12:00:00+02:00")},
       false,
       200,
       {},
       "",
       ""},
      {"no time on the destination",
       {entry("x-1.0.tar.gz", a, when)},
       {entry("x-1.0.tar.gz", a, {})},
       false,
       200,
       {"POST /dst/files/x/x-1.0.tar.gz/upload-time"},
       "",
       ""},
      {"no time at the source", {entry("x-1.0.tar.gz", a, {})}, {entry("x-1.0.tar.gz", a, {})}, false, 200, {}, "", ""},
      {"unlisted digest is downloaded, dry run",
       {entry("x-1.0.tar.gz", {}, when)},
       {entry("x-1.0.tar.gz", a, {})},
       true,
       200,
       {"GET /f/x-1.0.tar.gz"},
       "",
       "[dry-run] would repair upload time x/x-1.0.tar.gz -> 2021-06-01T10:00:00Z\n"},
      {"digests differ",
       {entry("x-1.0.tar.gz", a, when)},
       {entry("x-1.0.tar.gz", b, {})},
       false,
       200,
       {},
       "SHA-256 mismatch for x/x-1.0.tar.gz; refusing timestamp repair",
       ""},
      {"third source time unreadable",
       {entry("x-1.0.tar.gz", a, when), entry("x-1.1.tar.gz", b, when), entry("x-1.2.tar.gz", a, "yesterday")},
       {entry("x-1.0.tar.gz", a, {}), entry("x-1.1.tar.gz", b, {}), entry("x-1.2.tar.gz", a, {})},
       false,
       200,
       {},
       "invalid source upload date for x-1.2.tar.gz",
       ""},
      {"destination refuses",
       {entry("x-1.0.tar.gz", a, when)},
       {entry("x-1.0.tar.gz", a, {})},
       false,
       400,
       {"POST /dst/files/x/x-1.0.tar.gz/upload-time"},
       "timestamp repair failed for x-1.0.tar.gz [400 Bad Request]: no",
       ""},
  };
  const auto spool = std::filesystem::temp_directory_path() / fmt::format("marlith-repair-{}", ::getpid());
  std::filesystem::create_directories(spool);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    std::string posted;
    LoopbackUpstream peer(io, [&](Conn& conn, const Req& r) -> asio::awaitable<bool> {
      if (r.method == "GET") co_await conn.reply(200, "alpha");
      else co_await conn.reply(c.answer, c.answer == 200 ? "" : "no");
      co_return true;
    });
    SyncRun run;
    run.source_base = peer.base();
    run.destination_base = peer.url("/dst/");
    run.admin_user = "admin";
    run.admin_pass = "pw";
    run.dry_run = c.dry_run;
    run.spool_dir = spool.string();
    // Built from the peer's own base, as the case without a source digest has to download from a
    // loopback address.
    run.ssrf_policy = std::make_shared<const platform::SsrfPolicy>(*platform::build_ssrf_policy(peer.base(), {}, {}));
    run.sleep = [](std::chrono::seconds) -> asio::awaitable<void> { co_return; };
    std::vector<SelectedFile> files;
    // Taken by value: the cases are const and the peer's address differs from case to case, so the
    // url goes into a copy.
    for (auto f : c.source) {
      f.url = peer.url("/f/" + f.filename);
      files.push_back(SelectedFile{std::move(f), "1.0"});
    }
    platform::HttpClientOptions options;
    options.user_agent = "test";
    auto client = *platform::HttpClient::create(io.get_executor(), std::move(options));
    SyncProgress progress;
    ::testing::internal::CaptureStdout();
    auto got = marlith::testing::drive(io, repair_upload_times(client, run, "x", files, c.held, progress));
    // Read back before the first assertion, since this also ends the capture and gtest prints its
    // failures to standard output.
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.out);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().to_string();
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().to_string().find(c.error), std::string::npos) << got.error().to_string();
    }
    std::vector<std::string> seen;
    for (const auto& r : peer.seen) seen.push_back(r.method + " " + r.target);
    EXPECT_EQ(seen, c.requests);
    for (const auto& r : peer.seen) {
      if (r.method == "POST") {
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_TRUE(r.header("Authorization"));
        // The body carries the digest as the source listed it, not the held upper-case spelling,
        // and the source's time. The fallback to `a` is for a source without a digest; the one
        // such case is a dry run, which posts nothing.
        EXPECT_EQ(r.body, fmt::format(R"({{"sha256":"{}","upload-time":"{}"}})",
                                      c.source[0].hashes.count("sha256") ? c.source[0].hashes.at("sha256") : a, when));
      }
    }
    // Checked after each case, as they share the directory: the case that downloads must have
    // removed its spool file by now.
    EXPECT_TRUE(std::filesystem::is_empty(spool));
  }
  std::filesystem::remove_all(spool);
}

}  // namespace
}  // namespace marlith::sync
