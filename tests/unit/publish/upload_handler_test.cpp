/*
 * Sends multipart forms through the legacy upload handler over in-memory storage, then checks the
 * reply together with what is left in the bucket and the spool directory. upload_parts picks the
 * fields, multipart_body encodes them, and Server passes them to the handler with services built
 * from its AppState; the tests read the result back from the same MemoryStorage. Seeded keys,
 * injected faults and changes to the state have to be in place before the post that should meet
 * them. Table tests that post build a new Server per case, so a claim or marker stored by one case
 * cannot decide the next. The budget test with overlapping uploads spawns them on one shared
 * runtime instead of using the blocking post.
 */
#include "publish/upload_handler.hpp"
#include "app/app_state.hpp"
#include "server/routes.hpp"
#include "server/wiring.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/layout.hpp"
#include "model/names.hpp"
#include "platform/crypto.hpp"
#include "platform/runtime.hpp"
#include "model/sidecar.hpp"
#include "support/basic_auth.hpp"
#include "support/digest.hpp"
#include "storage/forwarding_storage.hpp"
#include "support/memory_storage.hpp"
#include "publish/spool.hpp"
#include "publish/store.hpp"
#include "publish/upload_fixture.hpp"
#include "platform/zip_builder.hpp"
#include "support/string_body.hpp"
#include "support/temp_dir.hpp"

namespace marlith {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
namespace fs = std::filesystem;
using platform::crypto::hex_lower;
using storage::MemoryStorage;
using storage::StorageOp;

const std::string kSdist = "demo-1.0.tar.gz";
// Not an archive at all, yet tests below expect 200 for it, so they do not depend on the contents
// of an sdist.
const std::string kSdistBytes = "the bytes of demo 1.0";
// Packed into the wheel and later expected byte for byte as its .metadata companion.
const std::string kMetadata = "Metadata-Version: 2.1\nName: demo\nVersion: 1.0\n";

using marlith::testing::sha256_hex;

using testing::TempDir;

using upload_testing::kBoundary;
using upload_testing::multipart_body;
using upload_testing::Part;

// The form twine sends for one file; `extra` fields are added, a field set to "" is left out.
std::vector<Part> upload_parts(const std::string& filename, const std::string& bytes,
                               std::map<std::string, std::string> extra = {}) {
  // The digest is computed from the bytes given, so a form is consistent unless `extra` overrides
  // it.
  std::map<std::string, std::string> fields = {{":action", "file_upload"},
                                               {"protocol_version", "1"},
                                               {"name", "demo"},
                                               {"version", "1.0"},
                                               {"sha256_digest", sha256_hex(bytes)}};
  // Overriding is by key: {"version", "2.0"} replaces the default 1.0 instead of adding a second
  // version field. Forms with repeated or missing parts are therefore listed by hand in the tests.
  for (auto& [k, v] : extra) fields[k] = v;
  std::vector<Part> parts;
  for (auto& [k, v] : fields)
    if (!v.empty()) parts.push_back({k, v});
  // The file goes last, after the fields in sorted key order, so the handler has seen the metadata
  // before the content arrives.
  parts.push_back({"content", bytes, filename});
  return parts;
}

using testing::basic_auth;
// These three must match the credentials that Server's constructor installs.
const std::string kUploader = basic_auth("up", "up-pass");
const std::string kAdmin = basic_auth("admin", "admin-pass");
const std::string kReader = basic_auth("reader", "read-pass");

// A Storage that forwards to a MemoryStorage but claims it can confirm stored MD5s, as
// the object-store backends do: uploads to it take the memory budget.
class ObjectStoreLike final : public storage::ForwardingStorage {
 public:
  explicit ObjectStoreLike(std::shared_ptr<MemoryStorage> inner) : ForwardingStorage(std::move(inner)) {}
  bool supports_md5_check() const override { return true; }
};

// One server's state over a memory bucket, with all three credential pairs.
struct Server {
  // Declared first, so the directory is destroyed after the state that points into it.
  TempDir spool;
  // The store that the helpers below inspect. A test that passes its own bucket has to point this
  // at the store behind it, or the helpers look into an unused one.
  std::shared_ptr<MemoryStorage> mem = MemoryStorage::create();
  std::shared_ptr<AppState> state;

  explicit Server(std::vector<std::string> private_patterns = {}, storage::StorageHandle bucket = nullptr) {
    // Without a bucket argument the state writes straight to `mem`.
    state = default_app_state(single_bucket_set(bucket ? bucket : mem));
    state->gates = std::make_shared<const AccessGates>(Credentials{.uploader_user = "up",
                                                                   .uploader_pass = "up-pass",
                                                                   .admin_user = "admin",
                                                                   .admin_pass = "admin-pass",
                                                                   .read_user = "reader",
                                                                   .read_pass = "read-pass"});
    state->spool_dir = spool.path();
    state->private_patterns = std::move(private_patterns);
  }

  // Each call has a runtime of its own that is gone on return, so successive posts never overlap.
  // Tests needing overlap spawn post_async on a runtime they share.
  UploadReply post(std::string body, std::optional<std::string> auth = kUploader,
                   std::optional<std::string> content_length = std::nullopt) {
    auto rt = platform::Runtime::create({.worker_threads = 1, .blocking_threads = 2});
    EXPECT_TRUE(rt);
    return (*rt)->block_on(post_async(std::move(body), std::move(auth), std::move(content_length)));
  }

  asio::awaitable<UploadReply> post_async(std::string body, std::optional<std::string> auth,
                                          std::optional<std::string> content_length = std::nullopt) {
    // The request's body points at `source`, so both must live until the handler is done. Keeping
    // them in this frame and awaiting the handler, rather than returning its awaitable, ensures
    // that.
    testing::StringBody source(std::move(body), 8192);
    http::Request request;
    request.reset("POST", "/legacy/", http::Version::Http11);
    request.headers().add("content-type", "multipart/form-data; boundary=" + std::string(kBoundary));
    // With nullopt the header is left out entirely, which is a different case from a wrong
    // password.
    if (auth) request.headers().add("authorization", *auth);
    if (content_length) request.headers().add("content-length", *content_length);
    request.body().reset(&source, true, std::nullopt);
    // Services are built from the state on every post, so a test may replace buckets, budget or
    // wait settings after constructing the Server, as long as it does so before posting.
    co_return co_await legacy_upload(std::make_shared<const UploadServices>(upload_services(*state)), request);
  }

  std::vector<std::string> keys_with_prefix(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& k : mem->keys())
      if (k.starts_with(prefix)) out.push_back(k);
    return out;
  }
  // Looks under packages/demo/ only. A missing sidecar gives nullopt quietly; one that does not
  // parse gives nullopt and fails the test as well.
  std::optional<Sidecar> sidecar(const std::string& file) const {
    auto bytes = mem->peek("packages/demo/" + file + ".meta.json");
    if (!bytes) return std::nullopt;
    auto parsed = parse_sidecar(*bytes);
    EXPECT_TRUE(parsed);
    return parsed ? std::optional<Sidecar>(*parsed) : std::nullopt;
  }
  // Intent markers without their commit marker.
  std::size_t open_intents() const {
    std::size_t open = 0;
    // The suffix ".intent" has 7 characters: "_dirty/x.intent" is cut to "_dirty/x" and looked up
    // as "_dirty/x.commit". An intent counts as open only if that key is absent.
    for (auto& k : keys_with_prefix("_dirty/"))
      if (k.ends_with(".intent") && !mem->peek(k.substr(0, k.size() - 7) + ".commit")) ++open;
    return open;
  }
};

// Built anew on each call, and tests compare a stored wheel with the result of a later call, so
// the bytes have to be identical every time.
std::string wheel_bytes() {
  return testing::build_zip({{.name = "demo/__init__.py", .data = "X = 1\n"},
                             {.name = "demo-1.0.dist-info/METADATA", .data = kMetadata},
                             {.name = "demo-1.0.dist-info/WHEEL", .data = "Wheel-Version: 1.0\n"}});
}

// ---------------------------------------------------------------- refusals

TEST(UploadHandler, BadFormsAreRefusedAndLeaveNothingBehind) {
  const std::string sha = sha256_hex(kSdistBytes);
  // Puts 257 fields ahead of the usual five, 262 in all, so every one of them comes before the
  // file part.
  auto many_fields = [&] {
    auto parts = upload_parts(kSdist, kSdistBytes);
    for (int i = 0; i < 257; ++i) parts.insert(parts.begin(), Part{"f" + std::to_string(i), "v"});
    return multipart_body(parts);
  };
  // `status` and `text` have no defaults, so each row states them; the other members default to an
  // authorised upload without reserved names or a declared length.
  struct Case {
    std::string what;
    std::string body;
    std::optional<std::string> auth = kUploader;
    std::optional<std::string> content_length = std::nullopt;
    std::vector<std::string> private_patterns = {};
    unsigned status;
    std::string text;
  };
  // Valid in itself, so the rows that use it are refused for their credential, declared length or
  // reserved names and not for the form.
  const std::string good = multipart_body(upload_parts(kSdist, kSdistBytes));
  // The declared length is 1024 * 1024 * 1024 + 1 = 1073741825 while the body is tiny, so the
  // header alone has to cause the 413. The oversized summary is 65536 + 1 bytes. The companion row
  // drops the version field, leaving no version to mismatch. In the last row the file name says
  // acme_tools but the project is acme-tools, which the pattern acme-* covers; even the admin
  // credential does not help there.
  const std::vector<Case> cases = {
      {.what = "no credential", .body = good, .auth = std::nullopt, .status = 401, .text = "Unauthorized"},
      {.what = "reader credential",
       .body = good,
       .auth = kReader,
       .status = 403,
       .text = "The supplied credential does not grant uploads"},
      {.what = "wrong password", .body = good, .auth = basic_auth("up", "nope"), .status = 401, .text = "Unauthorized"},
      {.what = "declared too large",
       .body = good,
       .content_length = "1073741825",
       .status = 413,
       .text = "Upload is larger than this server accepts (1073741824 bytes)"},
      {.what = "missing file name",
       .body = multipart_body({{"name", "demo"}, {"content", kSdistBytes}}),
       .status = 400,
       .text = "Missing filename"},
      {.what = "missing file",
       .body = multipart_body({{"name", "demo"}, {"filename", kSdist}}),
       .status = 400,
       .text = "Missing file content"},
      {.what = "bad project name",
       .body = multipart_body(upload_parts(kSdist, kSdistBytes, {{"name", "dé-mo"}})),
       .status = 400,
       .text = "Invalid package name"},
      {.what = "version mismatch",
       .body = multipart_body(upload_parts(kSdist, kSdistBytes, {{"version", "2.0"}})),
       .status = 400,
       .text = "version '2.0' does not match filename 'demo-1.0.tar.gz'"},
      {.what = "bad digest",
       .body = multipart_body(upload_parts(kSdist, kSdistBytes, {{"sha256_digest", "00ff"}})),
       .status = 400,
       .text = "sha256_digest mismatch: form says 00ff, file is " + sha},
      {.what = "not PEP 440",
       .body = multipart_body(upload_parts("demo.tar.gz", kSdistBytes, {{"version", "banana"}})),
       .status = 400,
       .text = "version 'banana' for 'demo.tar.gz' is not a valid PEP 440 version; marlith rejects legacy versions "
               "by default. Re-tag the release, or pass --allow-legacy-versions (MARLITH_ALLOW_LEGACY_VERSIONS=true) "
               "to accept it."},
      {.what = "too many fields", .body = many_fields(), .status = 400, .text = "Too many metadata fields"},
      {.what = "field too large",
       .body = multipart_body(upload_parts(kSdist, kSdistBytes, {{"summary", std::string(65537, 's')}})),
       .status = 400,
       .text = "Form field 'summary' is too large"},
      {.what = "two file parts",
       .body = multipart_body({{"name", "demo"}, {"content", "a", kSdist}, {"file", "b", kSdist}}),
       .status = 400,
       .text = "Upload form has more than one file part"},
      {.what = "space in the file name",
       .body = multipart_body(upload_parts("demo 1.0.tar.gz", kSdistBytes)),
       .status = 400,
       .text = "Invalid filename: file names may not contain spaces, quotes, '#', '%', '?', '<' or '>'"},
      {.what = "'#' in the file name",
       .body = multipart_body(upload_parts("demo-1.0#x.tar.gz", kSdistBytes)),
       .status = 400,
       .text = "Invalid filename: file names may not contain spaces, quotes, '#', '%', '?', '<' or '>'"},
      {.what = "non-ASCII file name",
       .body = multipart_body(upload_parts("démo-1.0.tar.gz", kSdistBytes)),
       .status = 400,
       .text = "Invalid filename: file names must be ASCII"},
      {.what = "a companion's name",
       .body = multipart_body(upload_parts("demo-1.0.tar.gz.metadata", kSdistBytes, {{"version", ""}})),
       .status = 400,
       .text = "Invalid filename"},
      {.what = "mirror upload by an uploader",
       .body = multipart_body(upload_parts(kSdist, kSdistBytes, {{"mirror", "true"}})),
       .status = 403,
       .text = "Mirror uploads require the admin credential"},
      {.what = "private upload outside the reserved names",
       .body = good,
       .private_patterns = {"acme", "acme-*"},
       .status = 403,
       .text = "Package 'demo' is not a reserved private name (reserved: acme, acme-*)"},
      {.what = "mirror upload of a reserved name",
       .body = multipart_body(
           upload_parts("acme_tools-1.0.tar.gz", kSdistBytes, {{"name", "acme-tools"}, {"mirror", "true"}})),
       .auth = kAdmin,
       .private_patterns = {"acme", "acme-*"},
       .status = 403,
       .text = "'acme-tools' is a reserved private name; mirrors may not touch it"},
  };
  for (const Case& c : cases) {
    // A new store and spool directory for each row make the emptiness checks below speak for that
    // row alone.
    Server server(c.private_patterns);
    UploadReply got = server.post(c.body, c.auth, c.content_length);
    EXPECT_EQ(got.status, c.status) << c.what << ": " << got.text;
    EXPECT_EQ(got.text, c.text) << c.what;
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(server.mem->keys().empty()) << c.what << ": " << server.mem->keys().front();
    // Holds for late refusals as well: a digest mismatch is known only once the file's bytes have
    // been read.
    EXPECT_EQ(server.spool.file_count(), 0u) << c.what;
  }
}

// ---------------------------------------------------------------- storing

TEST(UploadHandler, AcceptedUploadsAreStoredWithCompanionsSidecarAndMarkers) {
  // Also used in the loop to recognise the row whose .metadata content is compared.
  const std::string wheel = "demo-1.0-py3-none-any.whl";
  struct Case {
    std::string what, filename, bytes;
    std::map<std::string, std::string> extra;
    std::string auth;
    std::vector<std::string> companions;  // suffixes expected beside the artifact
    std::vector<std::string> absent;
  };
  // The private sdist sends a provenance of {} and must get no companion, while the mirror row
  // sends {"p":1} and must get one. The mirror's yank reason is sent as " gone " and expected back
  // without the spaces. The wheel is the one row with a .metadata companion.
  const Case cases[] = {
      {"private sdist",
       kSdist,
       kSdistBytes,
       {{"requires_python", ">=3.9"}, {"provenance", "{}"}},
       kUploader,
       {".meta.json"},
       {".metadata", ".provenance"}},
      {"private wheel", wheel, wheel_bytes(), {}, kUploader, {".meta.json", ".metadata"}, {".provenance"}},
      {"mirror sdist",
       kSdist,
       kSdistBytes,
       {{"mirror", "true"}, {"provenance", "{\"p\":1}"}, {"yanked_reason", " gone "}},
       kAdmin,
       {".meta.json", ".provenance"},
       {".metadata"}},
  };
  for (const Case& c : cases) {
    Server server;
    UploadReply got = server.post(multipart_body(upload_parts(c.filename, c.bytes, c.extra)), c.auth);
    ASSERT_EQ(got, (UploadReply{200, "OK"})) << c.what;
    const std::string key = "packages/demo/" + c.filename;
    EXPECT_EQ(server.mem->peek(key), c.bytes) << c.what;
    for (auto& s : c.companions) EXPECT_TRUE(server.mem->peek(key + s)) << c.what << s;
    for (auto& s : c.absent) EXPECT_FALSE(server.mem->peek(key + s)) << c.what << s;
    if (c.filename == wheel) {
      EXPECT_EQ(server.mem->peek(key + ".metadata"), kMetadata);
    }

    std::optional<Sidecar> sc = server.sidecar(c.filename);
    ASSERT_TRUE(sc) << c.what;
    // Derived from the presence of the form field, so all expectations that depend on origin
    // follow the table row.
    const bool mirror = c.extra.contains("mirror");
    EXPECT_EQ(sc->sha256, sha256_hex(c.bytes));
    EXPECT_EQ(sc->size, c.bytes.size());
    EXPECT_EQ(sc->version, "1.0");
    EXPECT_EQ(sc->origin, mirror ? "mirror" : "private");
    EXPECT_EQ(sc->snapshot, mirror);
    // A private upload records its time in milliseconds; a mirrored copy has no such value.
    EXPECT_EQ(sc->upload_epoch_ms.has_value(), !mirror);
    // Only the mirror row sends a reason, so the private rows expect the plain "not yanked" flag.
    EXPECT_EQ(sc->yanked, mirror ? Yanked::reason("gone") : Yanked::flag(false));
    EXPECT_EQ(sc->yank_epoch, 0u);
    EXPECT_FALSE(sc->store_checksum) << "one bucket: no content check";
    EXPECT_EQ(sc->requires_python,
              c.extra.contains("requires_python") ? std::optional<std::string>(">=3.9") : std::nullopt);

    // The first upload into an empty project also claims it. The quotes are part of the search, so
    // the word has to appear as a whole JSON string.
    auto claim = server.mem->peek("packages/demo/.origin");
    ASSERT_TRUE(claim);
    EXPECT_NE(claim->find(mirror ? "\"mirror\"" : "\"private\""), std::string::npos) << *claim;
    // Success adds a commit marker and keeps the intent, so a finished upload leaves two keys here
    // and still counts zero open intents.
    EXPECT_EQ(server.keys_with_prefix("_dirty/").size(), 2u) << "one intent and its commit";
    EXPECT_EQ(server.open_intents(), 0u);
    EXPECT_EQ(server.spool.file_count(), 0u);
  }
}

TEST(UploadHandler, SameNameTwiceIsRefusedAndTheFirstStaysAsItWas) {
  Server server;
  const std::string body = multipart_body(upload_parts(kSdist, kSdistBytes));
  ASSERT_EQ(server.post(body), (UploadReply{200, "OK"}));
  // Kept as raw bytes: a rewrite that changed nothing but the upload time would still show up in
  // the comparison below.
  const auto sidecar = server.mem->peek("packages/demo/demo-1.0.tar.gz.meta.json");
  // Identical bytes are refused just like different ones; sending a file again after a success is
  // not answered with 200.
  for (const std::string& again : {body, multipart_body(upload_parts(kSdist, "other bytes"))}) {
    EXPECT_EQ(server.post(again), (UploadReply{409, "File already exists: demo-1.0.tar.gz"}));
    EXPECT_EQ(server.mem->peek("packages/demo/demo-1.0.tar.gz"), kSdistBytes);
    EXPECT_EQ(server.mem->peek("packages/demo/demo-1.0.tar.gz.meta.json"), sidecar);
    EXPECT_EQ(server.open_intents(), 0u) << "a refused duplicate closes its intent";
    EXPECT_EQ(server.spool.file_count(), 0u);
  }
}

// The refused upload takes its file back: nothing of it can be downloaded or published,
// and the name is not taken.
TEST(UploadHandler, AFailedSidecarWriteLeavesNothingAndTheSameBytesSentAgainLand) {
  Server server;
  const std::string sidecar_key = "packages/demo/demo-1.0.tar.gz.meta.json";
  // Both kinds of put are listed, so the fault strikes whichever one writes the sidecar. It hits
  // the first matching call only, which lets the second post succeed without clearing it.
  server.mem->fail_nth({.ops = {StorageOp::PutBytes, StorageOp::PutIfAbsent}, .key = sidecar_key, .exact = true}, 1,
                       Error::msg("disk full"));
  UploadReply first = server.post(multipart_body(upload_parts(kSdist, kSdistBytes)));
  EXPECT_EQ(first.status, 500u);
  EXPECT_TRUE(first.text.starts_with("Failed to store sidecar: ")) << first.text;
  // The file must be gone, not merely unlisted: if it had stayed, the second post could meet its
  // own leftover.
  EXPECT_FALSE(server.mem->peek("packages/demo/demo-1.0.tar.gz"));
  EXPECT_FALSE(server.mem->peek(sidecar_key));
  EXPECT_EQ(server.open_intents(), 0u) << "a refused upload closes its intent";

  // 200 here, followed by 409 for the third post, shows that the name was free after the failure
  // and is taken only by the upload that completed.
  EXPECT_EQ(server.post(multipart_body(upload_parts(kSdist, kSdistBytes))), (UploadReply{200, "OK"}));
  std::optional<Sidecar> sc = server.sidecar(kSdist);
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->sha256, sha256_hex(kSdistBytes));
  EXPECT_EQ(server.open_intents(), 0u);
  EXPECT_EQ(server.post(multipart_body(upload_parts(kSdist, kSdistBytes))),
            (UploadReply{409, "File already exists: demo-1.0.tar.gz"}));
}

// Any one storage call failing, before or after its effect: the upload answers something,
// and sending the same bytes again always ends with the complete upload stored.
// (The wheel's METADATA companion only logs when its write fails, so it is not checked.)
TEST(UploadHandler, AnySingleStorageFaultIsHealedByARetry) {
  const std::string body = multipart_body(upload_parts("demo-1.0-py3-none-any.whl", wheel_bytes()));
  for (bool after : {false, true}) {
    // There is no fixed upper bound: `n` walks through the storage calls of one upload, failing
    // call 1, then call 2 and so on, until a round in which the fault is never reached.
    for (std::uint64_t n = 1;; ++n) {
      Server server;
      Error error = Error::msg("injected fault {}", n);
      // Fail reports the error without carrying the call out; FailAfter carries it out and then
      // reports the error, so the handler believes a write failed that is in fact stored.
      storage::FaultAction action = after ? storage::FaultAction(storage::fault::FailAfter{error})
                                          : storage::FaultAction(storage::fault::Fail{error});
      // The empty match takes in every operation and key, so `n` counts all storage calls, reads
      // included.
      storage::FaultId id = server.mem->inject({.match = {}, .from_call = n, .count = 1, .action = action});
      UploadReply first = server.post(body);
      // Read before the second post, so the count covers the first attempt alone.
      const bool hit = server.mem->hits(id) > 0;
      // When the first attempt made fewer than `n` calls, the fault is still armed and could
      // otherwise strike the retry.
      server.mem->clear_faults();
      UploadReply second = server.post(body);
      // A duplicate answer is right only when the first attempt did store everything
      // (its last write landed, then reported a failure): checked below.
      if (first.status == 200 || second.status == 409)
        EXPECT_EQ(second, (UploadReply{409, "File already exists: demo-1.0-py3-none-any.whl"}))
            << "fault " << n << " after=" << after << ": " << second.text;
      else
        EXPECT_EQ(second, (UploadReply{200, "OK"}))
            << "fault " << n << " after=" << after << ": " << first.text << " / " << second.text;
      // Checked in every round whatever the two replies were, since a 409 by itself would not show
      // that both the file and its sidecar are there.
      std::optional<Sidecar> sc = server.sidecar("demo-1.0-py3-none-any.whl");
      ASSERT_TRUE(sc) << "fault " << n << " after=" << after;
      EXPECT_EQ(sc->sha256, sha256_hex(wheel_bytes()));
      EXPECT_EQ(server.mem->peek("packages/demo/demo-1.0-py3-none-any.whl"), wheel_bytes());
      EXPECT_EQ(server.spool.file_count(), 0u);
      // `n` has passed the last storage call, so this round was two undisturbed posts, 200 and
      // then 409, and higher values would only repeat it.
      if (!hit) break;
    }
  }
}

// This reply and the next have the same status and opening; the clause after the colon tells a
// deleted name from a frozen one, so comparing the full text proves which marker was found.
const std::string kDeletedDemo =
    "File 'demo-1.0.tar.gz' is frozen or deleted and cannot be reused: this file name was deleted, and a deleted name "
    "is never accepted again; upload a new version instead";
const std::string kFrozenDemo =
    "File 'demo-1.0.tar.gz' is frozen or deleted and cannot be reused: this file name is frozen after a conflict "
    "between buckets; upload a new version instead";

TEST(UploadHandler, DeletedFileNamesAreNeverReused) {
  Server server;
  // Only the tombstone is seeded, with neither a file nor a sidecar, so the marker alone has to
  // block the name.
  server.mem->set("packages/demo/demo-1.0.tar.gz.tombstone", "{\"filename\":\"demo-1.0.tar.gz\"}");
  EXPECT_EQ(server.post(multipart_body(upload_parts(kSdist, kSdistBytes))), (UploadReply{409, kDeletedDemo}));
  EXPECT_FALSE(server.mem->peek("packages/demo/demo-1.0.tar.gz"));
  EXPECT_FALSE(server.mem->peek("packages/demo/demo-1.0.tar.gz.meta.json"));
  // Satisfied both by an upload that wrote no intent and by one that closed it.
  EXPECT_EQ(server.open_intents(), 0u);
}

TEST(UploadHandler, OwnershipOfTheProjectDecides) {
  struct Case {
    std::string what;
    std::string claim;
    std::string auth;
    std::map<std::string, std::string> extra;
    UploadReply want;
    bool intent;  // a marker pair was written
  };
  // An ownership conflict is refused before any marker is written, hence `intent` is false in the
  // first two rows. That differs from a duplicate file name, where an intent is written and then
  // closed.
  const Case cases[] = {
      {"private upload into a mirror project",
       "mirror",
       kUploader,
       {},
       {403,
        "Package 'demo' is mirror-owned; private uploads are rejected. To make it private: remove "
        "packages/demo/* but .origin, run `marlith origin release demo`, then upload again"},
       false},
      {"mirror upload into a private project",
       "private",
       kAdmin,
       {{"mirror", "true"}},
       {403, "Package 'demo' is private-owned; mirror uploads are rejected"},
       false},
      {"private upload into a private project", "private", kUploader, {}, {200, "OK"}, true},
      {"an explicit unclaimed record is claimed", "unclaimed", kUploader, {}, {200, "OK"}, true},
  };
  for (const Case& c : cases) {
    Server server;
    // The claim is stored before the post, as if an earlier upload or a release had left it; the
    // nonce is just 32 letters.
    server.mem->set("packages/demo/.origin",
                    "{\"origin\":\"" + c.claim + "\",\"nonce\":\"" + std::string(32, 'a') + "\"}");
    EXPECT_EQ(server.post(multipart_body(upload_parts(kSdist, kSdistBytes, c.extra)), c.auth), c.want) << c.what;
    // The total is compared, not the open ones, because a closed intent would also leave zero open
    // and hide that one had been written.
    EXPECT_EQ(server.keys_with_prefix("_dirty/").size(), c.intent ? 2u : 0u) << c.what;
    // The existing record must be rewritten to private, not left unclaimed beside the stored file.
    if (c.claim == "unclaimed") {
      EXPECT_NE(server.mem->peek("packages/demo/.origin")->find("private"), std::string::npos);
    }
  }
}

// With two buckets a fenced artifact stays (the other copies decide) and the stored
// bytes are confirmed; a corrupt write is deleted and its intent closed.
TEST(UploadHandler, SeveralBucketsFenceAndConfirmTheWrite) {
  // `artifact_stays` and the reply are separate because a refused upload may leave its file in
  // place here.
  struct Case {
    std::string what;
    std::string marker;  // suffix set beside the artifact first
    bool corrupt;
    UploadReply want;
    bool artifact_stays;
    std::size_t open_intents;
  };
  // A tombstone gives the same 409 as with a single bucket, but there no file remains, whereas
  // here it stays. The corrupt write is the one row that must remove the file, and it answers 503,
  // not 409.
  const Case cases[] = {
      {"tombstone", ".tombstone", false, {409, kDeletedDemo}, true, 0},
      {"frozen", ".frozen", false, {409, kFrozenDemo}, true, 0},
      {"corrupt write", "", true, {503, "Stored artifact failed content verification: demo-1.0.tar.gz"}, false, 0},
      {"clean", "", false, {200, "OK"}, true, 0},
  };
  for (const Case& c : cases) {
    Server server;
    auto other = MemoryStorage::create();
    other->bucket_gone_from(1);  // away: the upload is owed to it by a note
    // "a" is listed first and is the bucket that receives the writes; "b" is the one that is away.
    std::vector<storage::Bucket> list;
    list.push_back({.identity = "a", .storage = server.mem});
    list.push_back({.identity = "b", .storage = other});
    // Replaces the single-bucket set from the constructor, in time for the post that builds its
    // services from the state.
    server.state->buckets = std::make_shared<storage::BucketSet>(std::move(list));
    if (!c.marker.empty()) server.mem->set("packages/demo/demo-1.0.tar.gz" + c.marker, "{}");
    // The stored bytes are in fact intact; the error injected into the MD5 confirmation is what
    // makes the handler treat them as corrupt.
    if (c.corrupt)
      server.mem->fail_nth(
          {.ops = {StorageOp::ConfirmStoredMd5}}, 1,
          storage::HomeWriteCorrupt{.key = "packages/demo/demo-1.0.tar.gz", .detail = "md5 differs"}.into_error());
    EXPECT_EQ(server.post(multipart_body(upload_parts(kSdist, kSdistBytes))), c.want) << c.what;
    EXPECT_EQ(server.mem->peek("packages/demo/demo-1.0.tar.gz").has_value(), c.artifact_stays) << c.what;
    EXPECT_EQ(server.open_intents(), c.open_intents) << c.what;
    // Even where the file stays after a refusal, it must have no sidecar; only an accepted upload
    // gets one.
    EXPECT_EQ(server.sidecar(kSdist).has_value(), c.want.status == 200) << c.what;
    EXPECT_TRUE(other->keys().empty()) << "every write goes to the write bucket";
  }
}

// A mirror copy whose sidecar is already stored converges it, but never over a private one.
TEST(UploadHandler, MirrorSidecarsConvergeButPrivateOnesStay) {
  // Digest and size differ from those of the posted file, so an update is visible in the sidecar.
  Sidecar stale;
  stale.sha256 = "old";
  stale.size = 1;
  stale.version = "1.0";
  stale.upload_time = "2020-01-01T00:00:00Z";
  stale.origin = "mirror";
  stale.snapshot = true;
  // A copy that differs in nothing but its origin, so the origin alone must account for the
  // different outcomes.
  Sidecar kept = stale;
  kept.origin = "private";
  for (const Sidecar& before : {stale, kept}) {
    Server server;
    const std::string key = "packages/demo/demo-1.0.tar.gz.meta.json";
    // Just the sidecar is seeded, without an .origin claim, so the mirror upload is not turned
    // away for ownership before it reaches the sidecar.
    server.mem->set(key, encode_sidecar(before));
    // The reply is 200 in both cases: keeping a private sidecar is not reported to the client.
    EXPECT_EQ(server.post(multipart_body(upload_parts(kSdist, kSdistBytes, {{"mirror", "true"}})), kAdmin),
              (UploadReply{200, "OK"}));
    std::optional<Sidecar> after = server.sidecar(kSdist);
    ASSERT_TRUE(after);
    if (before.origin == "private") {
      // The whole record is compared, so not even one field may have been touched.
      EXPECT_EQ(*after, before);
    } else {
      EXPECT_EQ(after->sha256, sha256_hex(kSdistBytes));
      EXPECT_EQ(after->origin, "mirror");
    }
  }
}

TEST(UploadHandler, WaitOnUploadNeverChangesTheReply) {
  // `view_reads_at_least` is exact for 0 and 1 and a lower bound from 2 on, because the number of
  // polls within the timeout depends on timing.
  struct Case {
    std::string what;
    std::optional<std::string> view;
    std::chrono::seconds timeout;
    std::size_t view_reads_at_least;
  };
  // A zero timeout must skip the view entirely. A view that lists the file ends the wait at the
  // first read, long before the 10 seconds. One that never lists it is polled again until 1 second
  // has passed, and the upload still answers 200.
  const Case cases[] = {
      {"no time to wait", std::nullopt, std::chrono::seconds(0), 0},
      {"view lists the file", R"({"files":[{"filename":"x"},{"filename":"demo-1.0.tar.gz"}]})",
       std::chrono::seconds(10), 1},
      {"view never lists it", R"({"files":[]})", std::chrono::seconds(1), 2},
  };
  for (const Case& c : cases) {
    Server server;
    server.state->wait_on_upload = true;
    server.state->wait_on_upload_timeout = c.timeout;
    // With no cache lifetime each poll goes to storage, so it appears among the recorded calls;
    // cached answers would make the count too low.
    server.state->index_cache_ttl = std::chrono::seconds(0);
    if (c.view) server.mem->set("simple/demo/index.json", *c.view);
    EXPECT_EQ(server.post(multipart_body(upload_parts(kSdist, kSdistBytes))), (UploadReply{200, "OK"})) << c.what;
    // Counts reads of this one key, leaving out the other reads an upload makes.
    std::size_t reads = 0;
    for (auto& call : server.mem->calls())
      if (call.op == StorageOp::Get && call.key == "simple/demo/index.json") ++reads;
    if (c.view_reads_at_least == 0) EXPECT_EQ(reads, 0u) << c.what;
    else if (c.view_reads_at_least == 1) EXPECT_EQ(reads, 1u) << c.what;
    else EXPECT_GE(reads, c.view_reads_at_least) << c.what;
  }
}

// ---------------------------------------------------------------- the memory budget

TEST(UploadBudget, CostOfOneWrite) {
  const std::uint64_t mib = 1024 * 1024;
  // Up to 64 MiB the cost is one permit per MiB begun, at least one even for an empty file: 1 MiB
  // costs 1 and one byte more costs 2. Above that it is a flat 41, so one byte past 64 MiB costs
  // less than 64 MiB does.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 1}, {1, 1}, {mib, 1}, {mib + 1, 2}, {64 * mib, 64}, {64 * mib + 1, 41}, {5 * 1024 * mib, 41}};
  for (auto [size, cost] : cases) EXPECT_EQ(upload_budget_cost(size), cost) << size;
}

// Suspends the coroutine and not its thread, so uploads sharing the worker threads can go on
// meanwhile.
asio::awaitable<void> yield_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Waits (bounded) until `done` holds, letting the other tasks run.
asio::awaitable<bool> eventually(std::function<bool()> done) {
  // At most 500 waits of 10 ms, about 5 seconds, and then a last look. A condition that never
  // holds makes the caller's check fail instead of hanging the test.
  for (int i = 0; i < 500; ++i) {
    if (done()) co_return true;
    co_await yield_for(std::chrono::milliseconds(10));
  }
  co_return done();
}

// A call is listed as soon as it is made, even while a gate holds it; the test below relies on
// that to see the parked write.
std::vector<std::string> file_writes(const MemoryStorage& mem) {
  std::vector<std::string> out;
  for (auto& call : mem.calls())
    if (call.op == StorageOp::PutFileIfAbsent) out.push_back(call.key);
  return out;
}

// Three permits: a 2 MiB write holds two; a later 2 MiB upload waits, and a 1 MiB upload
// behind it waits too although one permit is free: arrival order is kept.
TEST(UploadBudget, ObjectStoreWritesBeyondTheBudgetWaitInArrivalOrder) {
  auto mem = MemoryStorage::create();
  Server server({}, std::make_shared<ObjectStoreLike>(mem));
  // The constructor has made a store of its own that this state does not use, so the member is
  // pointed at the one behind the wrapper.
  server.mem = mem;
  server.state->upload_budget = std::make_shared<platform::AsyncSemaphore>(3);
  auto gate = std::make_shared<storage::Gate>();
  // Holds every file write until the gate opens, which keeps the first upload's permits taken for
  // as long as the test needs.
  mem->pause_at({.ops = {StorageOp::PutFileIfAbsent}}, gate);
  const std::string two_mib(2 * 1024 * 1024, 'x');
  // The version field is left out because the default 1.0 would not match the names demo-2.0 and
  // demo-3.0.
  auto body = [&](const std::string& file, const std::string& bytes) {
    return multipart_body(upload_parts(file, bytes, {{"version", ""}}));
  };

  auto rt = platform::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
  ASSERT_TRUE(rt);
  auto a = (*rt)->spawn(server.post_async(body("demo-1.0.tar.gz", two_mib), kUploader));
  // A coroutine lambda reaches its captures through the closure object, so the closure is kept in
  // a named variable that lives until block_on returns.
  auto check = [&]() -> asio::awaitable<void> {
    std::function<bool()> parked = [&] { return gate->waiting() == 1; };
    EXPECT_TRUE(co_await eventually(std::move(parked)));
    // The parked 2 MiB write holds 2 of the 3 permits, which leaves 1: too few for the second
    // upload, enough for the third.
    EXPECT_EQ(server.state->upload_budget->available(), 1u);
    co_return;
  };
  (*rt)->block_on(check());
  auto b = (*rt)->spawn(server.post_async(body("demo-2.0.tar.gz", two_mib), kUploader));
  auto queued = [&]() -> asio::awaitable<void> {
    // Confirms that b is in the queue before c starts; otherwise c could arrive first and the
    // order under test would not be fixed.
    std::function<bool()> b_waits = [&] { return server.state->upload_budget->waiting() == 1; };
    EXPECT_TRUE(co_await eventually(std::move(b_waits)));
    co_return;
  };
  (*rt)->block_on(queued());
  auto c = (*rt)->spawn(server.post_async(body("demo-3.0.tar.gz", "small"), kUploader));
  // c must be queued behind b before the gate opens, or it could take the free permit later.
  auto both_queued = [&]() -> asio::awaitable<void> {
    std::function<bool()> c_waits = [&] { return server.state->upload_budget->waiting() == 2; };
    EXPECT_TRUE(co_await eventually(std::move(c_waits)));
    co_return;
  };
  (*rt)->block_on(both_queued());
  // The one entry is the parked write of the first upload. Neither of the others has reached
  // storage, although a permit is free.
  EXPECT_EQ(file_writes(*mem), std::vector<std::string>{"packages/demo/demo-1.0.tar.gz"})
      << "both later uploads wait for the budget";
  gate->open();
  // Pointers are listed because a braced list of the handles themselves would copy them.
  for (auto* handle : {&a, &b, &c}) {
    Result<UploadReply> r = (*rt)->block_on(handle->join());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (UploadReply{200, "OK"}));
  }
  // A's two permits free both waiters at once (b takes two, c the third), so
  // their writes may land in either order: the order shown is c waiting above.
  std::vector<std::string> writes = file_writes(*mem);
  // Sorted because the test fixes which files are written after the gate opens, not in which
  // order.
  std::sort(writes.begin(), writes.end());
  EXPECT_EQ(writes, (std::vector<std::string>{"packages/demo/demo-1.0.tar.gz", "packages/demo/demo-2.0.tar.gz",
                                              "packages/demo/demo-3.0.tar.gz"}));
  EXPECT_EQ(server.state->upload_budget->available(), 3u) << "every permit is given back";
}

TEST(UploadBudget, LocalBucketsAreNeverGated) {
  Server server;
  // With zero permits an upload that asked for one would wait forever, so a wrongly gated local
  // write shows as a hang and not as a failed check.
  server.state->upload_budget = std::make_shared<platform::AsyncSemaphore>(0);
  EXPECT_EQ(server.post(multipart_body(upload_parts(kSdist, kSdistBytes))), (UploadReply{200, "OK"}));
}

// ---------------------------------------------------------------- routes

TEST(UploadHandler, TheFiveUploadRoutesAreHandled) {
  Server server;
  RouteHandlers handlers = app_route_handlers(server.state, node_parts(*server.state));
  // The lookups come first because the handlers are moved into the router afterwards. Further
  // routes may be in the table; only the presence of these five is checked.
  for (const char* path : {"/legacy", "/legacy/", "/", "/simple", "/simple/"})
    EXPECT_TRUE(handlers.contains(std::pair<std::string, std::string>{"POST", path})) << path;
  EXPECT_TRUE(build_router(server.state, std::move(handlers)));
}

}  // namespace
}  // namespace marlith
