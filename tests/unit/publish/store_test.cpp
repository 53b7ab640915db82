// store_test.cpp: which upload of a file wins, what completes an unfinished one, other
// spellings of a stored or fenced file, and what a refused or full-disk upload leaves behind; over
// MemoryStorage through the upload route.
#include "publish/store.hpp"
#include "app/app_state.hpp"
#include "server/wiring.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/layout.hpp"
#include "model/sidecar.hpp"
#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/runtime.hpp"
#include "platform/zip_builder.hpp"
#include "publish/metadata_update.hpp"
#include "publish/upload_handler.hpp"
#include "replicate/torn_storage.hpp"
#include "support/digest.hpp"
#include "support/memory_storage.hpp"
#include "support/string_body.hpp"
#include "support/temp_dir.hpp"

namespace marlith {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
namespace fs = std::filesystem;
using storage::MemoryStorage;
using storage::StorageOp;

constexpr std::string_view kBoundary = "----storetest42";
const std::string kSdist = "demo-1.0.tar.gz";
const std::string kBytes = "the bytes of demo 1.0";
const std::string kKey = "packages/demo/demo-1.0.tar.gz";
const std::string kSidecarKey = kKey + ".meta.json";

using marlith::testing::sha256_hex;

Error disk_full() {
  return Error("No space left on device (os error 28)", ErrorKind::Io).set_code({ErrorCode::Domain::Os, ENOSPC});
}

using testing::TempDir;

// The form twine sends for one file of project `name`.
std::string upload_body(const std::string& filename, const std::string& bytes, const std::string& name = "demo") {
  std::string out;
  const std::map<std::string, std::string> fields = {
      {":action", "file_upload"}, {"protocol_version", "1"}, {"name", name}, {"sha256_digest", sha256_hex(bytes)}};
  for (const auto& [k, v] : fields)
    out +=
        "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  out += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"content\"; filename=\"" +
         filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n";
  return out + "--" + std::string(kBoundary) + "--\r\n";
}

struct Server {
  TempDir spool;
  std::shared_ptr<MemoryStorage> mem = MemoryStorage::create();
  std::shared_ptr<AppState> state;

  Server() {
    state = default_app_state(single_bucket_set(mem));
    state->gates = std::make_shared<const AccessGates>(Credentials{.uploader_user = "up", .uploader_pass = "up-pass"});
    state->spool_dir = spool.path();
  }

  asio::awaitable<UploadReply> post_async(std::string body) {
    testing::StringBody source(std::move(body), 8192);
    http::Request request;
    request.reset("POST", "/legacy/", http::Version::Http11);
    request.headers().add("content-type", "multipart/form-data; boundary=" + std::string(kBoundary));
    request.headers().add("authorization", "Basic " + platform::base64::encode("up:up-pass"));
    request.body().reset(&source, true, std::nullopt);
    co_return co_await legacy_upload(std::make_shared<const UploadServices>(upload_services(*state)), request);
  }

  UploadReply post(std::string body) {
    auto rt = platform::Runtime::create({.worker_threads = 1, .blocking_threads = 2});
    EXPECT_TRUE(rt);
    return (*rt)->block_on(post_async(std::move(body)));
  }

  // `n` posts of `body` at once.
  std::vector<UploadReply> post_together(const std::string& body, std::size_t n) {
    auto rt = platform::Runtime::create({.worker_threads = 4, .blocking_threads = 4});
    EXPECT_TRUE(rt);
    std::vector<platform::JoinHandle<UploadReply>> tasks;
    for (std::size_t i = 0; i < n; ++i) tasks.push_back((*rt)->spawn(post_async(body)));
    return (*rt)->block_on(
        [](std::vector<platform::JoinHandle<UploadReply>> tasks) -> asio::awaitable<std::vector<UploadReply>> {
          std::vector<UploadReply> out;
          for (auto& t : tasks) {
            auto r = co_await t.join();
            out.push_back(r ? *r : UploadReply{0, r.error().to_string()});
          }
          co_return out;
        }(std::move(tasks)));
  }

  std::optional<Sidecar> sidecar(const std::string& key = kSidecarKey) const {
    auto bytes = mem->peek(key);
    if (!bytes) return std::nullopt;
    auto parsed = parse_sidecar(*bytes);
    return parsed ? std::optional<Sidecar>(*parsed) : std::nullopt;
  }
  std::size_t open_intents() const {
    std::size_t open = 0;
    for (auto& k : mem->keys())
      if (k.starts_with("_dirty/") && k.ends_with(".intent") && !mem->peek(k.substr(0, k.size() - 7) + ".commit"))
        ++open;
    return open;
  }
};

// What the worker writes when it meets these bytes without their sidecar.
Sidecar backfill_of(std::string_view bytes) {
  Sidecar s;
  s.sha256 = sha256_hex(bytes);
  s.size = bytes.size();
  s.version = "1.0";
  s.upload_time = "2026-01-01T00:00:00Z";
  s.origin = "private";
  return s;
}

const std::string kFileExists = "File already exists: demo-1.0.tar.gz";

// Identical uploads that all find the file stored but unfinished (every sidecar write held
// until all have arrived): one stores its sidecar and is answered OK, the rest 409, and
// nothing rewrites the sidecar afterwards.
TEST(StoreUpload, IdenticalUploadsAtOnceGetOneOk) {
  constexpr std::size_t kUploads = 12;
  Server server;
  server.mem->delay(
      {.ops = {StorageOp::PutBytes, StorageOp::PutIfAbsent, StorageOp::PutIfMatch}, .key = kSidecarKey, .exact = true},
      std::chrono::milliseconds(200));
  const std::vector<UploadReply> replies = server.post_together(upload_body(kSdist, kBytes), kUploads);
  std::size_t ok = 0;
  for (const UploadReply& r : replies) {
    if (r.status == 200) {
      ++ok;
      continue;
    }
    EXPECT_EQ(r, (UploadReply{409, kFileExists}));
  }
  EXPECT_EQ(ok, 1u);
  const auto answered = server.mem->peek(kSidecarKey);
  ASSERT_TRUE(answered);
  EXPECT_EQ(server.open_intents(), 0u);
  server.mem->clear_faults();
  EXPECT_EQ(server.post(upload_body(kSdist, kBytes)), (UploadReply{409, kFileExists}));
  EXPECT_EQ(server.mem->peek(kSidecarKey), answered) << "an answered upload's sidecar is never rewritten";
}

// A file whose upload never finished (no sidecar, or one the worker backfilled) is
// completed by the same bytes with the retry's own sidecar; a finished one stays final.
TEST(StoreUpload, UnfinishedUploadsAreCompletedAndFinishedOnesStay) {
  Sidecar unclaimed = backfill_of(kBytes);
  unclaimed.origin.reset();
  Sidecar yanked = backfill_of(kBytes);
  yanked.yanked = Yanked::flag(true);
  yanked.yank_epoch = 1;
  Sidecar earlier_upload = backfill_of(kBytes);
  earlier_upload.upload_epoch_ms = 1767225600000;  // what every version's upload writes
  Sidecar other_bytes = backfill_of("other bytes");
  struct Case {
    std::string what;
    std::string stored;  // the artifact's bytes
    std::optional<Sidecar> sidecar;
    unsigned status;
  };
  const Case cases[] = {
      {"bytes without a sidecar", kBytes, std::nullopt, 200},
      {"a backfilled sidecar", kBytes, backfill_of(kBytes), 200},
      {"a backfill from before the claim", kBytes, unclaimed, 200},
      {"a backfill yanked since", kBytes, yanked, 409},
      {"an upload's own sidecar", kBytes, earlier_upload, 409},
      {"a backfill of other bytes", kBytes, other_bytes, 409},
      {"other bytes without a sidecar", "other bytes", std::nullopt, 409},
  };
  for (const Case& c : cases) {
    Server server;
    server.mem->set(kKey, c.stored);
    if (c.sidecar) server.mem->set(kSidecarKey, encode_sidecar(*c.sidecar));
    const auto before = server.mem->peek(kSidecarKey);
    UploadReply got = server.post(upload_body(kSdist, kBytes));
    EXPECT_EQ(got.status, c.status) << c.what << ": " << got.text;
    if (c.status == 200) {
      std::optional<Sidecar> after = server.sidecar();
      ASSERT_TRUE(after) << c.what;
      EXPECT_TRUE(after->upload_epoch_ms) << c.what << ": the retry's own sidecar";
      EXPECT_EQ(server.post(upload_body(kSdist, kBytes)), (UploadReply{409, kFileExists})) << c.what;
    } else {
      EXPECT_EQ(got.text, kFileExists) << c.what;
      EXPECT_EQ(server.mem->peek(kSidecarKey), before) << c.what;
    }
    EXPECT_EQ(server.open_intents(), 0u) << c.what;
  }
}

// The same bytes sent again over an unfinished upload, when the read-back of the stored
// file comes back short: not told "File already exists", but to try again, which completes it.
TEST(StoreUpload, ATornReadBackIsRetriedNotRefused) {
  Server server;
  server.mem->set(kKey, kBytes);
  auto torn = std::make_shared<replicate::test::TornReads>(server.mem);
  torn->key = kKey;
  torn->tear_at = 1;
  server.state = default_app_state(single_bucket_set(torn));
  server.state->gates =
      std::make_shared<const AccessGates>(Credentials{.uploader_user = "up", .uploader_pass = "up-pass"});
  server.state->spool_dir = server.spool.path();
  UploadReply got = server.post(upload_body(kSdist, kBytes));
  EXPECT_EQ(got.status, 503u) << got.text;
  // Told to try again; the torn read and its key are for the log.
  EXPECT_NE(got.text.find("try again"), std::string::npos) << got.text;
  EXPECT_EQ(got.text.find(kKey), std::string::npos) << got.text;
  EXPECT_EQ(torn->torn, 1u);
  EXPECT_FALSE(server.sidecar());
  EXPECT_EQ(server.open_intents(), 0u);
  EXPECT_EQ(server.post(upload_body(kSdist, kBytes)).status, 200u);
  EXPECT_TRUE(server.sidecar());
}

// A refused upload closes its intent, a full disk answers 503 at every write it can meet,
// and the same bytes sent again complete the upload.
TEST(StoreUpload, RefusedUploadsCloseTheirIntentAndAFullDiskIs503) {
  struct Case {
    std::string what;
    storage::CallMatch match;
    Error error;
    UploadReply want_prefix;  // the status and the start of the text
  };
  const Case cases[] = {
      {"intent marker, disk full",
       {.ops = {StorageOp::PutBytes}, .key = "_dirty/demo!"},
       disk_full(),
       {503, "failed to reserve package write: "}},
      {"origin claim, disk full",
       {.ops = {StorageOp::PutIfNoneMatch, StorageOp::PutIfAbsent}, .key = "packages/demo/.origin", .exact = true},
       disk_full(),
       {503, "Failed to claim origin: "}},
      {"artifact, disk full",
       {.ops = {StorageOp::PutFileIfAbsent}, .key = kKey, .exact = true},
       disk_full(),
       {503, "Failed to store file: "}},
      {"sidecar, disk full",
       {.ops = {StorageOp::PutIfAbsent, StorageOp::PutBytes}, .key = kSidecarKey, .exact = true},
       disk_full(),
       {503, "Failed to store sidecar: "}},
      {"sidecar, other failure",
       {.ops = {StorageOp::PutIfAbsent, StorageOp::PutBytes}, .key = kSidecarKey, .exact = true},
       Error::msg("write refused"),
       {500, "Failed to store sidecar: "}},
      {"file names, listing fails",
       {.ops = {StorageOp::List}, .key = "packages/demo/", .exact = true},
       Error::msg("list refused"),
       {503, "storage error checking file names: "}},
  };
  for (const Case& c : cases) {
    Server server;
    server.mem->fail_nth(c.match, 1, c.error);
    UploadReply got = server.post(upload_body(kSdist, kBytes));
    EXPECT_EQ(got.status, c.want_prefix.status) << c.what << ": " << got.text;
    EXPECT_TRUE(got.text.starts_with(c.want_prefix.text)) << c.what << ": " << got.text;
    EXPECT_EQ(server.open_intents(), 0u) << c.what;
    server.mem->clear_faults();
    EXPECT_EQ(server.post(upload_body(kSdist, kBytes)), (UploadReply{200, "OK"})) << c.what;
  }

  // A yank that meets a full disk answers the same.
  Server server;
  ASSERT_EQ(server.post(upload_body(kSdist, kBytes)), (UploadReply{200, "OK"}));
  server.mem->fail_nth({.ops = {StorageOp::PutIfMatch}, .key = kSidecarKey, .exact = true}, 1, disk_full());
  auto rt = platform::Runtime::create({.worker_threads = 1, .blocking_threads = 1});
  ASSERT_TRUE(rt);
  AdminAnswer yank =
      (*rt)->block_on(update_file_metadata(publish_services(*server.state), server.mem, *validated_project_name("demo"),
                                           kSdist, YankChange{Yanked::flag(true)}));
  EXPECT_EQ(yank.status, 503u) << yank.text.value_or("");
}

// Fault loop: the n-th storage call of an upload fails, for every n until a run meets no
// fault. An upload answered with an error leaves no file behind unless the failed call was
// one of the calls that remove it; an upload answered OK is complete; no intent stays open.
TEST(StoreUpload, AnUploadAnsweredWithAnErrorLeavesNoFile) {
  const std::string wheel = "demo-1.0-py3-none-any.whl";
  const std::string bytes = testing::build_zip(
      {{.name = "demo/__init__.py", .data = "X = 1\n"},
       {.name = "demo-1.0.dist-info/METADATA", .data = "Metadata-Version: 2.1\nName: demo\nVersion: 1.0\n"}});
  const std::string key = "packages/demo/" + wheel;
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    Server server;
    const auto fault = server.mem->fail_nth({}, n, disk_full());
    const UploadReply got = server.post(upload_body(wheel, bytes));
    const bool injected = server.mem->hits(fault) > 0;
    server.mem->clear_faults();
    EXPECT_EQ(server.open_intents(), 0u);
    if (got.status == 200) {
      EXPECT_TRUE(server.mem->peek(key)) << "an OK upload is stored";
      EXPECT_TRUE(server.sidecar(key + ".meta.json"));
    } else {
      // The failed call is the removal itself (or the check before it): the file stays for the worker.
      const auto calls = server.mem->calls();
      const bool removal_failed =
          n <= calls.size() && (calls[n - 1].op == StorageOp::DeleteKeys ||
                                (calls[n - 1].op == StorageOp::List && calls[n - 1].key == "_dirty/demo!") ||
                                (calls[n - 1].op == StorageOp::Exists && calls[n - 1].key == key + ".meta.json"));
      if (!removal_failed) {
        EXPECT_FALSE(server.mem->peek(key)) << got.status << " " << got.text;
        EXPECT_FALSE(server.mem->peek(metadata_key(key)));
      }
      EXPECT_FALSE(server.sidecar(key + ".meta.json"));
    }
    EXPECT_EQ(server.post(upload_body(wheel, bytes)).status, got.status == 200 ? 409u : 200u)
        << "a retry completes what an error left";
    if (!injected) break;
  }
  // Another upload of the project still open may be completing this very file: the
  // refused one leaves it.
  Server server;
  server.mem->set("_dirty/demo!1-2-3-upload.intent", "");
  server.mem->fail_nth({.ops = {StorageOp::PutIfAbsent, StorageOp::PutBytes}, .key = kSidecarKey, .exact = true}, 1,
                       disk_full());
  EXPECT_EQ(server.post(upload_body(kSdist, kBytes)).status, 503u);
  EXPECT_TRUE(server.mem->peek(kKey));
}

// A file stored under one spelling of its distribution name refuses the others.
TEST(StoreUpload, OtherSpellingsOfAStoredFileAreRefused) {
  auto wheel = [](const std::string& version) {
    return testing::build_zip({{.name = "foo_bar/__init__.py", .data = "X = 1\n"},
                               {.name = "foo_bar-" + version + ".dist-info/METADATA",
                                .data = "Metadata-Version: 2.1\nName: foo-bar\nVersion: " + version + "\n"}});
  };
  const std::string first = "Foo_Bar-1.0-py3-none-any.whl";
  const std::string refused = "File already exists: " + first;
  Server server;
  ASSERT_EQ(server.post(upload_body(first, wheel("1.0"), "foo-bar")), (UploadReply{200, "OK"}));
  for (const std::string twin :
       {"FOO_BAR-1.0-py3-none-any.whl", "foo__bar-1.0-py3-none-any.whl", "foo_bar-1.0-py3-none-any.whl"}) {
    EXPECT_EQ(server.post(upload_body(twin, wheel("1.0"), "foo-bar")), (UploadReply{409, refused})) << twin;
    EXPECT_FALSE(server.mem->peek("packages/foo-bar/" + twin)) << twin;
  }
  EXPECT_EQ(server.post(upload_body("foo_bar-1.1-py3-none-any.whl", wheel("1.1"), "foo-bar")),
            (UploadReply{200, "OK"}));
  EXPECT_EQ(server.open_intents(), 0u);

  // Another spelling that lands while this one is written: this one steps back and takes
  // its bytes away. "Already exists" only of a finished rival: an unfinished one may be
  // stepping back from this upload at the same moment, and then neither is stored.
  const std::string mine = "foo_bar-2.0-py3-none-any.whl";
  const std::string rival = "packages/foo-bar/Foo_Bar-2.0-py3-none-any.whl";
  const struct {
    std::string name;
    bool rival_finished;
    UploadReply answer;
  } races[] = {
      {"finished rival", true, {409, "File already exists: Foo_Bar-2.0-py3-none-any.whl"}},
      {"unfinished rival",
       false,
       {503,
        "Another spelling of this file name (Foo_Bar-2.0-py3-none-any.whl) is being uploaded at the same moment; this "
        "upload was not stored, and sending the same request again is safe"}},
  };
  for (const auto& race : races) {
    Server racing;
    racing.mem->inject(
        {.match = {.ops = {StorageOp::PutFileIfAbsent}, .key = "packages/foo-bar/" + mine, .exact = true},
         .action = storage::fault::Before{[&](MemoryStorage& m) {
           m.set(rival, "rival");
           if (race.rival_finished) m.set(rival + ".meta.json", "{}");
         }}});
    EXPECT_EQ(racing.post(upload_body(mine, wheel("2.0"), "foo-bar")), race.answer) << race.name;
    EXPECT_FALSE(racing.mem->peek("packages/foo-bar/" + mine)) << race.name;
    EXPECT_EQ(racing.open_intents(), 0u) << race.name;
  }
}

// A deleted or frozen file fences every spelling of its name, its own included (a single
// bucket keeps the ".frozen" of the two it served before), whether the fence stood before
// the upload or landed while it was written; another version is not fenced.
TEST(StoreUpload, AFenceHoldsForEverySpellingOfTheName) {
  const std::string wheel_bytes = testing::build_zip(
      {{.name = "foo_bar/__init__.py", .data = "X = 1\n"},
       {.name = "foo_bar-1.0.dist-info/METADATA", .data = "Metadata-Version: 2.1\nName: foo-bar\nVersion: 1.0\n"}});
  struct Kind {
    std::string fenced;  // the stored spelling that carries the marker
    std::vector<std::string> spellings;
    std::string bytes;
  };
  const Kind kinds[] = {
      {"foo_bar-1.0-py3-none-any.whl",
       {"foo_bar-1.0-py3-none-any.whl", "Foo_Bar-1.0-py3-none-any.whl", "foo__bar-1.0-py3-none-any.whl",
        "foo.bar-1.0-py3-none-any.whl", "FOO._BAR-1.0-py3-none-any.whl"},
       wheel_bytes},
      {"foo_bar-1.0.tar.gz",
       {"foo_bar-1.0.tar.gz", "Foo_Bar-1.0.tar.gz", "foo-bar-1.0.tar.gz", "foo.bar-1.0.tar.gz", "FOO__BAR-1.0.tar.gz"},
       "other bytes of foo-bar 1.0"},
  };
  for (const Kind& kind : kinds) {
    for (const std::string suffix : {".tombstone", ".frozen"}) {
      for (const std::string& upload : kind.spellings) {
        SCOPED_TRACE(upload + " beside " + kind.fenced + suffix);
        const UploadReply fenced{
            409, "File '" + upload + "' is frozen or deleted and cannot be reused: " +
                     (suffix == ".tombstone" ? "this file name was deleted, and a deleted name is never accepted again"
                                             : "this file name is frozen after a conflict between buckets") +
                     "; upload a new version instead"};
        Server before;
        before.mem->set("packages/foo-bar/" + kind.fenced + suffix, "{}");
        EXPECT_EQ(before.post(upload_body(upload, kind.bytes, "foo-bar")), fenced);
        EXPECT_FALSE(before.mem->peek("packages/foo-bar/" + upload));
        EXPECT_EQ(before.open_intents(), 0u);

        Server during;
        during.mem->inject(
            {.match = {.ops = {StorageOp::PutFileIfAbsent}, .key = "packages/foo-bar/" + upload, .exact = true},
             .action = storage::fault::Before{
                 [&](MemoryStorage& m) { m.set("packages/foo-bar/" + kind.fenced + suffix, "{}"); }}});
        EXPECT_EQ(during.post(upload_body(upload, kind.bytes, "foo-bar")), fenced);
        EXPECT_FALSE(during.mem->peek("packages/foo-bar/" + upload));
        EXPECT_FALSE(during.mem->peek("packages/foo-bar/" + upload + ".meta.json"));
        EXPECT_EQ(during.open_intents(), 0u);
      }
    }
  }
  Server other_version;
  other_version.mem->set("packages/foo-bar/foo_bar-0.9.tar.gz.tombstone", "{}");
  EXPECT_EQ(other_version.post(upload_body("Foo_Bar-1.0.tar.gz", "bytes", "foo-bar")), (UploadReply{200, "OK"}));
}

}  // namespace
}  // namespace marlith
