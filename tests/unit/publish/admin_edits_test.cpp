// admin_edits_test.cpp: yank, upload-time repair, project status and deletion through
#include "server/routes.hpp"
#include "app/app_state.hpp"
#include "server/wiring.hpp"
// their handlers over MemoryStorage: stored bytes after each step, refusals, the admin
// gate, markers, and fault loops.
#include "publish/admin_edits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "advisories/advisory_lookups.hpp"
#include "model/layout.hpp"
#include "model/origin.hpp"
#include "publish/metadata_update.hpp"
#include "app/read_path_fixture.hpp"
#include "model/sidecar.hpp"
#include "model/status.hpp"
#include "support/basic_auth.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"
#include "storage/store_test_support.hpp"
#include "support/string_body.hpp"
#include "worker/marker_groups.hpp"
#include "support/lazy_parts.hpp"

namespace marlith {
namespace {

namespace asio = boost::asio;
using storage::MemoryStorage;
using storage::StorageOp;
using test_support::FaultKind;

// Timestamp repairs must send this digest back, in either letter case, because the handler
// compares it with the one in the sidecar.
constexpr std::string_view kSha = "aa9b1b6a8c1c5f3a7c3b2d1e0f9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e";
constexpr std::string_view kPkg = "demo-pkg";
constexpr std::string_view kFile = "demo_pkg-1.0-py3-none-any.whl";

using testing::basic_auth;

// The sidecar most tests start from. Its size matches the five characters of "bytes" that
// store_file writes. The yank state, yank epoch and upload-time revision keep their defaults, so
// the first real yank stores epoch 1 and the first real repair stores revision 1.
Sidecar stored_sidecar() {
  Sidecar s;
  s.sha256 = std::string(kSha);
  s.size = 5;
  s.version = "1.0";
  s.upload_time = "2024-01-02T03:04:05.250000Z";
  // The same instant as upload_time: 1704164645 seconds is 2024-01-02T03:04:05Z, and the last
  // three digits are the .250. A repair changes upload_time and leaves this number alone, which
  // the repair tests check by comparing whole documents.
  s.upload_epoch_ms = 1704164645250;
  s.requires_python = ">=3.8";
  s.origin = "private";
  return s;
}

// Chooses the credentials call() sends: the admin pair, the uploader pair, or no authorization
// header at all.
enum class Caller : std::uint8_t { Admin, Uploader, Nobody };

// One node over in-memory storage. The tests seed, read and break `mem` directly while the
// handlers reach the same object through `state`, so a stored document can be checked without
// going through a handler.
struct Fixture {
  std::shared_ptr<MemoryStorage> mem = MemoryStorage::create();
  std::shared_ptr<MemoryStorage> peer;
  std::shared_ptr<AppState> state;
  // The node's parts, made from the state on first use.
  NodeParts& parts() { return made_parts.of(state); }
  // Filled by the first parts() call, which must come after the constructor has put its gates and
  // memos into the state. Declared after `state`, so it is destroyed before it.
  marlith::testing::LazyParts made_parts;

  // With two buckets, `mem` is the home bucket and the peer fails from its first call, so
  // replication shows only as notes in `mem`. Without an admin, just the uploader's credentials
  // exist, and even a request carrying the admin pair is refused.
  explicit Fixture(bool two_buckets = false, bool admin_configured = true) {
    std::shared_ptr<storage::BucketSet> buckets;
    if (two_buckets) {
      peer = MemoryStorage::create();
      // The peer is away: every change reaches it through a repair note.
      peer->bucket_gone_from(1);
      std::vector<storage::Bucket> list;
      list.push_back({.identity = "home", .storage = mem});
      list.push_back({.identity = "peer", .storage = peer});
      buckets = std::make_shared<storage::BucketSet>(std::move(list));
    } else {
      buckets = single_bucket_set(mem);
    }
    state = default_app_state(std::move(buckets));
    Credentials c;
    c.uploader_user = "up";
    c.uploader_pass = "uppass";
    if (admin_configured) {
      c.admin_user = "admin";
      c.admin_pass = "secret";
    }
    // Replaces what default_app_state set up, so the credentials above are the ones the gate
    // checks.
    state->gates = std::make_shared<const AccessGates>(std::move(c));
    state->download_memos = std::make_shared<DownloadMemos>(std::chrono::seconds(300), std::chrono::seconds(30));
  }

  // Always the normalized project name, also when a request spells it Demo.Pkg or Demo_Pkg. A
  // handler that skipped normalizing would miss these keys.
  std::string artifact() const { return "packages/demo-pkg/" + std::string(kFile); }
  std::string sidecar_key() const { return artifact() + ".meta.json"; }

  // Seeds the artifact, its sidecar and, unless `claim` is nullopt, the project's origin claim.
  // nullopt means no claim document at all, which differs from a stored OriginState::Unclaimed. No
  // markers are written, so those found later come from the request.
  void store_file(const Sidecar& sidecar, std::optional<OriginState> claim = OriginState::Private) {
    mem->set(artifact(), "bytes");
    mem->set(sidecar_key(), encode_sidecar(sidecar));
    if (claim) mem->set("packages/demo-pkg/.origin", encode_origin_claim(*claim));
  }

  // Runs one handler to its end, without the router: the path parameters are set by hand and the
  // target is just "/". `path_kind` and `method` pick the handler, and a kind that matches none of
  // the tests in `run` goes to the delete handler, so a misspelled kind would delete the file.
  http::Response call(std::string_view method, std::string_view path_kind, std::string package, std::string filename,
                      std::optional<std::string> body = std::nullopt, Caller caller = Caller::Admin) {
    http::Request request;
    request.reset(method, "/", http::Version::Http11);
    request.mutable_params().push_back({"package", std::move(package)});
    // Project status routes have no filename parameter, so the filename argument is ignored for
    // them.
    if (path_kind != "status") request.mutable_params().push_back({"filename", std::move(filename)});
    if (caller == Caller::Admin) request.headers().add("authorization", basic_auth("admin", "secret"));
    if (caller == Caller::Uploader) request.headers().add("authorization", basic_auth("up", "uppass"));
    testing::StringBody source(body.value_or(""));
    // No body and an empty body are different requests here: nullopt gives no body and no declared
    // length, while "" gives a body of declared length 0. `source` is a local that the request
    // points to, which works because run_to_end finishes before call() returns.
    request.body().reset(&source, body.has_value(), body ? std::optional<std::uint64_t>(body->size()) : std::nullopt);
    auto node = std::make_shared<const AdminEditServices>(admin_edit_services(*state, parts()));
    // The coroutine uses the lambda's captures by reference, so the lambda has a name and stays
    // alive until run_to_end is done. Calling a temporary lambda and running its coroutine later
    // would leave the captures dangling.
    auto run = [&]() -> asio::awaitable<http::Response> {
      if (path_kind == "yank" && method == "POST") co_return co_await handle_yank(node, request);
      if (path_kind == "yank") co_return co_await handle_unyank(node, request);
      if (path_kind == "upload-time") co_return co_await handle_repair_upload_time(node, request);
      if (path_kind == "status" && method == "POST") co_return co_await handle_set_project_status(node, request);
      if (path_kind == "status") co_return co_await handle_clear_project_status(node, request);
      co_return co_await handle_delete_file(node, request);
    };
    return testing::run_to_end(run());
  }

  // An empty suffix matches every marker, so marker_keys("") counts intents and commits together.
  std::vector<std::string> marker_keys(std::string_view suffix) const {
    std::vector<std::string> out;
    for (auto& k : mem->keys())
      if (k.starts_with("_dirty/") && k.ends_with(suffix)) out.push_back(k);
    return out;
  }
  // Intents without their commit marker.
  std::vector<std::string> open_intents() const {
    std::vector<std::string> out;
    for (auto& k : marker_keys(".intent")) {
      // A pair shares everything before the suffix. ".intent" has 7 characters, so
      // "_dirty/p!1.intent" is looked up as "_dirty/p!1.commit". A commit that has no intent is
      // not reported, since it leaves nothing open.
      std::string commit = k.substr(0, k.size() - 7) + ".commit";
      if (!mem->peek(commit)) out.push_back(k);
    }
    return out;
  }
};

// Status and body compared together, so one EXPECT_EQ covers the whole answer and a failure prints
// both.
struct Answer {
  unsigned status;
  std::string body;
  bool operator==(const Answer&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Answer& a) { return os << a.status << " \"" << a.body << "\""; }

Answer answer_of(http::Response r) { return {r.status, testing::body_text(r)}; }

// ---------------------------------------------------------------------------
// Yank

TEST(AdminYankTest, EachStepStoresExactSidecar) {
  // The steps share one fixture and build on each other, so their order matters. The epoch rises
  // only when the yank state really changes: four of the seven steps write, and it ends at 4.
  Fixture f;
  f.store_file(stored_sidecar());
  // The sidecar text up to the yank field. The stored document is compared as a string, so the
  // order of the members and the spelling of the numbers count too.
  const std::string head = std::string(R"({"sha256":")") + std::string(kSha) +
                           R"(","size":5,"version":"1.0","upload-time":"2024-01-02T03:04:05.250000Z",)"
                           R"("upload-epoch-ms":1704164645250,"requires-python":">=3.8",)";
  // White space around a reason is trimmed, so "   " means the plain flag already stored and
  // writes nothing. An empty body after a real reason does write, since it replaces the reason
  // with the flag. DELETE ignores its body.
  struct Step {
    std::string method;
    std::optional<std::string> body;
    std::string yanked_and_after;  // what follows "yanked":
    bool writes;
  } steps[] = {
      {"POST", std::nullopt, R"(true,"origin":"private","yank-epoch":1})", true},
      {"POST", "   ", R"(true,"origin":"private","yank-epoch":1})", false},
      {"POST", "  compromised release\n", R"("compromised release","origin":"private","yank-epoch":2})", true},
      {"POST", "compromised release", R"("compromised release","origin":"private","yank-epoch":2})", false},
      {"POST", "", R"(true,"origin":"private","yank-epoch":3})", true},
      {"DELETE", "ignored body", R"(false,"origin":"private","yank-epoch":4})", true},
      {"DELETE", std::nullopt, R"(false,"origin":"private","yank-epoch":4})", false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.method + " " + step.body.value_or("<none>"));
    // The storage counts calls over its whole life, so each step compares the count before and
    // after.
    const auto writes_before = f.mem->call_count({StorageOp::PutIfMatch});
    const auto markers_before = f.marker_keys("").size();
    EXPECT_EQ(answer_of(f.call(step.method, "yank", "Demo.Pkg", std::string(kFile), step.body)), (Answer{200, ""}));
    EXPECT_EQ(*f.mem->peek(f.sidecar_key()), head + R"("yanked":)" + step.yanked_and_after);
    EXPECT_EQ(f.mem->call_count({StorageOp::PutIfMatch}) - writes_before, step.writes ? 1u : 0u);
    // One bucket: a real change writes an intent and its commit, a no-op no marker.
    EXPECT_EQ(f.marker_keys("").size() - markers_before, step.writes ? 2u : 0u);
    EXPECT_TRUE(f.open_intents().empty());
  }
  // A yank lives in the sidecar alone, and the artifact's bytes stay as they were.
  EXPECT_EQ(*f.mem->peek(f.artifact()), "bytes");
}

// Trimming applies to the stored reason as well as to the one sent. " \t " counts as the plain
// flag, so a yank without a reason finds nothing to change and makes no conditional write.
TEST(AdminYankTest, StoredReasonOfWhiteSpaceEqualsPlainFlag) {
  Fixture f;
  Sidecar s = stored_sidecar();
  s.yanked = Yanked::reason(" \t ");
  f.store_file(s);
  EXPECT_EQ(answer_of(f.call("POST", "yank", "demo-pkg", std::string(kFile))), (Answer{200, ""}));
  EXPECT_EQ(f.mem->call_count({StorageOp::PutIfMatch}), 0u);
}

TEST(AdminYankTest, RefusalsLeaveStorageAlone) {
  // One fixture serves every case because none of them may write. The two checks after the loop
  // therefore cover all cases at once.
  Fixture f;
  f.store_file(stored_sidecar());
  const std::string before = *f.mem->peek(f.sidecar_key());
  // The oversized bodies have 65537 bytes, one more than the limit. Refused names include
  // separators only, a space, a slash, and the ".metadata" suffix of a companion file. The last
  // case is a proper name with nothing stored under it, and it gets the same 404.
  struct Case {
    std::string method, package, filename;
    std::optional<std::string> body;
    Answer expected;
  } cases[] = {
      {"POST", "demo-pkg", std::string(kFile), std::string(65537, 'x'), {413, "yank reason too large"}},
      // The body is read before the names are looked at.
      {"POST", "-", "a/b", std::string(65537, 'x'), {413, "yank reason too large"}},
      {"POST", "demo-pkg", std::string(kFile), std::string("\xff\xfe"), {400, "yank reason must be UTF-8"}},
      {"POST", "__", std::string(kFile), std::nullopt, {404, "No such file"}},
      {"POST", "demo pkg", std::string(kFile), std::nullopt, {404, "No such file"}},
      {"DELETE", "demo-pkg", std::string(kFile) + ".metadata", std::nullopt, {404, "No such file"}},
      {"DELETE", "demo-pkg", "a/b.whl", std::nullopt, {404, "No such file"}},
      {"POST", "demo-pkg", "other-1.0.tar.gz", std::nullopt, {404, "No such file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.package + " " + c.filename);
    EXPECT_EQ(answer_of(f.call(c.method, "yank", c.package, c.filename, c.body)), c.expected);
  }
  EXPECT_EQ(*f.mem->peek(f.sidecar_key()), before);
  // With one bucket the intent is written only once a change is certain, so a refusal leaves not
  // even a paired marker.
  EXPECT_TRUE(f.marker_keys("").empty());
}

// The limit is inclusive: 65536 bytes are stored, and the 65537 of the refusals above are not.
TEST(AdminYankTest, ReasonOfExactlyTheLimitIsStored) {
  Fixture f;
  f.store_file(stored_sidecar());
  EXPECT_EQ(answer_of(f.call("POST", "yank", "demo-pkg", std::string(kFile), std::string(65536, 'r'))),
            (Answer{200, ""}));
  auto s = parse_sidecar(*f.mem->peek(f.sidecar_key()));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->yanked, Yanked::reason(std::string(65536, 'r')));
}

TEST(AdminYankTest, CounterAtMaximumRefusesAndKeepsSidecar) {
  Fixture f;
  Sidecar s = stored_sidecar();
  // The epoch has no higher value to move to, and adding one to this unsigned number would wrap it
  // to 0, making the newest change look like the oldest. The yank is refused and the flag stays
  // unset as well.
  s.yank_epoch = std::numeric_limits<std::uint64_t>::max();
  f.store_file(s);
  const std::string before = *f.mem->peek(f.sidecar_key());
  EXPECT_EQ(answer_of(f.call("POST", "yank", "demo-pkg", std::string(kFile))),
            (Answer{409, "sidecar revision exhausted"}));
  EXPECT_EQ(*f.mem->peek(f.sidecar_key()), before);
}

// Two runs on either side of the limit. With 7 lost races the eighth attempt lands, and with 8
// every attempt is used up, so the answer is 409 and the sidecar keeps its old text.
TEST(AdminYankTest, LostRacesRetryUpToEightAttempts) {
  for (std::uint64_t losses : {7u, 8u}) {
    SCOPED_TRACE(losses);
    Fixture f;
    f.store_file(stored_sidecar());
    f.mem->inject({.match = {.ops = {StorageOp::PutIfMatch}},
                   .from_call = 1,
                   .count = losses,
                   .action = storage::fault::LoseRace{}});
    auto a = answer_of(f.call("POST", "yank", "demo-pkg", std::string(kFile)));
    if (losses == 7) {
      EXPECT_EQ(a, (Answer{200, ""}));
      EXPECT_NE(f.mem->peek(f.sidecar_key())->find(R"("yanked":true)"), std::string::npos);
    } else {
      EXPECT_EQ(a, (Answer{409, "sidecar changed repeatedly; retry the metadata update"}));
      EXPECT_EQ(*f.mem->peek(f.sidecar_key()), encode_sidecar(stored_sidecar()));
    }
    // The attempts share one intent instead of writing one each, and it is paired with a commit
    // even when the yank gives up.
    EXPECT_EQ(f.marker_keys(".intent").size(), 1u);
    EXPECT_TRUE(f.open_intents().empty());
  }
}

// The first conditional write loses to a rival that has already yanked the file. The retry reads
// the sidecar again, finds the wanted state and stops.
TEST(AdminYankTest, RivalYankMakesTheRetryANoOp) {
  Fixture f;
  f.store_file(stored_sidecar());
  Sidecar rival = stored_sidecar();
  rival.yanked = Yanked::flag(true);
  // A distinctive value: a retry that wrote again would raise it to 8, and the comparison with the
  // rival's document would fail.
  rival.yank_epoch = 7;
  f.mem->rival_write(f.sidecar_key(), encode_sidecar(rival));
  EXPECT_EQ(answer_of(f.call("POST", "yank", "demo-pkg", std::string(kFile))), (Answer{200, ""}));
  EXPECT_EQ(*f.mem->peek(f.sidecar_key()), encode_sidecar(rival));
  EXPECT_TRUE(f.open_intents().empty());
}

// An absent sidecar is the client's 404, while one that does not parse is the server's 500. Both
// are found before an intent is written, so no marker remains.
TEST(AdminYankTest, SidecarMissingOrBroken) {
  Fixture f;
  EXPECT_EQ(answer_of(f.call("POST", "yank", "demo-pkg", std::string(kFile))), (Answer{404, "No such file"}));
  f.mem->set(f.sidecar_key(), "{}");
  auto a = answer_of(f.call("POST", "yank", "demo-pkg", std::string(kFile)));
  EXPECT_EQ(a.status, 500u);
  EXPECT_TRUE(a.body.starts_with("bad sidecar: missing field `sha256`")) << a.body;
  EXPECT_TRUE(f.marker_keys("").empty());
}

// ---------------------------------------------------------------------------
// Two buckets: markers from the start, replication notes

TEST(AdminYankTest, TwoBucketsPairTheIntentAndNoteReplication) {
  Fixture f(/*two_buckets=*/true);
  f.store_file(stored_sidecar());
  EXPECT_EQ(answer_of(f.call("DELETE", "yank", "demo-pkg", std::string(kFile))), (Answer{200, ""}));
  // A no-op: the intent written at the start is paired, nothing is noted.
  EXPECT_EQ(f.marker_keys(".intent").size(), 1u);
  EXPECT_TRUE(f.open_intents().empty());
  auto notes = [&] {
    std::size_t n = 0;
    for (auto& k : f.mem->keys()) n += k.starts_with("_repl/peer/demo-pkg/" + std::string(kFile) + "!");
    return n;
  };
  EXPECT_EQ(notes(), 0u);
  EXPECT_EQ(answer_of(f.call("POST", "yank", "demo-pkg", std::string(kFile))), (Answer{200, ""}));
  EXPECT_EQ(notes(), 1u);
  EXPECT_TRUE(f.open_intents().empty());

  f.mem->fail_nth({.ops = {StorageOp::PutBytes}, .key = "_repl/"}, 1, test_support::injected_fault());
  f.mem->fail_nth({.ops = {StorageOp::PutBytes}, .key = "_repl/"}, 2, test_support::injected_fault());
  auto gap = answer_of(f.call("DELETE", "yank", "demo-pkg", std::string(kFile)));
  EXPECT_EQ(gap.status, 503u);
  EXPECT_TRUE(gap.body.starts_with("The yank is durable on this bucket, but the fleet could not record")) << gap.body;
  EXPECT_TRUE(
      gap.body.ends_with("Nothing was lost \u2014 sending the same request again is safe. Check the other "
                         "buckets' availability."))
      << gap.body;
  EXPECT_NE(f.mem->peek(f.sidecar_key())->find(R"("yanked":false)"), std::string::npos);

  f.mem->fail_nth({.ops = {StorageOp::PutBytes}, .key = "_dirty/"}, 1, test_support::injected_fault());
  auto reserve = answer_of(f.call("POST", "yank", "demo-pkg", std::string(kFile)));
  EXPECT_EQ(reserve, (Answer{503, "failed to reserve yank: the store could not complete the request; try again"}));
}

// ---------------------------------------------------------------------------
// Upload-time repair

std::string repair_body(std::string_view sha, std::string_view time) {
  // The doubled braces are how fmt prints single ones. The arguments go in without JSON escaping,
  // so callers must not pass quotes or backslashes when they want a valid body.
  return fmt::format(R"({{"sha256":"{}","upload-time":"{}"}})", sha, time);
}

std::string upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char first.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The steps build on each other. 12:00 at +02:00 is stored as 10:00Z with revision 1. The same
// instant written with .000Z and an upper-case digest changes nothing. The third body uses the
// array form, and its .500 is stored as .5 with revision 2.
TEST(AdminRepairTest, StoresTheUtcInstantAndRaisesTheRevisionOnly) {
  Fixture f;
  f.store_file(stored_sidecar());
  struct Step {
    std::string body;
    std::string stored_time;
    std::uint64_t revision;
  } steps[] = {
      {repair_body(kSha, "2024-05-01T12:00:00+02:00"), "2024-05-01T10:00:00Z", 1},
      // The same instant in another notation: nothing written.
      {repair_body(upper(kSha), "2024-05-01T10:00:00.000Z"), "2024-05-01T10:00:00Z", 1},
      {R"([")" + std::string(kSha) + R"(","2024-05-01T10:00:00.500Z"])", "2024-05-01T10:00:00.5Z", 2},
  };
  // Carried through the loop with only the time and its revision updated, so a repair that touched
  // the yank epoch, the epoch milliseconds or another member would fail the comparison.
  Sidecar expected = stored_sidecar();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.body);
    const auto commits_before = f.marker_keys(".commit").size();
    EXPECT_EQ(answer_of(f.call("POST", "upload-time", "demo-pkg", std::string(kFile), step.body)), (Answer{200, ""}));
    expected.upload_time = step.stored_time;
    expected.upload_time_revision = step.revision;
    EXPECT_EQ(*f.mem->peek(f.sidecar_key()), encode_sidecar(expected));
    // Also the no-op repair marks the project for the worker.
    EXPECT_EQ(f.marker_keys(".commit").size() - commits_before, 1u);
    EXPECT_TRUE(f.open_intents().empty());
  }
  // Three repairs made two writes, because the second was a no-op.
  EXPECT_EQ(f.mem->call_count({StorageOp::PutIfMatch}), 2u);
}

// Repairs are compared by instant, and "yesterday" has none, so no time sent can equal it. The
// repair is stored and raises the revision from 0 to 1.
TEST(AdminRepairTest, UnparseableStoredTimeMakesAnyRepairReal) {
  Fixture f;
  Sidecar s = stored_sidecar();
  s.upload_time = "yesterday";
  f.store_file(s);
  EXPECT_EQ(answer_of(f.call("POST", "upload-time", "demo-pkg", std::string(kFile),
                             repair_body(kSha, "2024-05-01T10:00:00Z"))),
            (Answer{200, ""}));
  s.upload_time = "2024-05-01T10:00:00Z";
  s.upload_time_revision = 1;
  EXPECT_EQ(*f.mem->peek(f.sidecar_key()), encode_sidecar(s));
}

TEST(AdminRepairTest, Refusals) {
  // A body that would succeed on a healthy private file. Cases that use it are refused for what
  // storage holds, and the others for what they send.
  const std::string good = repair_body(kSha, "2024-05-01T10:00:00Z");
  struct Case {
    std::string name;
    std::function<void(Fixture&)> setup;
    // The oversized body is the good one padded with spaces to 4097 bytes. It would parse, so only
    // its length can be the reason for the 413.
    std::string body;
    // Mostly 4xx, with one 500: 0000-01-01T00:30:00+01:00 parses, but in UTC it falls half an hour
    // before year 0 and cannot be formatted.
    unsigned status;
    std::string text;  // exact, or a prefix when it ends in "…"
  } cases[] = {
      {"mirror claim", [](Fixture& f) { f.store_file(stored_sidecar(), OriginState::Mirror); }, good, 409,
       "timestamp repair requires a private artifact"},
      {"no claim", [](Fixture& f) { f.store_file(stored_sidecar(), std::nullopt); }, good, 409,
       "timestamp repair requires a private artifact"},
      {"mirror sidecar in a private project",
       [](Fixture& f) {
         // The project's claim says private and the sidecar says mirror. Both have to be private,
         // so the claim alone does not let the repair through.
         Sidecar s = stored_sidecar();
         s.origin = "mirror";
         f.store_file(s);
       },
       good, 409, "timestamp repair requires a private artifact"},
      {"tombstone",
       [](Fixture& f) {
         // The artifact and sidecar are still in place, so the marker beside them is the sole
         // ground for refusing.
         f.store_file(stored_sidecar());
         f.mem->set(f.artifact() + ".tombstone", "{}");
       },
       good, 409, "cannot repair a deleted or quarantined artifact"},
      {"frozen",
       [](Fixture& f) {
         f.store_file(stored_sidecar());
         f.mem->set(f.artifact() + ".frozen", "{}");
       },
       good, 409, "cannot repair a deleted or quarantined artifact"},
      // Markers of another spelling fence the name as its own do.
      {"tombstone of another spelling",
       [](Fixture& f) {
         // This key differs from the artifact's own only in how the project part is spelled.
         // Looking up the exact tombstone key would not find it.
         f.store_file(stored_sidecar());
         f.mem->set("packages/demo-pkg/Demo.Pkg-1.0-py3-none-any.whl.tombstone", "{}");
       },
       good, 409, "cannot repair a deleted or quarantined artifact"},
      {"frozen under another spelling",
       [](Fixture& f) {
         f.store_file(stored_sidecar());
         f.mem->set("packages/demo-pkg/DEMO_PKG-1.0-py3-none-any.whl.frozen", "{}");
       },
       good, 409, "cannot repair a deleted or quarantined artifact"},
      {"artifact gone",
       [](Fixture& f) {
         // The sidecar is still there, but a repair needs the artifact as well and answers 404
         // instead of updating a sidecar with no file.
         f.store_file(stored_sidecar());
         f.mem->erase(f.artifact());
       },
       good, 404, "No such file"},
      {"digest differs", [](Fixture& f) { f.store_file(stored_sidecar()); },
       repair_body(std::string(63, 'a') + "b", "2024-05-01T10:00:00Z"), 409,
       "SHA-256 mismatch; refusing timestamp repair"},
      {"63 digits", [](Fixture& f) { f.store_file(stored_sidecar()); },
       repair_body(std::string(63, 'a'), "2024-05-01T10:00:00Z"), 400, "sha256 must be 64 hex digits"},
      {"65 digits", [](Fixture& f) { f.store_file(stored_sidecar()); },
       repair_body(std::string(65, 'a'), "2024-05-01T10:00:00Z"), 400, "sha256 must be 64 hex digits"},
      {"not hex", [](Fixture& f) { f.store_file(stored_sidecar()); },
       repair_body(std::string(63, 'a') + "g", "2024-05-01T10:00:00Z"), 400, "sha256 must be 64 hex digits"},
      {"bad time", [](Fixture& f) { f.store_file(stored_sidecar()); }, repair_body(kSha, "2024-05-01 10:00"), 400,
       "upload-time must be RFC 3339: …"},
      {"before year 0", [](Fixture& f) { f.store_file(stored_sidecar()); },
       repair_body(kSha, "0000-01-01T00:30:00+01:00"), 500, "format upload time: …"},
      {"extra member", [](Fixture& f) { f.store_file(stored_sidecar()); }, R"({"sha256":"x","upload-time":"y","z":1})",
       400, "invalid timestamp repair: unknown field `z`, expected `sha256` or `upload-time` at line 1 column …"},
      {"missing member", [](Fixture& f) { f.store_file(stored_sidecar()); }, R"({"sha256":"x"})", 400,
       "invalid timestamp repair: missing field `upload-time` at line 1 column …"},
      {"repeated member", [](Fixture& f) { f.store_file(stored_sidecar()); },
       R"({"sha256":"x","sha256":"x","upload-time":"y"})", 400,
       "invalid timestamp repair: duplicate field `sha256` at line 1 column …"},
      {"short array", [](Fixture& f) { f.store_file(stored_sidecar()); }, R"(["x"])", 400,
       "invalid timestamp repair: invalid length 1, expected struct Repair with 2 elements at line 1 column …"},
      {"long array", [](Fixture& f) { f.store_file(stored_sidecar()); }, R"(["x","y","z"])", 400,
       "invalid timestamp repair: invalid length 3, expected struct Repair with 2 elements at line 1 column …"},
      {"trailing", [](Fixture& f) { f.store_file(stored_sidecar()); }, good + " x", 400,
       "invalid timestamp repair: trailing characters at line 1 column …"},
      {"too large", [](Fixture& f) { f.store_file(stored_sidecar()); }, good + std::string(4097 - good.size(), ' '),
       413, "timestamp repair body too large"},
  };
  // Each case gets its own fixture because the setups store conflicting claims and markers.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(f);
    const std::string before = f.mem->peek(f.sidecar_key()).value_or("");
    auto a = answer_of(f.call("POST", "upload-time", "demo-pkg", std::string(kFile), c.body));
    EXPECT_EQ(a.status, c.status) << a.body;
    // The ellipsis takes several bytes in UTF-8, so its length comes from strlen. Cutting one
    // character would leave part of it in the expected prefix.
    if (c.text.ends_with("…")) {
      EXPECT_TRUE(a.body.starts_with(c.text.substr(0, c.text.size() - std::strlen("…")))) << a.body;
    } else {
      EXPECT_EQ(a.body, c.text);
    }
    EXPECT_EQ(f.mem->peek(f.sidecar_key()).value_or(""), before);
    // Checks for open intents and not for markers in general: some refusals come after the intent
    // was written, and those must pair it.
    EXPECT_TRUE(f.open_intents().empty());
  }
}

TEST(AdminRepairTest, BodyOfTheLimitIsParsedAndNamesComeFirst) {
  Fixture f;
  f.store_file(stored_sidecar());
  std::string body = repair_body(kSha, "2024-05-01T10:00:00Z");
  // Trailing blanks are valid JSON, so padding to exactly 4096 bytes tests the limit and nothing
  // else.
  body.append(4096 - body.size(), ' ');
  EXPECT_EQ(answer_of(f.call("POST", "upload-time", "demo-pkg", std::string(kFile), body)), (Answer{200, ""}));
  // Names are checked before the body here, so 5000 bytes with a bad package name give 404 and not
  // 413. The yank handler does it the other way round.
  EXPECT_EQ(answer_of(f.call("POST", "upload-time", "_-.", std::string(kFile), std::string(5000, ' '))),
            (Answer{404, "No such file"}));
}

// ---------------------------------------------------------------------------
// Project status

TEST(AdminStatusTest, OneBucketStepsStoreExactDocuments) {
  // The steps build on one another, so both ways out of quarantine are covered: another status
  // replaces it in step 4, and DELETE ends it in step 7.
  Fixture f;
  const std::string key = "packages/foo-bar-baz/.project-status.json";
  // `stored` is the exact document, or nullopt where it must be gone: with one bucket, "active" is
  // the default and is kept as no document. Unknown members and a null reason are dropped, and an
  // array is read as status, then reason.
  struct Step {
    std::string method;
    std::string body;
    std::optional<std::string> stored;
    bool quarantined;
  } steps[] = {
      {"POST", R"({"status":"archived","reason":"moved"})", R"({"status":"archived","reason":"moved"})", false},
      {"POST", R"({"status":"archived","x":1})", R"({"status":"archived"})", false},
      {"POST", R"({"status":"quarantined","reason":null})", R"({"status":"quarantined"})", true},
      {"POST", R"(["deprecated","old"])", R"({"status":"deprecated","reason":"old"})", false},
      {"POST", R"({"status":"active","reason":"kept?"})", std::nullopt, false},
      {"POST", R"({"status":"quarantined"})", R"({"status":"quarantined"})", true},
      {"DELETE", "", std::nullopt, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.method + " " + step.body);
    const auto commits_before = f.marker_keys(".commit").size();
    EXPECT_EQ(answer_of(f.call(step.method, "status", "Foo.Bar_baz", "", step.body)), (Answer{200, ""}));
    EXPECT_EQ(f.mem->peek(key), step.stored);
    // Asks the node's own advisory view, which has to follow the stored status within the same
    // request.
    EXPECT_EQ(advisories::is_quarantined(*f.parts().advisories->read(), "foo-bar-baz"), step.quarantined);
    EXPECT_EQ(f.marker_keys(".commit").size() - commits_before, 1u);
    EXPECT_TRUE(f.open_intents().empty());
  }
}

// All refusals share one storage, which must still be empty after the loop. That also shows that a
// refused status leaves no marker.
TEST(AdminStatusTest, Refusals) {
  Fixture f;
  struct Case {
    std::string package, body;
    unsigned status;
    // Only the start of the message is compared, since the parser goes on to add details such as
    // the position.
    std::string prefix;
  } cases[] = {
      {"demo", R"({"reason":"x"})", 400, "invalid status doc: missing field `status`"},
      {"demo", R"({"status":"Archived"})", 400, "invalid status doc: unknown variant `Archived`"},
      {"demo", R"({"status":"archived","status":"active"})", 400, "invalid status doc: duplicate field `status`"},
      {"demo", R"({"status":"archived"} x)", 400, "invalid status doc: trailing characters"},
      {"demo", "", 400, "invalid status doc: EOF while parsing"},
      {"demo", "[]", 400, "invalid status doc: "},
      {"demo", std::string(65537, ' '), 413, "status body too large"},
      {"_-.", R"({"status":"archived"})", 404, "no such package"},
      {"caf\xc3\xa9", R"({"status":"archived"})", 404, "no such package"},
      {std::string(257, 'a'), R"({"status":"archived"})", 404, "no such package"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.package.substr(0, 10) + " " + c.body.substr(0, 40));
    auto a = answer_of(f.call("POST", "status", c.package, "", c.body));
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_TRUE(a.body.starts_with(c.prefix)) << a.body;
  }
  EXPECT_TRUE(f.mem->keys().empty());
  // Exactly the limit is parsed.
  std::string body = R"({"status":"archived"})";
  // One byte fewer than the 65537 refused above.
  body.append(65536 - body.size(), ' ');
  EXPECT_EQ(answer_of(f.call("POST", "status", "demo", "", body)), (Answer{200, ""}));
}

// Every project's status is owed to the other buckets, a mirror project's too: a
// quarantine kept on one bucket only is lifted when the nodes move to another.
TEST(AdminStatusTest, SeveralBucketsRaiseTheEpochAndOweEveryStatusToThePeers) {
  // The claim decides only the extra origin member: Mirror and Private are recorded in the
  // document, while no claim and Unclaimed add nothing. The epochs and the number of notes are the
  // same in all four cases.
  struct Case {
    std::optional<OriginState> claim;
    std::string origin_member;
  } cases[] = {
      {std::nullopt, ""},
      {OriginState::Unclaimed, ""},
      {OriginState::Mirror, R"(,"marlith-origin":"mirror")"},
      {OriginState::Private, R"(,"marlith-origin":"private")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin_member);
    Fixture f(/*two_buckets=*/true);
    if (c.claim) f.mem->set("packages/demo/.origin", encode_origin_claim(*c.claim));
    const std::string key = "packages/demo/.project-status.json";
    EXPECT_EQ(answer_of(f.call("POST", "status", "demo", "", R"({"status":"archived"})")), (Answer{200, ""}));
    // Sending the same status again is not a no-op with several buckets. It raises the epoch from
    // 1 to 2 and owes the peer another note.
    EXPECT_EQ(answer_of(f.call("POST", "status", "demo", "", R"({"status":"archived"})")), (Answer{200, ""}));
    EXPECT_EQ(*f.mem->peek(key), R"({"status":"archived","marlith-epoch":2)" + c.origin_member + "}");
    EXPECT_EQ(answer_of(f.call("DELETE", "status", "demo", "")), (Answer{200, ""}));
    // With one bucket DELETE removes the document. Here it stores "active" with epoch 3, because a
    // removed document could not carry the epoch that ranks this change above the earlier ones.
    EXPECT_EQ(*f.mem->peek(key), R"({"status":"active","marlith-epoch":3)" + c.origin_member + "}");
    std::size_t notes = 0;
    for (auto& k : f.mem->keys()) notes += k.starts_with("_repl/peer/demo/.project-status.json!");
    // One note for each of the three calls.
    EXPECT_EQ(notes, 3u);
    EXPECT_TRUE(f.open_intents().empty());
  }
}

TEST(AdminStatusTest, FailedQuarantineUpdateAnswers503AfterCommitting) {
  Fixture f;
  f.mem->fail_nth({.ops = {StorageOp::GetWithEtag}, .key = "_advisories/"}, 1, test_support::injected_fault());
  auto a = answer_of(f.call("POST", "status", "demo", "", R"({"status":"quarantined"})"));
  EXPECT_EQ(a.status, 503u);
  EXPECT_EQ(a.body,
            "The status of 'demo' is stored, but the quarantine set could not be updated (the store could not "
            "complete the request; try again); sending the same request again is safe.");
  EXPECT_EQ(*f.mem->peek("packages/demo/.project-status.json"), R"({"status":"quarantined"})");
  EXPECT_TRUE(advisories::is_quarantined(*f.parts().advisories->read(), "demo"));
  EXPECT_EQ(f.marker_keys(".commit").size(), 1u);
  EXPECT_TRUE(f.open_intents().empty());
}

TEST(AdminStatusTest, WriteFailures) {
  {
    Fixture f(/*two_buckets=*/true);
    f.mem->fail_nth({.ops = {StorageOp::PutBytes}, .key = "_dirty/"}, 1, test_support::injected_fault());
    EXPECT_EQ(answer_of(f.call("POST", "status", "demo", "", R"({"status":"archived"})")),
              (Answer{503, "failed to reserve status write: the store could not complete the request; try again"}));
    EXPECT_TRUE(f.mem->keys().empty());
  }
  {
    // One bucket goes on without an intent and marks the project dirty at the end.
    Fixture f;
    f.mem->fail_nth({.ops = {StorageOp::PutBytes}, .key = "_dirty/"}, 1, test_support::injected_fault());
    EXPECT_EQ(answer_of(f.call("POST", "status", "demo", "", R"({"status":"archived"})")), (Answer{200, ""}));
    EXPECT_TRUE(f.marker_keys(".intent").empty());
    EXPECT_EQ(f.marker_keys(".commit").size(), 1u);
  }
  {
    Fixture f;
    f.mem->fail_nth({.ops = {StorageOp::PutBytes}, .key = "packages/"}, 1, test_support::injected_fault());
    EXPECT_EQ(answer_of(f.call("POST", "status", "demo", "", R"({"status":"archived"})")),
              (Answer{500, "write: the store could not complete the request; try again"}));
    EXPECT_FALSE(advisories::is_quarantined(*f.parts().advisories->read(), "demo"));
    EXPECT_TRUE(f.open_intents().empty()) << "a refusal pairs its intent";
  }
}

// ---------------------------------------------------------------------------
// Deletion

void store_companions(Fixture& f) {
  // Two more objects that sit beside the artifact and must go with it. They are kept out of
  // store_file so that only the tests about them have to deal with them.
  f.mem->set(f.artifact() + ".metadata", "Metadata-Version: 2.1\n");
  f.mem->set(f.artifact() + ".provenance", "{}");
}

// Follows a delete through all it touches: the views are rewritten, a tombstone is stored, then
// the artifact and its companions go. The request spells the project Demo_Pkg, and the keys are
// still the normalized ones.
TEST(AdminDeleteTest, PrivateFileLeavesOnlyItsTombstone) {
  Fixture f;
  f.store_file(stored_sidecar());
  store_companions(f);
  // A second release keeps the project from becoming empty. The views are then rewritten without
  // the first file instead of being removed, and the checks below can tell the two files apart.
  const std::string other = "packages/demo-pkg/demo_pkg-2.0-py3-none-any.whl";
  Sidecar second = stored_sidecar();
  second.version = "2.0";
  f.mem->set(other, "bytes");
  f.mem->set(other + ".meta.json", encode_sidecar(second));

  EXPECT_EQ(answer_of(f.call("DELETE", "file", "Demo_Pkg", std::string(kFile))), (Answer{204, ""}));
  EXPECT_FALSE(f.mem->peek(f.artifact()));
  EXPECT_FALSE(f.mem->peek(f.artifact() + ".meta.json"));
  EXPECT_FALSE(f.mem->peek(f.artifact() + ".metadata"));
  EXPECT_FALSE(f.mem->peek(f.artifact() + ".provenance"));
  // The tombstone holds the filename and nothing else from the sidecar.
  EXPECT_EQ(*f.mem->peek(f.artifact() + ".tombstone"), R"({"filename":"demo_pkg-1.0-py3-none-any.whl"})");
  // The views were rewritten without the file before it went.
  auto json_view = f.mem->peek("simple/demo-pkg/index.json");
  ASSERT_TRUE(json_view);
  EXPECT_EQ(json_view->find(std::string(kFile)), std::string::npos);
  EXPECT_NE(json_view->find("demo_pkg-2.0-py3-none-any.whl"), std::string::npos);
  EXPECT_TRUE(f.mem->peek("simple/demo-pkg/index.html"));
  EXPECT_EQ(f.marker_keys(".intent").size(), 1u);
  EXPECT_TRUE(f.open_intents().empty());

  // Sent again: the file is gone.
  EXPECT_EQ(answer_of(f.call("DELETE", "file", "demo-pkg", std::string(kFile))), (Answer{404, "No such file"}));
}

// The claim decides whether a file may go and what remains. A private file leaves a tombstone and
// a mirrored one does not. Mirrored files cannot be evicted with several buckets, and without a
// live claim nothing is deleted on any number of them.
TEST(AdminDeleteTest, OriginRules) {
  struct Case {
    std::string name;
    bool two_buckets;
    std::optional<OriginState> claim;
    Answer expected;
    // Kept apart from `tombstone` because the two differ for a mirrored file on one bucket: it
    // goes without leaving a tombstone.
    bool removed;
    bool tombstone;
  } cases[] = {
      {"mirror, one bucket", false, OriginState::Mirror, {204, ""}, true, false},
      {"mirror, two buckets",
       true,
       OriginState::Mirror,
       {409, "Mirror cache eviction is disabled with multiple buckets"},
       false,
       false},
      {"private, two buckets", true, OriginState::Private, {204, ""}, true, true},
      {"no claim",
       false,
       std::nullopt,
       {409, "artifact 'demo_pkg-1.0-py3-none-any.whl' has no live origin claim; refusing delete"},
       false,
       false},
      {"unclaimed",
       true,
       OriginState::Unclaimed,
       {409, "artifact 'demo_pkg-1.0-py3-none-any.whl' has no live origin claim; refusing delete"},
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.two_buckets);
    f.store_file(stored_sidecar(), c.claim);
    EXPECT_EQ(answer_of(f.call("DELETE", "file", "demo-pkg", std::string(kFile))), c.expected);
    EXPECT_EQ(!f.mem->peek(f.artifact()), c.removed);
    EXPECT_EQ(f.mem->peek(f.artifact() + ".tombstone").has_value(), c.tombstone);
    // Every refusal after the intent pairs it: nothing is left open.
    EXPECT_TRUE(f.open_intents().empty());
    std::size_t notes = 0;
    for (auto& k : f.mem->keys()) notes += k.starts_with("_repl/");
    // && binds tighter than ?:, so one note is expected only for the private file with two
    // buckets. Evicting a mirrored file and refusing a delete owe the peer nothing.
    EXPECT_EQ(notes, c.tombstone && c.two_buckets ? 1u : 0u);
  }
}

TEST(AdminDeleteTest, NamesAndAbsentFilesTouchNothing) {
  Fixture f;
  f.store_file(stored_sidecar());
  // Starts the log afresh so that the write count below covers the three requests only.
  f.mem->clear_calls();
  for (std::string name :
       {std::string(kFile) + ".metadata", std::string("a/") + std::string(kFile), std::string("demo_pkg-9.0.tar.gz")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(answer_of(f.call("DELETE", "file", "demo-pkg", name)), (Answer{404, "No such file"}));
  }
  EXPECT_EQ(f.mem->call_count(storage::OpSet::writes()), 0u);
  EXPECT_TRUE(f.marker_keys("").empty());
}

TEST(AdminDeleteTest, ForgetsTheFileInTheDownloadMemos) {
  Fixture f;
  f.store_file(stored_sidecar());
  // The memo is keyed by the artifact's storage key. The put and the later get pass the same
  // arguments, so it is the delete between them that accounts for the missing entry. Without it
  // the node could go on treating the file as servable.
  f.state->download_memos->file_state_put(f.artifact(), FileState::Servable, 0);
  EXPECT_EQ(answer_of(f.call("DELETE", "file", "demo-pkg", std::string(kFile))), (Answer{204, ""}));
  EXPECT_FALSE(f.state->download_memos->file_state_get(f.artifact(), 0));
}

// Fixes the order of a delete: the views go first, then the origin claim is checked again, and
// only then come the tombstone and the removal of the file. A claim that changes in between stops
// the delete while the file is still whole.
TEST(AdminDeleteTest, ClaimChangedDuringDeleteKeepsTheFile) {
  Fixture f(/*two_buckets=*/true);
  f.store_file(stored_sidecar());
  // Another node re-creates the claim while the views of the now empty project go.
  f.mem->inject({.match = {.ops = {StorageOp::DeleteKeys}, .key = "simple/demo-pkg/"},
                 .action = storage::fault::Before{[](MemoryStorage& m) {
                   m.set("packages/demo-pkg/.origin", encode_origin_claim(OriginState::Private));
                 }}});
  EXPECT_EQ(answer_of(f.call("DELETE", "file", "demo-pkg", std::string(kFile))),
            (Answer{409, "Package 'demo-pkg' changed origin during delete"}));
  EXPECT_TRUE(f.mem->peek(f.artifact()));
  // A tombstone left behind by a refused delete would go on fencing a file that is still there.
  EXPECT_FALSE(f.mem->peek(f.artifact() + ".tombstone"));
  EXPECT_TRUE(f.open_intents().empty());
}

// Once the artifact is gone the delete has done its work, so trouble with a companion does not
// change the answer. What becomes of the sidecar is left unchecked.
TEST(AdminDeleteTest, CompanionFailureStillAnswers204) {
  Fixture f;
  f.store_file(stored_sidecar());
  store_companions(f);
  // `exact` makes the fault match this whole key, where `key` otherwise works as a prefix, as in
  // "_repl/".
  f.mem->fail_nth({.ops = {StorageOp::DeleteKeys}, .key = f.artifact() + ".meta.json", .exact = true}, 1,
                  test_support::injected_fault());
  EXPECT_EQ(answer_of(f.call("DELETE", "file", "demo-pkg", std::string(kFile))), (Answer{204, ""}));
  EXPECT_FALSE(f.mem->peek(f.artifact()));
}

// ---------------------------------------------------------------------------
// The admin gate

TEST(AdminGateTest, EveryRouteRefusesOtherCallers) {
  // One entry for each handler that call() can reach. The first body is longer than the yank limit
  // of 65536, so a handler that read it before checking the caller would answer 413 instead of the
  // refusal expected here.
  struct Route {
    std::string method, kind;
    std::optional<std::string> body;
  } routes[] = {
      {"POST", "yank", std::string(70000, 'x')},  // refused before the body is read
      {"DELETE", "yank", std::nullopt},
      {"POST", "upload-time", std::string("{}")},
      {"POST", "status", std::string(R"({"status":"archived"})")},
      {"DELETE", "status", std::nullopt},
      {"DELETE", "file", std::nullopt},
  };
  // No credentials give 401, and valid ones without the admin right give 403. In the last row the
  // caller sends the admin pair to a node that has none configured, and the answer is a 403 with
  // its own text.
  struct Who {
    bool admin_configured;
    Caller caller;
    Answer expected;
  } callers[] = {
      {true, Caller::Nobody, {401, "Admin credential required"}},
      {true, Caller::Uploader, {403, "Admin credential required"}},
      {false, Caller::Admin, {403, "This operation is disabled (no admin credential configured)"}},
  };
  for (const auto& who : callers) {
    for (const auto& r : routes) {
      SCOPED_TRACE(r.method + " " + r.kind + " as " + std::to_string(static_cast<int>(who.caller)));
      Fixture f(/*two_buckets=*/false, who.admin_configured);
      f.store_file(stored_sidecar());
      // Empties the log after the setup, so the check below proves that a refused caller causes no
      // storage call at all, not even a read.
      f.mem->clear_calls();
      EXPECT_EQ(answer_of(f.call(r.method, r.kind, "demo-pkg", std::string(kFile), r.body, who.caller)), who.expected);
      EXPECT_TRUE(f.mem->calls().empty());
    }
  }
}

TEST(AdminGateTest, RoutesAreRegistered) {
  Fixture f;
  RouteHandlers handlers;
  add_admin_handlers(handlers, std::make_shared<const AdminEditServices>(admin_edit_services(*f.state, f.parts())));
  std::vector<std::pair<std::string, std::string>> keys;
  for (auto& [k, v] : handlers) keys.push_back(k);
  // Compared as a list, so the order in which `handlers` is walked counts: by method, then by
  // path. An extra route fails the test just as a missing one does.
  EXPECT_EQ(keys, (std::vector<std::pair<std::string, std::string>>{
                      {"DELETE", "/files/:package/:filename"},
                      {"DELETE", "/files/:package/:filename/yank"},
                      {"DELETE", "/project/:package/status"},
                      {"POST", "/files/:package/:filename/upload-time"},
                      {"POST", "/files/:package/:filename/yank"},
                      {"POST", "/project/:package/status"},
                  }));
  // The handlers must also fit into the complete router beside all other routes.
  EXPECT_TRUE(build_router(f.state, f.parts()));
}

// ---------------------------------------------------------------------------
// Fault loops: whatever call fails, the sidecar is the old or the new document, and an
// intent is left open only where its own marker write failed: every answer pairs it.

// True when the fault hit (or, for a gone bucket, preceded) a marker write: a commit
// that did not land, or an intent that landed while its write reported a failure.
bool marker_write_failed(const MemoryStorage& mem, FaultKind kind, std::uint64_t n) {
  // `n` counts calls from 1 and the log from 0, so n = 3 looks at calls[2]. A fault that strikes
  // once is judged by that call alone. A bucket that stays gone also fails all later calls, so for
  // it the search runs to the end of the log. If fewer than n calls were made, the result is
  // false.
  auto calls = mem.calls();
  for (std::size_t i = n - 1; i < calls.size(); ++i) {
    if (calls[i].op == StorageOp::PutBytes && calls[i].key.starts_with("_dirty/")) return true;
    if (kind != FaultKind::BucketGone) break;
  }
  return false;
}

// Repeats both edits with the fault moved from call to call, on one and on two buckets. Each round
// starts from a new fixture, so the rounds do not affect each other.
TEST(AdminFaultTest, YankAndRepairNeverHalfChange) {
  for (bool two : {false, true}) {
    for (std::string kind : {"yank", "upload-time"}) {
      SCOPED_TRACE(kind + (two ? " two buckets" : " one bucket"));
      test_support::for_each_fault([&](FaultKind fk, std::uint64_t n) {
        Fixture f(two);
        f.store_file(stored_sidecar());
        const std::string before = *f.mem->peek(f.sidecar_key());
        // Set after the file is stored, so that it strikes the request and not the setup.
        auto id = test_support::inject_fault(*f.mem, fk, n);
        std::optional<std::string> body;
        if (kind == "upload-time") body = repair_body(kSha, "2024-05-01T10:00:00Z");
        auto a = answer_of(f.call("POST", kind, "demo-pkg", std::string(kFile), body));
        const std::string after = *f.mem->peek(f.sidecar_key());
        Sidecar changed = stored_sidecar();
        if (kind == "yank") {
          changed.yanked = Yanked::flag(true);
          changed.yank_epoch = 1;
        } else {
          changed.upload_time = "2024-05-01T10:00:00Z";
          changed.upload_time_revision = 1;
        }
        EXPECT_TRUE(after == before || after == encode_sidecar(changed)) << after;
        // This holds in one direction only. A 200 promises the new document, but an error does not
        // promise the old one: the change may have landed before a later step failed, as with the
        // replication note above.
        if (a.status == 200) {
          EXPECT_EQ(after, encode_sidecar(changed));
        }
        if (!f.open_intents().empty()) {
          EXPECT_TRUE(marker_write_failed(*f.mem, fk, n)) << a;
        }
        // Tells the loop whether the request got as far as the n-th call.
        return f.mem->hits(id) > 0;
      });
    }
  }
}

TEST(AdminFaultTest, DeleteLeavesOnlyItsKnownTraces) {
  test_support::for_each_fault([&](FaultKind fk, std::uint64_t n) {
    Fixture f;
    f.store_file(stored_sidecar());
    store_companions(f);
    auto id = test_support::inject_fault(*f.mem, fk, n);
    auto a = answer_of(f.call("DELETE", "file", "demo-pkg", std::string(kFile)));
    // The answer depends on which step failed, so the accepted statuses are listed. What must hold
    // for each of them is checked below from the stored keys.
    EXPECT_TRUE(a.status == 204 || a.status == 404 || a.status == 409 || a.status == 500 || a.status == 503) << a;
    if (a.status == 204) {
      EXPECT_FALSE(f.mem->peek(f.artifact()));
      EXPECT_TRUE(f.mem->peek(f.artifact() + ".tombstone"));
    }
    // The file is never gone without its tombstone.
    if (!f.mem->peek(f.artifact())) {
      // The tombstone is stored before the artifact is removed. This has to hold for error answers
      // as well, when the request stopped somewhere between the two steps.
      EXPECT_TRUE(f.mem->peek(f.artifact() + ".tombstone"));
    }
    if (!f.open_intents().empty()) {
      EXPECT_TRUE(marker_write_failed(*f.mem, fk, n)) << a;
    }
    return f.mem->hits(id) > 0;
  });
}

// The store starts empty, so the old state is "no document", and any stored text must be the
// complete new one.
TEST(AdminFaultTest, StatusChangeIsWholeOrAbsent) {
  test_support::for_each_fault([&](FaultKind fk, std::uint64_t n) {
    Fixture f;
    auto id = test_support::inject_fault(*f.mem, fk, n);
    auto a = answer_of(f.call("POST", "status", "demo", "", R"({"status":"quarantined"})"));
    auto stored = f.mem->peek("packages/demo/.project-status.json");
    EXPECT_TRUE(!stored || *stored == R"({"status":"quarantined"})");
    if (a.status == 200) {
      EXPECT_TRUE(stored);
      EXPECT_TRUE(advisories::is_quarantined(*f.parts().advisories->read(), "demo"));
    } else if (a.status == 503 && a.body.find("the quarantine set could not be updated") != std::string::npos) {
      // The status is stored and this node applies it; the shared set failed to follow.
      EXPECT_TRUE(stored);
      EXPECT_TRUE(advisories::is_quarantined(*f.parts().advisories->read(), "demo"));
    } else {
      // What remains are failures to store the status document itself. An intent that cannot be
      // written does not show up here, because a single bucket goes on without it.
      EXPECT_TRUE(a.body.starts_with("write: ")) << a;
    }
    if (!f.open_intents().empty()) {
      EXPECT_TRUE(marker_write_failed(*f.mem, fk, n)) << a;
    }
    return f.mem->hits(id) > 0;
  });
}

// Writer kind x {killed after its intent, refused} x the upload that comes next: a later
// upload's commit marker gets the project rebuilt at the worker's next pass (the upload's
// own refusals and dead uploads are covered in store_test and marker_groups_test). A
// killed writer is one whose writes after its intent all fail, its commit marker too, and
// whose process the worker finds gone.
TEST(AdminWritersTest, NeitherADeadNorARefusedWriterHoldsItsProjectBack) {
  // One row per kind of writer. `write` is a key prefix naming the first thing the handler changes
  // after its intent. For the delete that is the removal of the views, because its only file is
  // going and the project becomes empty.
  struct Kind {
    std::string name;
    std::string method, path_kind, body;
    std::string write;  // the first write after the intent
  };
  const Kind kinds[] = {
      {"yank", "POST", "yank", "", "packages/demo-pkg/" + std::string(kFile) + ".meta.json"},
      {"status", "POST", "status", R"({"status":"archived"})", "packages/demo-pkg/.project-status.json"},
      {"delete", "DELETE", "file", "", "simple/demo-pkg/"},
  };
  // Used both as the time of every marker and as the time of the worker's pass, so each marker has
  // age zero. That is far below the 900 seconds given later, so an intent can become stale only
  // because its writer is reported gone.
  const auto now = platform::UtcTime::from_system(std::chrono::system_clock::now());
  // Stand for the worker's two possible findings about a marker's process, whatever its name.
  const worker::WriterGone all_dead = [](std::string_view) { return true; };
  const worker::WriterGone none_dead = [](std::string_view) { return false; };
  for (const auto& k : kinds) {
    for (const bool killed : {true, false}) {
      SCOPED_TRACE(k.name + (killed ? ", killed after its intent" : ", refused"));
      Fixture f;
      f.store_file(stored_sidecar());
      // DeleteKeys is added to the write operations so that the same matcher also catches the
      // delete's first step.
      const storage::CallMatch write{.ops = storage::OpSet::writes() | storage::OpSet{StorageOp::DeleteKeys},
                                     .key = k.write};
      if (killed) {
        f.mem->inject({.match = write, .from_call = 1, .count = 0, .action = storage::fault::Fail{Error("gone")}});
        // The first marker write is the intent and passes. From the second on, which includes the
        // commit, all fail, and a count of 0 sets no end to that. The intent is left open, as if
        // the process had died.
        f.mem->inject({.match = {.ops = storage::OpSet::writes(), .key = "_dirty/"},
                       .from_call = 2,
                       .count = 0,
                       .action = storage::fault::Fail{Error("gone")}});
      } else {
        // Fails once only, so the handler can still write the commit that pairs its intent before
        // it answers.
        f.mem->fail_nth(write, 1, test_support::injected_fault());
      }
      const auto a = answer_of(f.call(k.method, k.path_kind, "demo-pkg", std::string(kFile),
                                      k.body.empty() ? std::nullopt : std::optional<std::string>(k.body)));
      EXPECT_GE(a.status, 500u) << a;
      // Makes sure that each variant produced the state it stands for, before the worker's
      // grouping is tried on it.
      EXPECT_EQ(f.open_intents().size(), killed ? 1u : 0u);
      // From here on the storage works again, as it would for the next upload.
      f.mem->clear_faults();
      // The later upload's marker. It shares no stem with the writer's intent and so cannot pair
      // it.
      f.mem->set("_dirty/demo-pkg!later-upload.commit", "");
      std::vector<storage::ListEntry> listing;
      for (auto& key : f.mem->keys()) {
        if (key.starts_with("_dirty/"))
          listing.push_back(
              {.key = key, .last_modified = platform::format_rfc3339(now), .etag = std::nullopt, .size = 0});
      }
      // With the writer known to be gone, its open intent is counted as stale and no longer holds
      // the project, so the group is returned in both variants. The refused writer has a paired
      // intent and adds nothing to the count.
      auto groups = worker::group_markers_by_package(listing, now, std::chrono::seconds(900), all_dead);
      ASSERT_EQ(groups.size(), 1u);
      EXPECT_EQ(groups[0].package, "demo-pkg");
      EXPECT_EQ(groups[0].stale_intents, killed ? 1u : 0u);
      // Were the dead writer alive, its intent would still hold the project.
      EXPECT_EQ(worker::group_markers_by_package(listing, now, std::chrono::seconds(900), none_dead).empty(), killed);
    }
  }
}

}  // namespace
}  // namespace marlith
