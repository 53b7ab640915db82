#include "simple/downloads.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <string>

#include "app/artifact_headers.hpp"
#include "app/read_path_fixture.hpp"
#include "model/origin.hpp"
#include "platform/gzip.hpp"
#include "model/sidecar.hpp"
#include "support/basic_auth.hpp"
#include "storage/forwarding_storage.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"

namespace marlith {
namespace {

using namespace std::chrono_literals;
using storage::MemoryStorage;
using storage::OpSet;
using storage::StorageOp;

using testing::run_to_end;

// A reader that hands out `good` bytes and then fails, as a store connection
// dropping mid-body would.
class BreakingReader final : public storage::ByteReader {
 public:
  // The wrapped reader is owned here. If `good` is larger than the body, the inner reader ends
  // normally and the failure is never reached.
  BreakingReader(std::unique_ptr<storage::ByteReader> inner, std::size_t good)
      : inner_(std::move(inner)), left_(good) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<char> buf) override {
    // The failure comes on the read after the last good byte, not with it. With 7 good bytes, the
    // caller first receives those 7 and then gets the error.
    if (left_ == 0) co_return fail(ErrorKind::Other, "connection reset by store");
    // Capping the request at left_ keeps the subtraction below from wrapping around, because the
    // inner reader is never offered more room than the bytes still allowed.
    auto n = co_await inner_->read_some(buf.first(std::min(buf.size(), left_)));
    if (n) left_ -= *n;
    co_return n;
  }

 private:
  std::unique_ptr<storage::ByteReader> inner_;
  std::size_t left_;
};

// MemoryStorage that can presign (as an object store does) and break ranged
// bodies; every call still goes through the inner store's call log.
class TestStore final : public storage::ForwardingStorage {
 public:
  TestStore() : TestStore(MemoryStorage::create()) {}
  // The base class is initialised before the members, so it copies the shared pointer before
  // `inner` moves from it. Both then refer to the same memory store.
  explicit TestStore(std::shared_ptr<MemoryStorage> memory) : ForwardingStorage(memory), inner(std::move(memory)) {}

  // Keeps the concrete type within reach, so that tests can seed objects, inject faults and read
  // the call log behind the forwarding layer.
  std::shared_ptr<MemoryStorage> inner;
  // When false, presign passes on the inner store's own answer, which stands for a backend that
  // cannot sign.
  bool signs = true;
  // Number of bytes a ranged body delivers before it fails; when unset, bodies are left whole.
  std::optional<std::size_t> break_body_after;
  // Goes into each signed URL, so two signings of the same key give different URLs and a reused
  // URL can be told from a fresh one.
  int signed_count = 0;

  asio::awaitable<Result<storage::ReadAnswer>> read(std::string_view k, storage::ReadOptions options) override {
    auto got = co_await inner->read(k, options);
    // Only ranged answers carry the streamed body that is to break. Errors and the other read
    // forms pass through untouched.
    if (got && options.form == storage::ReadForm::Ranged && break_body_after)
      got->ranged.body = std::make_unique<BreakingReader>(std::move(got->ranged.body), *break_body_after);
    co_return got;
  }
  asio::awaitable<Result<std::optional<std::string>>> presign(std::string_view k, std::chrono::nanoseconds e) override {
    // The inner call is made even though its successful answer is replaced below: it puts the
    // presign in the call log and lets an injected Presign fault surface.
    auto r = co_await inner->presign(k, e);
    if (!r || !signs) co_return r;
    co_return std::optional<std::string>("https://bucket.example/" + std::string(k) +
                                         "?sig=" + std::to_string(++signed_count));
  }
};

// Advisory answers fixed by the test, whatever package or version is asked about. Advisory ids are
// returned only while malware blocking is on, but quarantine is reported either way, so the two
// can be tested apart.
class FixedAdvisories final : public AdvisoryGate {
 public:
  bool quarantine = false;
  std::vector<std::string> ids;
  AdvisoryVerdict check(std::string_view, std::optional<std::string_view>, bool malware_block) const override {
    return {quarantine, malware_block ? ids : std::vector<std::string>{}};
  }
};

constexpr std::string_view kWheel = "demo_pkg-1.0-py3-none-any.whl";
// The directory uses the normalised name demo-pkg, while Node::get asks for Demo_Pkg by default. A
// request therefore finds the file only if the package name is normalised first.
constexpr std::string_view kWheelKey = "packages/demo-pkg/demo_pkg-1.0-py3-none-any.whl";
const std::string kBytes = "0123456789abcdefghij";  // 20 bytes

using testing::basic_auth;

// One node with one or two buckets, delivery and credentials as the test sets them.
// What publishing leaves beside every served file; its contents matter only where a case sets its own.
storage::Bytes published_sidecar() {
  // No origin is set, so a test that needs a file marked as private or mirrored must write its own
  // sidecar over this one.
  Sidecar s;
  s.sha256 = std::string(64, 'a');
  s.size = 20;
  s.version = "1.0";
  s.upload_time = "2025-01-01T00:00:00Z";
  return encode_sidecar(s);
}

struct Node {
  platform::ManualClock clock;
  std::shared_ptr<TestStore> read = std::make_shared<TestStore>();
  std::shared_ptr<TestStore> write = read;
  std::uint64_t generation = 1;
  Credentials credentials;
  std::unique_ptr<AccessGates> gates;
  DownloadMemos memos{kPresignCacheTtl, kFileStateMemoTtl, clock};
  FixedAdvisories advisories;
  MemoryCountSink counter;
  Metrics metrics;
  NoProxy proxy;
  DownloadServices services;

  explicit Node(ArtifactDelivery delivery = ArtifactDelivery::Stream, Credentials c = {}) : credentials(std::move(c)) {
    gates = std::make_unique<AccessGates>(credentials, clock);
    read->inner->set(std::string(kWheelKey), kBytes);
    read->inner->set(fmt::format("{}.meta.json", kWheelKey), published_sidecar());
    services = DownloadServices{.gates = gates.get(),
                                .delivery = delivery,
                                .malware_block = true,
                                .bucket_count = 1,
                                .take_pins = [this] { return pins(); },
                                .memos = &memos,
                                .advisories = &advisories,
                                .counter = &counter,
                                .metrics = &metrics,
                                .proxy = &proxy};
  }
  PinPair pins() const {
    bool same = read == write;
    return PinPair{Pin{read, generation, 0}, Pin{write, generation, same ? 0u : 1u}};
  }
  void two_buckets() {
    write = std::make_shared<TestStore>();
    services.bucket_count = 2;
  }

  // Runs one request to the point where the response exists. A streamed body has not been read
  // yet, so failures in the middle of it and counts taken at its end show up only when the test
  // drains it.
  http::Response get(std::string_view file,
                     std::initializer_list<std::pair<std::string_view, std::string_view>> hs = {},
                     std::string_view method = "GET", std::string_view package = "Demo_Pkg") {
    http::Headers headers;
    for (auto& [n, v] : hs) headers.add(n, v);
    return run_to_end(serve_artifact(services, method, package, file, headers));
  }
  // Reads the counter under the normalised package name, so it also checks that downloads asked
  // for as Demo_Pkg are booked under demo-pkg.
  std::uint64_t counted() const { return counter.count("downloads", "demo-pkg/" + std::string(kWheel)); }
};

// Reads a whole body; a failed piece ends it with the error.
Result<std::string> drain(http::Response& response) {
  if (auto* text = std::get_if<std::string>(&response.body)) return *text;
  if (auto* view = std::get_if<std::string_view>(&response.body)) return std::string(*view);
  auto* streamed = std::get_if<http::StreamedBody>(&response.body);
  if (!streamed) return std::string();
  std::string out;
  for (;;) {
    auto piece = run_to_end(streamed->stream->next());
    if (!piece) return fail(std::move(piece.error()));
    // An empty piece is the normal end of a stream, as opposed to an error, which is returned
    // above.
    if (piece->empty()) return out;
    // The piece is only a view and may point into a buffer that the stream reuses, so it is copied
    // before the next call.
    out.append(*piece);
  }
}

std::string header(const http::Response& r, std::string_view name) {
  return std::string(r.headers.get(name).value_or("<none>"));
}

TEST(DownloadsDelivery, ModesClientsAndRanges) {
  struct Case {
    ArtifactDelivery mode;
    std::string_view agent;  // "" for none
    std::string_view range;  // "" for none
    bool signs;
    std::string_view method;
    unsigned status;
    std::string_view body;
    bool counted;
  };
  const std::string high_byte = "uv/0.4 \x80";
  const Case cases[] = {
      {ArtifactDelivery::Redirect, "", "", true, "GET", 302, "", true},
      {ArtifactDelivery::Stream, "uv/0.4.1", "", true, "GET", 200, kBytes, true},
      {ArtifactDelivery::Auto, "uv/0.4.1 (linux)", "", true, "GET", 302, "", true},
      {ArtifactDelivery::Auto, "UV/0.4.1", "", true, "GET", 200, kBytes, true},
      {ArtifactDelivery::Auto, "pip/24.0", "", true, "GET", 200, kBytes, true},
      {ArtifactDelivery::Auto, "", "", true, "GET", 200, kBytes, true},
      {ArtifactDelivery::Auto, high_byte, "", true, "GET", 200, kBytes, true},
      // A backend that cannot presign is streamed in every mode.
      {ArtifactDelivery::Redirect, "", "", false, "GET", 200, kBytes, true},
      // Redirects ignore Range and count; streamed ranges do not count.
      {ArtifactDelivery::Auto, "uv/0.4.1", "bytes=0-3", true, "GET", 302, "", true},
      {ArtifactDelivery::Auto, "pip/24.0", "bytes=0-3", true, "GET", 206, "0123", false},
      {ArtifactDelivery::Stream, "", "bytes=-3", true, "GET", 206, "hij", false},
      {ArtifactDelivery::Stream, "", "bytes=100-200", true, "GET", 416, "", false},
      // HEAD runs every step and is never counted.
      {ArtifactDelivery::Stream, "", "", true, "HEAD", 200, kBytes, false},
      {ArtifactDelivery::Redirect, "", "", true, "HEAD", 302, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << int(c.mode) << " agent '" << c.agent << "' range '" << c.range
                                      << "' " << c.method);
    Node node(c.mode);
    node.read->signs = c.signs;
    http::Headers headers;
    if (!c.agent.empty()) headers.add("user-agent", c.agent);
    if (!c.range.empty()) headers.add("range", c.range);
    auto response = run_to_end(serve_artifact(node.services, c.method, "Demo_Pkg", kWheel, headers));
    EXPECT_EQ(response.status, c.status);
    if (c.status == 302) {
      EXPECT_EQ(header(response, "location"), "https://bucket.example/" + fmt::format("{}?sig=1", kWheelKey));
      EXPECT_EQ(header(response, "cache-control"), "no-cache");
    } else {
      auto body = drain(response);
      ASSERT_TRUE(body.has_value());
      EXPECT_EQ(*body, c.body);
    }
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(header(response, "cache-control"), "public, max-age=31536000, immutable");
    }
    if (c.status == 206) {
      EXPECT_NE(header(response, "content-range"), "<none>");
    }
    if (c.status == 416) {
      EXPECT_EQ(header(response, "content-range"), "bytes */20");
      auto* streamed = std::get_if<http::StreamedBody>(&response.body);
      ASSERT_NE(streamed, nullptr);
      EXPECT_EQ(streamed->length, std::optional<std::uint64_t>(0));
    }
    EXPECT_EQ(node.counted(), c.counted ? 1u : 0u);
    EXPECT_EQ(node.metrics.downloads_total.load(), c.counted ? 1u : 0u);
  }
}

TEST(DownloadsDelivery, StreamAnnouncesTheWholeLength) {
  Node node(ArtifactDelivery::Stream);
  auto response = node.get(kWheel);
  auto* streamed = std::get_if<http::StreamedBody>(&response.body);
  ASSERT_NE(streamed, nullptr);
  // The length has to be known before any byte is read; the next test relies on it to make a short
  // body recognisable.
  EXPECT_EQ(streamed->length, std::optional<std::uint64_t>(kBytes.size()));
}

// The status is already 200 when the store fails, so the error can only be reported through the
// body stream.
TEST(DownloadsDelivery, StoreFailingMidBodyAbortsTheAnswer) {
  Node node(ArtifactDelivery::Stream);
  node.read->break_body_after = 7;
  auto response = node.get(kWheel);
  ASSERT_EQ(response.status, 200);
  auto* streamed = std::get_if<http::StreamedBody>(&response.body);
  ASSERT_NE(streamed, nullptr);
  // The full length is announced, so the server cannot end the message as if
  // it were complete: the body fails after the bytes it had.
  EXPECT_EQ(streamed->length, std::optional<std::uint64_t>(kBytes.size()));
  std::string got;
  Result<std::string_view> piece;
  while ((piece = run_to_end(streamed->stream->next())) && !piece->empty()) got.append(*piece);
  // The loop above also stops on an empty piece, which would mean a clean end. Only a missing
  // value proves that the stream ended in an error.
  EXPECT_FALSE(piece.has_value());
  // The bytes before the break still arrive: the first 7 of 20, "0123456".
  EXPECT_EQ(got, kBytes.substr(0, 7));
}

// Separates three outcomes: a file missing on the read pin is taken from the write pin, a file
// missing everywhere is 404, and a store that fails is 503 and not mistaken for a missing file.
TEST(DownloadsDelivery, StreamFallsBackToTheWritePinAndReadErrorsMap) {
  Node node(ArtifactDelivery::Stream);
  node.two_buckets();
  // Claim on both so the fences pass; the file exists only on the write pin.
  for (auto& s : {node.read, node.write})
    s->inner->set("packages/demo-pkg/.origin", encode_origin_claim(OriginState::Mirror));
  node.read->inner->erase(kWheelKey);
  node.write->inner->set(std::string(kWheelKey), kBytes);
  auto ok = node.get(kWheel);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(drain(ok).value_or("<error>"), kBytes);

  // With one bucket both pins are the same store, so erasing the file leaves nowhere to fall back
  // to.
  Node missing(ArtifactDelivery::Stream);
  missing.read->inner->erase(kWheelKey);
  EXPECT_EQ(missing.get(kWheel).status, 404);

  Node broken(ArtifactDelivery::Stream);
  // Only the first ranged read fails, and that is enough for a 503.
  broken.read->inner->fail_nth({.ops = {StorageOp::GetRanged}}, 1, Error("timed out"));
  EXPECT_EQ(broken.get(kWheel).status, 503);
}

TEST(DownloadsPresign, CacheHitsMakeNoStorageCall) {
  Node node(ArtifactDelivery::Redirect);
  auto first = node.get(kWheel);
  ASSERT_EQ(first.status, 302);
  // The one-bucket fence and the presign are the only calls of a miss.
  EXPECT_EQ(node.read->inner->call_count(OpSet{StorageOp::Presign}), 1u);

  // Empties the log so that the check below covers the second request alone.
  node.read->inner->clear_calls();
  auto second = node.get(kWheel);
  EXPECT_EQ(second.status, 302);
  // Equal locations prove the URL was reused, since a new signing would have raised the sig
  // number.
  EXPECT_EQ(header(second, "location"), header(first, "location"));
  EXPECT_TRUE(node.read->inner->calls().empty());
  // A cache hit is still a download: both redirects are counted although the second made no
  // storage call.
  EXPECT_EQ(node.counted(), 2u);

  // A new selection generation forgets the URL.
  node.generation = 2;
  auto third = node.get(kWheel);
  EXPECT_NE(header(third, "location"), header(first, "location"));

  // Past the five minutes the URL is made again.
  auto fourth_location = header(third, "location");
  // The third URL was made at the current clock reading, so 301 seconds takes it one second past
  // its lifetime of 300.
  node.clock.advance(301s);
  EXPECT_NE(header(node.get(kWheel), "location"), fourth_location);
}

// The signature must come from the store that holds the file, because a URL signed on the read pin
// would lead to a missing object.
TEST(DownloadsPresign, ReadPinWithoutTheFileSignsOnTheWritePin) {
  Node node(ArtifactDelivery::Redirect);
  node.two_buckets();
  for (auto& s : {node.read, node.write})
    s->inner->set("packages/demo-pkg/.origin", encode_origin_claim(OriginState::Mirror));
  node.read->inner->erase(kWheelKey);
  node.write->inner->set(std::string(kWheelKey), kBytes);
  auto response = node.get(kWheel);
  EXPECT_EQ(response.status, 302);
  // Each TestStore counts its own signings, so these two numbers show which bucket made the URL.
  EXPECT_EQ(node.write->signed_count, 1);
  EXPECT_EQ(node.read->signed_count, 0);

  Node failing(ArtifactDelivery::Redirect);
  // A signer that fails does not fail the download: the node streams the bytes instead, and the
  // request is counted once and not once per attempt.
  failing.read->inner->fail_nth({.ops = {StorageOp::Presign}}, 1, Error("signer down"));
  auto streamed = failing.get(kWheel);
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(failing.counted(), 1u);
}

// With a read password set, anonymous and wrong credentials are refused, while the reader and the
// uploader both get the file. The "reader+ci" row shows that a suffix after a plus sign still
// matches the reader's account.
TEST(DownloadsReadGate, CredentialDecidesAndCachesTurnPrivate) {
  Credentials c{.uploader_user = "up", .uploader_pass = "uppass", .read_user = "reader", .read_pass = "rpass"};
  struct Case {
    std::string authorization;
    unsigned status;
  };
  const Case cases[] = {
      {"", 401},
      {basic_auth("reader", "rpass"), 200},
      {basic_auth("reader+ci", "rpass"), 200},
      {basic_auth("reader", "wrong"), 401},
      {basic_auth("up", "uppass"), 200},
      {"Bearer x", 401},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.authorization);
    Node node(ArtifactDelivery::Stream, c);
    http::Headers headers;
    if (!k.authorization.empty()) headers.add("authorization", k.authorization);
    auto response = run_to_end(serve_artifact(node.services, "GET", "demo-pkg", kWheel, headers));
    EXPECT_EQ(response.status, k.status);
    if (k.status == 401) {
      EXPECT_EQ(drain(response).value_or(""), "Unauthorized");
      // The refusal must come before any storage access, so a caller without credentials cannot
      // cause store traffic or learn whether a file exists.
      EXPECT_TRUE(node.read->inner->calls().empty());
    } else {
      // Once reads need a password, shared caches must not keep the file for others, so "public"
      // becomes "private" and the answer varies by Authorization.
      EXPECT_EQ(header(response, "cache-control"), "private, max-age=31536000, immutable");
      EXPECT_EQ(header(response, "vary"), "Authorization");
    }
  }
}

// Covers path separators, control bytes, names of the node's own marker and sidecar objects, an
// overlong name and a companion of a companion. Each gets the same 404 as an absent file.
TEST(DownloadsNames, RefusedBeforeAnyStorageCall) {
  const std::string long_name = std::string(253, 'a') + ".whl";  // 257 bytes
  // The row with a NUL byte passes its length, 12, because a string built from the bare literal
  // would stop at the NUL and become just "nul".
  const std::string cases[] = {
      "a/b-1.0.tar.gz",
      "a\\b-1.0.tar.gz",
      std::string("nul\0-1.0.whl", 12),
      "ctl\x01-1.0.whl",
      "tab\t-1.0.whl",
      "del\x7f-1.0.whl",
      ".origin",
      "x-1.0.whl.tombstone",
      "x-1.0.whl.meta.json",
      "x-1.0.whl.frozen",
      long_name,
      "x-1.0.whl.metadata.provenance",
  };
  for (const std::string& name : cases) {
    SCOPED_TRACE(name);
    Node node;
    EXPECT_EQ(node.get(name).status, 404);
    EXPECT_TRUE(node.read->inner->calls().empty());
  }
  // Package names that cannot be normalised to a valid name: separators only, a space, a non-ASCII
  // letter, and nothing at all.
  for (std::string_view package : {"---", "demo pkg", "démo", ""}) {
    SCOPED_TRACE(package);
    Node node;
    EXPECT_EQ(node.get(kWheel, {}, "GET", package).status, 404);
    EXPECT_TRUE(node.read->inner->calls().empty());
  }
  // A companion whose artifact part is 256 bytes passes the length check.
  Node node;
  // The artifact part is 252 + 4 = 256 bytes and the whole name 267, so the limit applies to the
  // name without its companion suffix.
  const std::string companion = std::string(252, 'a') + ".whl.provenance";
  node.get(companion);
  // The object does not exist, so the status would tell nothing; a storage call having been made
  // is what proves the name was accepted.
  EXPECT_FALSE(node.read->inner->calls().empty());
}

TEST(DownloadsFences, OneBucketMarkersAndTheMemo) {
  for (std::string_view marker : {".tombstone", ".frozen"}) {
    SCOPED_TRACE(marker);
    Node node;
    node.read->inner->set(std::string(kWheelKey) + std::string(marker), "{}");
    EXPECT_EQ(node.get(kWheel).status, 404);
    EXPECT_EQ(node.counted(), 0u);
  }

  Node node;
  EXPECT_EQ(node.get(kWheel).status, 200);
  // Another node's tombstone goes unseen while the servable answer is remembered...
  node.read->inner->set(fmt::format("{}.tombstone", kWheelKey), "{}");
  node.clock.advance(29s);
  EXPECT_EQ(node.get(kWheel).status, 200);
  // ...and is seen once it expires.
  node.clock.advance(1s);
  EXPECT_EQ(node.get(kWheel).status, 404);

  Node moved;
  EXPECT_EQ(moved.get(kWheel).status, 200);
  moved.read->inner->set(fmt::format("{}.tombstone", kWheelKey), "{}");
  moved.generation = 7;
  EXPECT_EQ(moved.get(kWheel).status, 404);

  Node evicted;
  EXPECT_EQ(evicted.get(kWheel).status, 200);
  evicted.read->inner->set(fmt::format("{}.tombstone", kWheelKey), "{}");
  evicted.memos.evict(kWheelKey);
  EXPECT_EQ(evicted.get(kWheel).status, 404);

  Node broken;
  broken.read->inner->fail_nth({.ops = {StorageOp::Exists}}, 1, Error("timed out"));
  EXPECT_EQ(broken.get(kWheel).status, 503);
  // A failed check is not remembered.
  EXPECT_EQ(broken.get(kWheel).status, 200);
}

// Like published_sidecar, but records where the file came from, which decides whether a private
// claim or a mirror quarantine applies to it.
storage::Bytes sidecar_with_origin(std::optional<std::string> origin) {
  Sidecar s;
  s.sha256 = std::string(64, 'a');
  s.size = 20;
  s.version = "1.0";
  s.upload_time = "2025-01-01T00:00:00Z";
  s.origin = std::move(origin);
  return encode_sidecar(s);
}

TEST(DownloadsFences, SeveralBucketsProbeClaimsAndMarkers) {
  const std::string claim_key = "packages/demo-pkg/.origin";
  const std::string meta = fmt::format("{}.meta.json", kWheelKey);
  struct Side {
    std::optional<OriginState> claim;
    std::vector<std::string> markers;
    std::optional<storage::Bytes> sidecar;
  };
  struct Case {
    std::string_view name;
    Side read;
    Side write;
    unsigned status;
  };
  const Case cases[] = {
      {"no claim anywhere", {}, {}, 404},
      {"mirror on both, clean", {OriginState::Mirror}, {OriginState::Mirror}, 200},
      {"unclaimed on both", {OriginState::Unclaimed}, {OriginState::Unclaimed}, 404},
      {"tombstone on the read pin, clean write pin", {OriginState::Mirror, {".tombstone"}}, {OriginState::Mirror}, 404},
      {"read pin unclaimed, write pin mirror", {OriginState::Unclaimed}, {OriginState::Mirror}, 200},
      {"private claim, sidecar says mirror",
       {OriginState::Private, {}, sidecar_with_origin("mirror")},
       {OriginState::Private, {}, sidecar_with_origin("mirror")},
       404},
      {"private claim, no sidecar", {OriginState::Private}, {OriginState::Private}, 200},
      {"mirror-quarantined, private sidecar",
       {OriginState::Mirror, {".mirror-quarantined"}, sidecar_with_origin("private")},
       {OriginState::Mirror},
       200},
      {"mirror-quarantined, mirror sidecar",
       {OriginState::Mirror, {".mirror-quarantined"}, sidecar_with_origin("mirror")},
       {OriginState::Mirror, {".mirror-quarantined"}, sidecar_with_origin("mirror")},
       404},
      {"undecodable sidecar", {OriginState::Private, {}, "not json"}, {OriginState::Private}, 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    node.two_buckets();
    node.write->inner->set(std::string(kWheelKey), kBytes);
    for (auto [store, side] : {std::pair{node.read, &c.read}, std::pair{node.write, &c.write}}) {
      if (side->claim) store->inner->set(claim_key, encode_origin_claim(*side->claim));
      for (const auto& m : side->markers) store->inner->set(std::string(kWheelKey) + m, "{}");
      if (side->sidecar) store->inner->set(meta, *side->sidecar);
    }
    auto response = node.get(kWheel);
    EXPECT_EQ(response.status, c.status);
  }
}

// A marker of another spelling of the name stands for the file as its own does, on one
// bucket and on several; a mirror copy set aside is served only as a private upload.
TEST(DownloadsFences, EveryMarkerKindInEverySpelling) {
  const std::string claim_key = "packages/demo-pkg/.origin";
  struct Case {
    std::string_view marker;  // a name in packages/demo-pkg/
    std::optional<std::string> origin;
    unsigned status;
  };
  const Case cases[] = {
      {"demo_pkg-1.0-py3-none-any.whl.tombstone", std::nullopt, 404},
      {"Demo.Pkg-1.0-py3-none-any.whl.tombstone", std::nullopt, 404},
      {"DEMO_PKG-1.0-py3-none-any.whl.frozen", std::nullopt, 404},
      {"demo_pkg-1.0-py3-none-any.whl.mirror-quarantined", "mirror", 404},
      {"Demo__Pkg-1.0-py3-none-any.whl.mirror-quarantined", "mirror", 404},
      {"Demo__Pkg-1.0-py3-none-any.whl.mirror-quarantined", std::nullopt, 404},
      {"Demo__Pkg-1.0-py3-none-any.whl.mirror-quarantined", "private", 200},
      // Not markers of this file: another version, another kind of document.
      {"demo_pkg-1.1-py3-none-any.whl.tombstone", std::nullopt, 200},
      {"Demo.Pkg-1.0-py3-none-any.whl.superseding", std::nullopt, 200},
  };
  for (const Case& c : cases) {
    for (std::size_t buckets : {1u, 2u}) {
      SCOPED_TRACE(std::string(c.marker) + " on " + std::to_string(buckets) + " bucket(s)");
      Node node;
      if (buckets == 2) {
        node.two_buckets();
        node.write->inner->set(std::string(kWheelKey), kBytes);
        for (auto store : {node.read, node.write})
          store->inner->set(claim_key, encode_origin_claim(OriginState::Mirror));
      }
      // On several buckets the marker stands on both: the write pin is asked when the
      // read pin shows no fence of its own.
      for (auto store : {node.read, node.write}) {
        store->inner->set(fmt::format("packages/demo-pkg/{}", c.marker), "{}");
        if (c.origin) store->inner->set(fmt::format("{}.meta.json", kWheelKey), sidecar_with_origin(c.origin));
      }
      EXPECT_EQ(node.get(kWheel).status, c.status) << "artifact";
      // Its companion, whole or ranged, is fenced as the file is.
      node.read->inner->set(fmt::format("{}.metadata", kWheelKey), "Metadata-Version: 2.1\n");
      if (buckets == 2) node.write->inner->set(fmt::format("{}.metadata", kWheelKey), "Metadata-Version: 2.1\n");
      EXPECT_EQ(node.get(fmt::format("{}.metadata", kWheel)).status, c.status) << ".metadata";
      EXPECT_EQ(node.get(fmt::format("{}.metadata", kWheel), {{"range", "bytes=0-3"}}).status,
                c.status == 200 ? 206u : c.status)
          << "ranged .metadata";
    }
  }
}

TEST(DownloadsFences, DamagedSidecarIsReadWholeFromAnotherBucket) {
  // Both pins on the bucket whose copy of a private file's sidecar is cut short; the
  // other configured bucket holds what the case says.
  const std::string claim_key = "packages/demo-pkg/.origin";
  const std::string meta = fmt::format("{}.meta.json", kWheelKey);
  const std::string companion = fmt::format("{}.metadata", kWheel);
  struct Case {
    std::string_view name;
    std::optional<storage::Bytes> other;
    bool other_refuses;
    unsigned status;
    bool retry_after = false;  // the store is away, to be asked again
  };
  const std::string companion_key = fmt::format("{}.metadata", kWheelKey);
  const std::string core_metadata = "Metadata-Version: 2.1\n";
  const std::string whole = sidecar_with_origin("private");
  const std::string cut_here(whole, 0, 30);
  const std::string cut_there(whole, 0, 10);
  const Case cases[] = {
      {"whole private copy there", whole, false, 200},
      {"whole copy there says mirror", sidecar_with_origin("mirror"), false, 404},
      {"no copy there", std::nullopt, false, 503},
      {"cut short there too", cut_there, false, 503},
      {"the other bucket refuses", whole, true, 503, true},
  };
  for (const Case& c : cases) {
    for (std::string_view file : {kWheel, std::string_view(companion)}) {
      SCOPED_TRACE(fmt::format("{}: {}", c.name, file));
      Node node;
      node.services.bucket_count = 2;
      auto other = std::make_shared<TestStore>();
      node.services.stores = {node.read, other};
      node.read->inner->set(claim_key, encode_origin_claim(OriginState::Private));
      node.read->inner->set(meta, cut_here);
      node.read->inner->set(companion_key, core_metadata);
      if (c.other) other->inner->set(meta, *c.other);
      if (c.other_refuses) other->inner->fail_nth({.ops = {StorageOp::Get}, .key = meta}, 1, Error("store refused"));
      auto response = node.get(file);
      EXPECT_EQ(response.status, c.status);
      EXPECT_EQ(header(response, "retry-after") != "<none>", c.retry_after);
      if (c.status == 200 && file == kWheel) {
        EXPECT_EQ(drain(response).value_or(""), kBytes);
      }
    }
  }
}

// The proxy may supply a companion only where the bucket holds nothing of the file: no
// artifact, no companion, and no marker of any kind in any spelling of its name.
TEST(DownloadsFences, AbsenceMeansNoMarkerInAnySpelling) {
  const ValidatedProjectName project = validated_project_name("demo-pkg").value();
  const std::string companion = fmt::format("{}.metadata", kWheelKey);
  struct Case {
    std::string_view stored;  // a name in packages/demo-pkg/; empty: nothing
    bool absent;
  };
  const Case cases[] = {
      {"", true},
      {"demo_pkg-1.0-py3-none-any.whl", false},
      {"demo_pkg-1.0-py3-none-any.whl.metadata", false},
      {"demo_pkg-1.0-py3-none-any.whl.tombstone", false},
      {"Demo.Pkg-1.0-py3-none-any.whl.tombstone", false},
      {"DEMO_PKG-1.0-py3-none-any.whl.frozen", false},
      {"Demo__Pkg-1.0-py3-none-any.whl.mirror-quarantined", false},
      {"demo_pkg-1.1-py3-none-any.whl.tombstone", true},
      {"Demo.Pkg-1.0-py3-none-any.whl.superseding", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    auto mem = MemoryStorage::create();
    if (!c.stored.empty()) mem->set("packages/demo-pkg/" + std::string(c.stored), "{}");
    auto absent = run_to_end(probe_file_absence(2, *mem, project, kWheelKey, companion));
    ASSERT_TRUE(absent);
    EXPECT_EQ(*absent, c.absent);
  }
}

// The published gate: a file and its metadata are served only while a sidecar that
// reads names it, here or whole on another bucket; a servable note taken before the
// sidecar was torn lasts no longer than a cached page. A bucket that may hold the only
// whole copy and does not answer is a 503 to retry, never a 404.
TEST(DownloadsPublishedGate, ATornSidecarIsAnsweredAsItsPagesDo) {
  const std::string meta = fmt::format("{}.meta.json", kWheelKey);
  const std::string companion = fmt::format("{}.metadata", kWheel);
  const std::string whole = published_sidecar();
  struct Case {
    std::string_view name;
    std::string here;
    std::optional<std::string> other;  // the other bucket's copy, when it holds one
    bool other_refuses;
    unsigned status;
  };
  const Case cases[] = {
      {"whole here", whole, std::nullopt, false, 200},
      {"appended", whole + "x", std::nullopt, false, 404},
      {"foreign document", R"(["not","a","sidecar"])", std::nullopt, false, 404},
      {"empty", "", std::nullopt, false, 404},
      {"torn here, whole there", whole + "x", whole, false, 200},
      {"torn here and there", whole + "x", whole + "y", false, 404},
      {"torn here, the other bucket refuses", whole + "x", whole, true, 503},
  };
  for (const Case& c : cases) {
    for (std::string_view file : {kWheel, std::string_view(companion)}) {
      SCOPED_TRACE(fmt::format("{}: {}", c.name, file));
      Node node;
      auto other = std::make_shared<TestStore>();
      node.services.stores = {node.read, other};
      node.read->inner->set(fmt::format("{}.metadata", kWheelKey), "Metadata-Version: 2.1\n");
      // Served once while whole, so the servable note is taken.
      ASSERT_EQ(node.get(file).status, 200);
      node.read->inner->set(meta, c.here);
      if (c.other) other->inner->set(meta, *c.other);
      if (c.other_refuses)
        other->inner->fail_nth({.ops = {StorageOp::Get}, .key = meta}, 1,
                               Error("connection refused").set_code({ErrorCode::Domain::Connect, 0}));
      // Torn by another process: the note lasts no longer than a cached page does.
      node.clock.advance(1s);
      auto response = node.get(file);
      EXPECT_EQ(response.status, c.status);
      if (c.status == 503) {
        EXPECT_NE(header(response, "retry-after"), "<none>");
      }
    }
  }
}

// The probe reads the claim before and after looking at the rest, and trusts what it saw only if
// the entity tag is unchanged.
TEST(DownloadsFences, ClaimRewrittenDuringTheProbeIsAnError) {
  Node node;
  node.two_buckets();
  const std::string claim_key = "packages/demo-pkg/.origin";
  for (auto& s : {node.read, node.write}) s->inner->set(claim_key, encode_origin_claim(OriginState::Mirror));
  // Same state, new nonce: another entity tag between the two readings.
  node.read->inner->inject({.match = {.ops = {StorageOp::GetWithEtag}, .key = claim_key},
                            .from_call = 2,
                            .action = storage::fault::Before{[claim_key](MemoryStorage& m) {
                              m.set(claim_key, encode_origin_claim(OriginState::Mirror));
                            }}});
  // The state is mirror in both readings, so comparing states would have let this pass; only the
  // tag gives the change away.
  EXPECT_EQ(node.get(kWheel).status, 503);
}

// Advisories and quarantine block with 403 unless the project has a private claim, since they
// concern the upstream project of the same name.
TEST(DownloadsAdvisoryGate, BlocksUnlessPrivate) {
  struct Case {
    std::string_view name;
    bool quarantined;
    std::vector<std::string> ids;
    bool malware_block;
    std::optional<OriginState> claim;
    bool claim_read_fails;
    unsigned status;
    // An empty string means the body is not checked for that row.
    std::string_view body;
  };
  // Quarantine blocks even with malware blocking off, and when both apply the malware body is the
  // one sent. In the last row the claim is private but cannot be read: the exemption needs proof,
  // so the answer is 403.
  const Case cases[] = {
      {"nothing named", false, {}, true, {}, false, 200, ""},
      {"malware, no claim",
       false,
       {"MAL-1", "MAL-2"},
       true,
       {},
       false,
       403,
       R"({"advisories":["MAL-1","MAL-2"],"error":"blocked by malware advisory","package":"demo-pkg","version":"1.0"})"},
      {"malware, private claim", false, {"MAL-1"}, true, OriginState::Private, false, 200, ""},
      {"malware, mirror claim", false, {"MAL-1"}, true, OriginState::Mirror, false, 403, ""},
      {"malware blocking off", false, {"MAL-1"}, false, {}, false, 200, ""},
      {"quarantined, blocking off",
       true,
       {},
       false,
       {},
       false,
       403,
       R"({"error":"project quarantined upstream","package":"demo-pkg"})"},
      {"both: the malware body",
       true,
       {"MAL-1"},
       true,
       OriginState::Unclaimed,
       false,
       403,
       R"({"advisories":["MAL-1"],"error":"blocked by malware advisory","package":"demo-pkg","version":"1.0"})"},
      {"claim unreadable", true, {}, true, OriginState::Private, true, 403, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    node.advisories.quarantine = c.quarantined;
    node.advisories.ids = c.ids;
    node.services.malware_block = c.malware_block;
    if (c.claim) node.read->inner->set("packages/demo-pkg/.origin", encode_origin_claim(*c.claim));
    // No operation is named, so the first call on the claim key fails whatever kind it is.
    if (c.claim_read_fails) node.read->inner->fail_nth({.key = "packages/demo-pkg/.origin"}, 1, Error("timed out"));
    // HEAD goes through the same gate as GET, and the refusal still carries its JSON body here.
    auto response = node.get(kWheel, {}, "HEAD");
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(node.metrics.blocked_downloads_total.load(), c.status == 403 ? 1u : 0u);
    if (c.status == 403) {
      EXPECT_EQ(header(response, "content-type"), "application/json");
      // A block can be lifted later, so caches must not hold on to the refusal.
      EXPECT_EQ(header(response, "cache-control"), "no-store");
    }
    if (!c.body.empty()) {
      EXPECT_EQ(drain(response).value_or(""), c.body);
    }
  }
}

TEST(DownloadsCompanions, ServedWithTagsAndFencedLikeTheArtifact) {
  Node node(ArtifactDelivery::Redirect);
  const std::string metadata = "Metadata-Version: 2.1\nName: demo-pkg\n";
  node.read->inner->set(fmt::format("{}.metadata", kWheelKey), metadata);
  node.read->inner->set(fmt::format("{}.provenance", kWheelKey), "{}");

  auto got = node.get(fmt::format("{}.metadata", kWheel), {}, "GET", "Demo_Pkg");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(header(got, "content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header(got, "cache-control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(header(got, "vary"), "Accept-Encoding");
  std::string etag = header(got, "etag");
  EXPECT_EQ(etag.size(), 66u);
  EXPECT_EQ(drain(got).value_or(""), metadata);

  auto again = node.get(fmt::format("{}.metadata", kWheel), {{"if-none-match", etag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(header(again, "content-type"), "<none>");
  EXPECT_EQ(header(again, "cache-control"), "public, max-age=31536000, immutable");

  EXPECT_EQ(header(node.get(fmt::format("{}.provenance", kWheel)), "content-type"), "application/json");
  EXPECT_EQ(node.get("other-1.0-py3-none-any.whl.metadata").status, 404);
  // Companions never count and are never redirected, ranged or not.
  auto ranged = node.get(fmt::format("{}.metadata", kWheel), {{"range", "bytes=0-7"}, {"user-agent", "uv/0.4"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(drain(ranged).value_or(""), metadata.substr(0, 8));
  EXPECT_EQ(node.counted(), 0u);

  Node fenced;
  fenced.read->inner->set(fmt::format("{}.metadata", kWheelKey), metadata);
  fenced.read->inner->set(fmt::format("{}.tombstone", kWheelKey), "{}");
  // One bucket: a companion goes through the artifact's fence, with a range or without.
  EXPECT_EQ(fenced.get(fmt::format("{}.metadata", kWheel)).status, 404);
  EXPECT_EQ(fenced.get(fmt::format("{}.metadata", kWheel), {{"range", "bytes=0-3"}}).status, 404);
}

TEST(DownloadsCompanions, RepeatsComeFromTheIndexCacheWithGzipAndTags) {
  Node node;
  IndexCache cache(1s, kIndexCacheBudgetBytes, [&node] { return node.clock.now_steady(); });
  node.services.cache = &cache;
  std::string metadata = "Metadata-Version: 2.1\nName: demo-pkg\n";
  for (int i = 0; i < 64; ++i) metadata += fmt::format("Requires-Dist: dep{} (>=1.0)\n", i);
  const std::string key = fmt::format("{}.metadata", kWheelKey);
  node.read->inner->set(key, metadata);
  const std::string name = fmt::format("{}.metadata", kWheel);
  auto reads = [&] {
    std::uint64_t n = 0;
    for (const auto& call : node.read->inner->calls()) n += call.key == key;
    return n;
  };

  auto first = node.get(name);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(drain(first).value_or(""), metadata);
  const std::string plain_tag = header(first, "etag");
  EXPECT_EQ(reads(), 1u);

  auto zipped = node.get(name, {{"accept-encoding", "gzip, deflate"}});
  ASSERT_EQ(zipped.status, 200);
  EXPECT_EQ(reads(), 1u);  // from memory: no second read
  EXPECT_EQ(header(zipped, "content-encoding"), "gzip");
  EXPECT_EQ(header(zipped, "vary"), "Accept-Encoding");
  EXPECT_EQ(header(zipped, "cache-control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(header(zipped, "content-type"), "text/plain; charset=utf-8");
  const std::string gzip_tag = header(zipped, "etag");
  EXPECT_NE(gzip_tag, plain_tag);
  auto zipped_body = drain(zipped);
  ASSERT_TRUE(zipped_body);
  EXPECT_LT(zipped_body->size(), metadata.size());
  EXPECT_EQ(platform::gzip::decompress(*zipped_body, 1 << 20).value_or(""), metadata);

  for (const auto& tag : {plain_tag, gzip_tag}) {
    auto unchanged = node.get(name, {{"accept-encoding", "gzip"}, {"if-none-match", tag}});
    EXPECT_EQ(unchanged.status, 304) << tag;
    EXPECT_EQ(header(unchanged, "etag"), gzip_tag);
    EXPECT_EQ(header(unchanged, "cache-control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(header(unchanged, "content-type"), "<none>");
  }
  EXPECT_EQ(reads(), 1u);
  EXPECT_EQ(cache.hits(), 3u);

  // Past the time-to-live the companion is read again.
  node.clock.advance(2s);
  EXPECT_EQ(node.get(name).status, 200);
  EXPECT_EQ(reads(), 2u);

  // Missing on the read pin, held by the write pin: the write pin answers.
  Node pinned;
  IndexCache pinned_cache(1s, kIndexCacheBudgetBytes, [&pinned] { return pinned.clock.now_steady(); });
  pinned.services.cache = &pinned_cache;
  pinned.two_buckets();
  for (const auto& store : {pinned.read, pinned.write})
    store->inner->set("packages/demo-pkg/.origin", encode_origin_claim(OriginState::Mirror));
  pinned.write->inner->set(key, metadata);
  auto from_write = pinned.get(name, {{"accept-encoding", "gzip"}});
  ASSERT_EQ(from_write.status, 200);
  EXPECT_EQ(header(from_write, "content-encoding"), "gzip");
  EXPECT_EQ(header(from_write, "cache-control"), "public, max-age=31536000, immutable");
}

// How the detached fill of FillingProxy ends.
enum class FillEnd { Stored, StoredNothing, Threw, Cancelled };

// A proxy that hands over an open fill and records the replication notes.
class FillingProxy final : public ProxyStep {
 public:
  FillEnd fill_end = FillEnd::Stored;
  int replications = 0;
  // Offers an open fill only when the caller can stream while filling; otherwise it returns a
  // default outcome and leaves the request to the other steps.
  asio::awaitable<ProxyOutcome> serve_via_proxy(const Pin&, std::string_view, std::string_view,
                                                bool stream_while_filling) override {
    if (!stream_while_filling) co_return ProxyOutcome{};
    ProxyOutcome outcome{.kind = ProxyOutcome::Kind::StreamFill};
    auto content = std::make_shared<const std::string>(kBytes);
    auto reader = storage::memory_reader(content, 0, content->size());
    // Adapts a byte reader to a body stream. The returned view points into `buf`, so it is valid
    // only until the next call. With 8-byte pieces, the 20-byte file needs at least three calls,
    // and a read of zero bytes gives the empty view that ends the body.
    struct Pieces final : http::BodyStream {
      std::unique_ptr<storage::ByteReader> r;
      std::array<char, 8> buf{};
      asio::awaitable<Result<std::string_view>> next() override {
        auto n = co_await r->read_some(buf);
        if (!n) co_return fail(std::move(n.error()));
        co_return std::string_view(buf.data(), *n);
      }
    };
    auto body = std::make_unique<Pieces>();
    body->r = std::move(reader);
    // Copied to a local so the fill captures a plain value and not `this`; it runs apart from the
    // response and must not depend on the proxy still existing.
    FillEnd end = fill_end;
    outcome.fill = OpenFillStream{
        .body = std::move(body), .length = kBytes.size(), .detached_fill = [end]() -> asio::awaitable<bool> {
          // An ordinary exception is a real fault and must be logged, whereas operation_aborted
          // below is how a cancelled operation reports itself and must stay silent.
          if (end == FillEnd::Threw) throw std::runtime_error("disk full");
          if (end == FillEnd::Cancelled) throw boost::system::system_error(asio::error::operation_aborted);
          co_return end == FillEnd::Stored;
        }};
    co_return outcome;
  }
  asio::awaitable<std::optional<http::Response>> serve_companion_via_proxy(storage::Storage&, std::string_view,
                                                                           std::string_view,
                                                                           std::string_view) override {
    // No answer from the proxy, so companion requests go on to the stores.
    co_return std::nullopt;
  }
  void spawn_fill_replication(std::size_t, std::string_view, std::string_view) override { ++replications; }
};

// A file that is still being filled is streamed as a 200 even though the node is in redirect mode.
// The replication note depends on how the fill ended, the download count on the client having read
// the body to its end.
TEST(DownloadsProxyFill, FollowedStreamCountsAtTheEndAndNotesStoredFills) {
  // A fill that fails is said in a warning naming the file; a cancelled one is not a fault.
  struct Case {
    FillEnd end;
    int replications;
    std::vector<testing::LogCapture::Event> warnings;
  };
  const Case cases[] = {
      {FillEnd::Stored, 1, {}},
      {FillEnd::StoredNothing, 0, {}},
      {FillEnd::Threw,
       0,
       {{"WARN", "marlith::serve", "detached proxy fill failed; nothing to replicate", "disk full"}}},
      {FillEnd::Cancelled, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.end));
    // Created before the node and the request, so it catches whatever they log.
    testing::LogCapture log;
    Node node(ArtifactDelivery::Redirect);
    FillingProxy proxy;
    proxy.fill_end = c.end;
    node.services.proxy = &proxy;
    auto response = node.get(kWheel);
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(header(response, "accept-ranges"), "bytes");
    EXPECT_EQ(header(response, "cache-control"), "public, max-age=31536000, immutable");
    // The note is already made, or left out, before the client has read a single byte.
    EXPECT_EQ(proxy.replications, c.replications);
    // Checked on both sides of drain: zero before the body is read and one after it, so a client
    // that leaves midway would not have been counted here.
    EXPECT_EQ(node.counted(), 0u);
    EXPECT_EQ(drain(response).value_or(""), kBytes);
    EXPECT_EQ(node.counted(), 1u);
    std::vector<testing::LogCapture::Event> warnings;
    // Keeps only warnings and errors, so unrelated messages at lower levels cannot break the
    // comparison.
    for (auto& e : log.events())
      if (e.level == "WARN" || e.level == "ERROR") warnings.push_back(e);
    EXPECT_EQ(warnings, c.warnings);
    if (c.end == FillEnd::Threw) {
      // Stops the test here if the log is empty, because back() on an empty container is
      // undefined.
      ASSERT_FALSE(log.lines().empty());
      EXPECT_NE(log.lines().back().find(R"("pkg":"demo-pkg")"), std::string::npos) << log.lines().back();
    }
  }
}

// An entry costs its key, its value and a flat 256 bytes. For "k" and the 11-character URL that
// makes 1 + 11 + 256 = 268.
TEST(DownloadMemos, PresignLifetimeGenerationsAndAccounting) {
  platform::ManualClock clock;
  DownloadMemos memos(kPresignCacheTtl, kFileStateMemoTtl, clock);
  auto url = std::make_shared<const std::string>("https://a/1");
  memos.presign_put("k", url, 1);
  EXPECT_EQ(memos.presign_bytes(), 1 + 11 + 256u);
  clock.advance(299s);
  // 299 seconds is still inside the 300-second lifetime; the two seconds added next go past it.
  EXPECT_NE(memos.presign_get("k", 1), nullptr);
  clock.advance(2s);
  EXPECT_EQ(memos.presign_get("k", 1), nullptr);
  // Replacing restarts the lifetime and accounts only the new URL.
  memos.presign_put("k", std::make_shared<const std::string>("https://a/22"), 1);
  EXPECT_EQ(memos.presign_bytes(), 1 + 12 + 256u);
  EXPECT_EQ(*memos.presign_get("k", 1), "https://a/22");
  // Asking with another generation misses and also drops the entry, as the count of zero on the
  // next line shows.
  EXPECT_EQ(memos.presign_get("k", 2), nullptr);
  EXPECT_EQ(memos.presign_entries(), 0u);

  memos.file_state_put("f", FileState::Fenced, 3);
  // Replacing the state for the same key must not be charged twice, so the total stays at 257.
  memos.file_state_put("f", FileState::Servable, 3);
  EXPECT_EQ(memos.memo_bytes(), 1 + 256u);
  memos.presign_put("f", url, 3);
  // Eviction clears the key from both memos. Evicting an absent key does nothing, and in
  // particular must not push the byte totals below zero.
  memos.evict("f");
  memos.evict("absent");
  EXPECT_EQ(memos.memo_bytes(), 0u);
  EXPECT_EQ(memos.presign_bytes(), 0u);
}

// When the memo passes its size limit and has no stale entries to drop, it is emptied completely
// instead of choosing entries to remove.
TEST(DownloadMemos, FileStateOverflowEmptiesTheMemo) {
  platform::ManualClock clock;
  DownloadMemos memos(kPresignCacheTtl, kFileStateMemoTtl, clock);
  // 44-byte keys cost 300 bytes each; the 55,925th crosses 16 MiB with nothing stale.
  for (int i = 1; i <= 55'924; ++i) memos.file_state_put(fmt::format("{:044d}", i), FileState::Servable, 0);
  // 55,924 × 300 = 16,777,200 bytes, just 16 short of the 16,777,216 in 16 MiB, so nothing has
  // been dropped yet.
  EXPECT_EQ(memos.memo_entries(), 55'924u);
  memos.file_state_put(fmt::format("{:044d}", 55'925), FileState::Servable, 0);
  // The entry that crossed the limit is gone as well, so a caller cannot count on finding a
  // verdict it has just stored.
  EXPECT_EQ(memos.memo_entries(), 0u);
  EXPECT_EQ(memos.memo_bytes(), 0u);
}

// Only the 200, 206 and 304 rows get caching headers; refusals and errors stay untouched, so they
// are not kept for a year. With private reads, Authorization is added after what Vary already
// names, and with public reads Vary is left alone.
TEST(ArtifactHeaders, CacheControlAndVary) {
  struct Case {
    unsigned status;
    bool private_reads;
    std::optional<std::string_view> vary;
    std::string_view cache_control;
    std::string_view vary_after;
  };
  const Case cases[] = {
      {200, false, {}, "public, max-age=31536000, immutable", "<none>"},
      {206, false, {}, "public, max-age=31536000, immutable", "<none>"},
      {304, true, "Accept-Encoding", "private, max-age=31536000, immutable", "Accept-Encoding, Authorization"},
      {200, true, {}, "private, max-age=31536000, immutable", "Authorization"},
      {200, true, "Accept-Encoding, Authorization", "private, max-age=31536000, immutable",
       "Accept-Encoding, Authorization, Authorization"},
      {404, true, {}, "<none>", "<none>"},
      {403, false, {}, "<none>", "<none>"},
      {503, false, {}, "<none>", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    http::Response r(c.status);
    if (c.vary) r.headers.add("vary", *c.vary);
    artifact_cache_headers(c.private_reads, r);
    EXPECT_EQ(header(r, "cache-control"), c.cache_control);
    EXPECT_EQ(header(r, "vary"), c.vary_after);
  }
}

// Builds the address that clients see. Forwarded headers count only when the proxy in front is
// trusted, and a host that fails validation is never echoed into a page.
TEST(ArtifactHeaders, ExternalBaseUrl) {
  struct Case {
    bool trusted;
    // An unset value means the header is not sent at all.
    std::optional<std::string> proto, fwd_host, host;
    std::string_view want;
  };
  // The scheme is matched exactly, so "HTTPS" falls back to http. A trusted but invalid forwarded
  // host, with an underscore or 256 characters long, leads to localhost:8080 and not to the Host
  // header. Without trust that same value is ignored and Host is used.
  const Case cases[] = {
      {true, "https", "idx.example", "node:8080", "https://idx.example"},
      {true, "HTTPS", {}, "node:8080", "http://node:8080"},
      {true, {}, "bad_host", "node:8080", "http://localhost:8080"},
      {true, {}, std::string(256, 'a'), {}, "http://localhost:8080"},
      {true, {}, {}, "[::1]:8080", "http://[::1]:8080"},
      {true, {}, {}, {}, "http://localhost:8080"},
      // Without a trusted proxy the forwarded headers are the client's own words.
      {false, "https", "evil.example", "node:8080", "http://node:8080"},
      {false, {}, "bad_host", "node:8080", "http://node:8080"},
  };
  for (const Case& c : cases) {
    http::Headers h;
    if (c.proto) h.add("x-forwarded-proto", *c.proto);
    if (c.fwd_host) h.add("X-Forwarded-Host", *c.fwd_host);
    if (c.host) h.add("host", *c.host);
    EXPECT_EQ(external_base_url(h, c.trusted), c.want);
  }

  http::Headers h;
  h.add("host", "idx:1");
  // The placeholder appears twice, once inside a link and once as the very last text, so replacing
  // only the first or missing one at the end would show.
  auto page = finish_page_with_base_url(
      std::string("<a href=\"") + std::string(kBaseUrlPlaceholder) + "/x\">" + std::string(kBaseUrlPlaceholder), h,
      false);
  EXPECT_EQ(std::get<std::string>(page.body), "<a href=\"http://idx:1/x\">http://idx:1");
  EXPECT_EQ(header(page, "content-type"), "text/html; charset=utf-8");
  // The byte 0xff cannot occur in UTF-8. Such a page is passed through unchanged, with the
  // placeholder still in it.
  const std::string not_utf8 = std::string(kBaseUrlPlaceholder) + "\xff";
  EXPECT_EQ(std::get<std::string>(finish_page_with_base_url(not_utf8, h, false).body), not_utf8);
}

}  // namespace
}  // namespace marlith
