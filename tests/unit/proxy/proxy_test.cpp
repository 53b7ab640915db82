/*
 * Checks what happens when a download misses the bucket and is filled from the upstream: how fills
 * share slots and permits, fail, outlive their request or are refused before they begin. A test
 * sets up the upstream and the bucket, builds an UpstreamProxy from services() and calls start(),
 * which spawns the request; run_until() then steps the one io_context until the wanted state is
 * reached. Races are laid out by holding files back, pausing a storage call or taking permits, not
 * by sleeping. Results are read from the outcome, the bucket's contents and the recorded calls.
 * Settings that matter to a proxy are put on the app before its services are made.
 */
#include "proxy/proxy.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "advisories/advisory_lookups.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "server/wiring.hpp"
#include "model/layout.hpp"
#include "model/sidecar.hpp"
#include "proxy/listing.hpp"
#include "proxy/proxy_fixture.hpp"
#include "support/run.hpp"

namespace marlith::proxy {
namespace {

using storage::StorageOp;
using testing::UpstreamFile;

// Differs in the version alone, so each number is another file, with its own key and fill slot, of
// the same project.
std::string wheel(int i) { return fmt::format("demo-1.{}-py3-none-any.whl", i); }

class ProxyRaces : public testing::ProxyNode {
 protected:
  Pin pin() { return Pin{mem, 0, 0}; }

  // A request to the proxy step, run as its own task; `cancel` ends it like a client gone.
  struct Pending {
    Pin pin;
    std::string file;
    std::string project;
    std::optional<ProxyOutcome> outcome;
    bool ended = false;
    asio::cancellation_signal cancel;
  };
  std::shared_ptr<Pending> start(UpstreamProxy& proxy, std::string file, bool stream = false,
                                 std::string project = "demo") {
    // The completion handler holds this pointer, so the pin and the strings handed to the
    // coroutine stay alive until it has ended, even if the test lets go of its own copy.
    auto p = std::make_shared<Pending>();
    p->pin = pin();
    p->file = std::move(file);
    p->project = std::move(project);
    asio::co_spawn(io, proxy.serve_via_proxy(p->pin, p->project, p->file, stream),
                   asio::bind_cancellation_slot(p->cancel.slot(), [p](std::exception_ptr, ProxyOutcome o) {
                     // The exception pointer is dropped, and after an exception Asio passes a
                     // default-made outcome. So `ended` says just that the request is over, and
                     // for a cancelled one the outcome means nothing.
                     p->outcome = std::move(o);
                     p->ended = true;
                   }));
    return p;
  }
  // Looks at the artifact and not its sidecar, which can be there without it when a fill stops
  // halfway.
  bool stored(const std::string& file) { return mem->peek("packages/demo/" + file).has_value(); }
};

TEST_F(ProxyRaces, WaiterRefillsAfterAFailedFillWithoutStreaming) {
  files_of["demo"][wheel(0)] = UpstreamFile{.bytes = std::string(200 * 1024, 'w')};
  // The body of 204800 bytes is above this threshold, so size alone would let the second request
  // stream. That makes the later check on waiters meaningful.
  app->proxy_stream_threshold = 65536;
  const storage::CallMatch sidecar{
      .ops = {StorageOp::PutIfAbsent}, .key = "packages/demo/" + wheel(0) + ".meta.json", .exact = true};
  auto gate = std::make_shared<storage::Gate>();
  // The same write is first held and then made to fail. While it is held the first fill keeps its
  // slot, which gives the second request time to queue up behind it.
  mem->pause_at(sidecar, gate, 1);
  mem->fail_nth(sidecar, 1, Error("injected fault", ErrorKind::Io));
  UpstreamProxy proxy(services());

  auto first = start(proxy, wheel(0));
  ASSERT_TRUE(run_until([&] { return gate->waiting() == 1; }));
  auto second = start(proxy, wheel(0), /*stream=*/true);
  // Waits until the second request is really queued on the slot's lock. If the gate opened
  // earlier, the second could arrive after the failure and would be a plain first fill.
  ASSERT_TRUE(run_until([&] {
    std::lock_guard lock(proxy_state()->fills->mutex);
    auto it = proxy_state()->fills->slots.find("packages/demo/" + wheel(0));
    return it != proxy_state()->fills->slots.end() && it->second->lock.waiting() == 1;
  }));
  gate->open();
  ASSERT_TRUE(run_until([&] { return first->ended && second->ended; }));

  ASSERT_EQ(first->outcome->kind, ProxyOutcome::Kind::Answer);
  EXPECT_EQ(first->outcome->answer->status, 503u);
  EXPECT_EQ(second->outcome->kind, ProxyOutcome::Kind::Proceed);  // a waiter never streams
  EXPECT_TRUE(second->outcome->stored_by_fill);
  EXPECT_TRUE(stored(wheel(0)));
  // One fetch for the fill that failed and one for the waiter's own: nothing of the failed
  // download is reused.
  EXPECT_EQ(file_gets, 2);
  std::lock_guard lock(proxy_state()->fills->mutex);
  // The last one to leave a slot has to remove it, also after a failure, or the map would keep an
  // entry for each file ever asked for.
  EXPECT_TRUE(proxy_state()->fills->slots.empty());
}

// A fill that fails after its intent marker still pairs it, whichever write failed, so
// the project's views are never held back for the intent grace.
TEST_F(ProxyRaces, AFillThatFailsUnderItsIntentPairsIt) {
  app->proxy_stream_threshold = 1 << 30;
  UpstreamProxy proxy(services());
  const struct {
    const char* what;
    StorageOp op;
    const char* suffix;
  } cases[] = {
      {"sidecar", StorageOp::PutIfAbsent, ".meta.json"},
      {"artifact", StorageOp::PutFileIfAbsent, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new number per case (100, then 101), so nothing left by the first failure can affect the
    // second.
    const std::string file = wheel(100 + n++);
    files_of["demo"][file] = UpstreamFile{.bytes = std::string(4096, 'f')};
    const storage::CallMatch write{.ops = {c.op}, .key = "packages/demo/" + file + c.suffix, .exact = true};
    mem->fail_nth(write, 1, Error("injected fault", ErrorKind::Io));
    auto r = start(proxy, file);
    ASSERT_TRUE(run_until([&] { return r->ended; })) << c.what;
    EXPECT_FALSE(r->outcome->stored_by_fill) << c.what;
    EXPECT_FALSE(stored(file)) << c.what;
    std::size_t intents = 0;
    for (const auto& key : mem->keys()) {
      if (!key.starts_with("_dirty/demo!") || !key.ends_with(".intent")) continue;
      ++intents;
      // An intent and its commit share the key up to the ending, so the partner is found by
      // swapping ".intent" for ".commit".
      const std::string commit = key.substr(0, key.size() - std::string_view(".intent").size()) + ".commit";
      EXPECT_TRUE(mem->peek(commit).has_value()) << c.what << ": " << key << " left open";
    }
    // Without an intent the loop above would have checked nothing, so at least one is required.
    EXPECT_GE(intents, 1u) << c.what;
  }
}

TEST_F(ProxyRaces, ThirtyThreeColdMissesAndThePoolsBeyond) {
  for (int i = 0; i < 34; ++i) files_of["demo"][wheel(i)] = UpstreamFile{.bytes = fmt::format("file {}", i)};
  // Holding the files keeps the fills in flight together, so their permits are in use at the same
  // moment.
  hold_files = true;
  UpstreamProxy proxy(services());
  std::vector<std::shared_ptr<Pending>> requests;
  for (int i = 0; i < 33; ++i) requests.push_back(start(proxy, wheel(i)));
  ASSERT_TRUE(run_until([&] { return file_gets == 33; }));
  // With 33 fills running, the detached pool is empty and the inline pool is short by one: 32
  // detached fills and one that had to run within its request.
  EXPECT_EQ(proxy_state()->detached_permits->available(), 0u);
  EXPECT_EQ(proxy_state()->inline_permits->available(), kInlineFillPermits - 1);

  // Both pools taken: the next cold miss is told to come back.
  auto rest = proxy_state()->inline_permits->try_acquire(kInlineFillPermits - 1);
  ASSERT_TRUE(rest);
  auto busy = start(proxy, wheel(33));
  ASSERT_TRUE(run_until([&] { return busy->ended; }));
  ASSERT_EQ(busy->outcome->kind, ProxyOutcome::Kind::Answer);
  EXPECT_EQ(busy->outcome->answer->status, 503u);
  // A full house is temporary, so the client gets a 503 with a hint to retry after a second and
  // nothing is fetched for it.
  EXPECT_EQ(busy->outcome->answer->headers.get("retry-after"), "1");
  rest.reset();

  hold_files = false;
  ASSERT_TRUE(run_until([&] {
    for (auto& r : requests)
      if (!r->ended) return false;
    return true;
  }));
  for (int i = 0; i < 33; ++i) {
    EXPECT_EQ(requests[i]->outcome->kind, ProxyOutcome::Kind::Proceed) << i;
    EXPECT_TRUE(stored(wheel(i))) << i;
  }
  EXPECT_FALSE(stored(wheel(33)));
  // Both pools must be back at their full size, since a permit lost in a fill would lower the
  // limit for as long as the node runs.
  EXPECT_EQ(proxy_state()->detached_permits->available(), kDetachedFillPermits);
  EXPECT_EQ(proxy_state()->inline_permits->available(), kInlineFillPermits);
  EXPECT_EQ(app->metrics->proxy_artifacts_cached_total.load(), 33u);
}

TEST_F(ProxyRaces, DetachedFillOutlivesItsRequestInlineDropsWithIt) {
  files_of["demo"][wheel(0)] = UpstreamFile{.bytes = "detached"};
  files_of["demo"][wheel(1)] = UpstreamFile{.bytes = "inline"};
  hold_files = true;
  UpstreamProxy proxy(services());

  auto detached = start(proxy, wheel(0));
  ASSERT_TRUE(run_until([&] { return file_gets == 1; }));
  // Ends the request while its file is still held upstream. The fill behind it has to carry on by
  // itself.
  detached->cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until([&] { return detached->ended; }));

  // The first fill still holds its permit, so one less than the whole pool is what can be taken.
  // With that gone, the next miss has to run inline.
  auto all = proxy_state()->detached_permits->try_acquire(kDetachedFillPermits - 1);
  ASSERT_TRUE(all);
  auto inline_fill = start(proxy, wheel(1));
  ASSERT_TRUE(run_until([&] { return file_gets == 2; }));
  inline_fill->cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until([&] { return inline_fill->ended; }));
  // The inline permit comes back at once although the upstream has not answered yet, which shows
  // that the fill ended together with its request.
  EXPECT_EQ(proxy_state()->inline_permits->available(), kInlineFillPermits);

  hold_files = false;
  // The request was gone long before the file is let through, and yet the file gets stored.
  ASSERT_TRUE(run_until([&] { return stored(wheel(0)); }));
  all.reset();
  ASSERT_TRUE(run_until([&] { return proxy_state()->detached_permits->available() == kDetachedFillPermits; }));
  EXPECT_FALSE(stored(wheel(1)));
  std::lock_guard lock(proxy_state()->fills->mutex);
  EXPECT_TRUE(proxy_state()->fills->slots.empty());  // the dropped inline fill let go of its slot
}

TEST_F(ProxyRaces, FencedNodeAnswers503AndRelaysNothing) {
  files_of["demo"][wheel(0)] = UpstreamFile{.bytes = "x"};
  status_of["demo"] = "quarantined";
  // Set before the request is made. The fence refuses writes on this node, and a fill would have
  // to write.
  app->write_fence->store(true);
  UpstreamProxy proxy(services());
  auto r = start(proxy, wheel(0));
  ASSERT_TRUE(run_until([&] { return r->ended; }));
  ASSERT_EQ(r->outcome->kind, ProxyOutcome::Kind::Answer);
  EXPECT_EQ(r->outcome->answer->status, 503u);

  // The listing is still served while fenced; the status relay writes nothing.
  auto listing = testing::drive(io, fetch_upstream_listing(proxy_state(), services(), *validated_project_name("demo")));
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->project_status.status, ProjectStatus::Quarantined);
  // The upstream's quarantine is shown in the listing but must not be saved while fenced, neither
  // in the bucket nor, as the next check shows, in the node's own advisories.
  EXPECT_EQ(mem->call_count(storage::OpSet::writes()), 0u);
  EXPECT_FALSE(advisories::is_quarantined(*parts().advisories->read(), "demo"));
  EXPECT_EQ(file_gets, 0);
}

TEST_F(ProxyRaces, OrphanSidecarOfTheSameBytesIsHealed) {
  const std::string bytes = "wheel bytes";
  files_of["demo"][wheel(0)] = UpstreamFile{.bytes = bytes};
  // An earlier fill stopped after its sidecar; upstream has since changed a field.
  Sidecar earlier;
  // The digest matches the upstream's bytes, while the yank state and the upload time differ from
  // what the upstream lists now. The digest alone decides whether the fill may complete an
  // existing sidecar.
  earlier.sha256 = platform::crypto::hex_lower(platform::crypto::sha256(bytes));
  earlier.size = bytes.size();
  earlier.version = "1.0";
  earlier.upload_time = "2020-01-01T00:00:00Z";
  earlier.yanked = Yanked::reason("old");
  earlier.origin = "mirror";
  mem->set("packages/demo/" + wheel(0) + ".meta.json", encode_sidecar(earlier));
  UpstreamProxy proxy(services());
  auto r = start(proxy, wheel(0));
  ASSERT_TRUE(run_until([&] { return r->ended; }));
  ASSERT_EQ(r->outcome->kind, ProxyOutcome::Kind::Proceed);
  EXPECT_TRUE(r->outcome->stored_by_fill);
  EXPECT_EQ(mem->peek("packages/demo/" + wheel(0)), bytes);

  // A sidecar of other bytes still ends the fill without publishing.
  files_of["demo"][wheel(1)] = UpstreamFile{.bytes = "new bytes"};
  // Now the sidecar promises a digest that the new bytes do not have. Publishing them would pair a
  // file with a record of something else, so the fill has to stop.
  earlier.sha256 = std::string(64, 'a');
  mem->set("packages/demo/" + wheel(1) + ".meta.json", encode_sidecar(earlier));
  auto other = start(proxy, wheel(1));
  ASSERT_TRUE(run_until([&] { return other->ended; }));
  ASSERT_EQ(other->outcome->kind, ProxyOutcome::Kind::Proceed);
  // Proceed hands the request on to the ordinary download path; this flag tells whether the fill
  // put the file there.
  EXPECT_FALSE(other->outcome->stored_by_fill);
  EXPECT_FALSE(stored(wheel(1)));
}

TEST_F(ProxyRaces, PresentPrivateAndMissing) {
  files_of["demo"][wheel(0)] = UpstreamFile{.bytes = "x"};
  mem->set("packages/demo/" + wheel(1), "stored");
  UpstreamProxy proxy(services());
  auto present = start(proxy, wheel(1));
  ASSERT_TRUE(run_until([&] { return present->ended; }));
  EXPECT_EQ(present->outcome->kind, ProxyOutcome::Kind::Proceed);
  // Starts the count anew. The later check for zero writes covers the requests from here on, the
  // private and the missing one included.
  mem->clear_calls();
  auto again = start(proxy, wheel(1));
  ASSERT_TRUE(run_until([&] { return again->ended; }));
  EXPECT_EQ(mem->calls().size(), 0u);  // the presence cache answered

  app->private_patterns = {"demo"};
  // Made after the pattern is set, so that this proxy treats demo as private. The first one is
  // used again once the pattern is cleared.
  UpstreamProxy reserving(services());
  auto reserved = start(reserving, wheel(0));
  ASSERT_TRUE(run_until([&] { return reserved->ended; }));
  EXPECT_EQ(reserved->outcome->kind, ProxyOutcome::Kind::Proceed);
  EXPECT_FALSE(reserved->outcome->stored_by_fill);
  // Not even the listing was asked for, as a request would tell the upstream that the private name
  // exists. The count also covers the two requests for the file already stored.
  EXPECT_EQ(upstream->seen.size(), 0u);  // a private name never reaches the upstream
  app->private_patterns.clear();

  auto missing = start(proxy, "demo-9.9-py3-none-any.whl");
  ASSERT_TRUE(run_until([&] { return missing->ended; }));
  EXPECT_EQ(missing->outcome->kind, ProxyOutcome::Kind::Proceed);
  EXPECT_FALSE(missing->outcome->stored_by_fill);
  // The upstream lists the project but not this file, and a miss must leave no trace such as a
  // claim or a marker.
  EXPECT_EQ(mem->call_count(storage::OpSet::writes()), 0u);
}

// Gives the body of an answer as text, whether it was built whole or is streamed. An error ends
// the reading like the normal end does, so the text may be cut short; a body of another kind gives
// an empty text.
std::string drain(http::Response& r) {
  if (auto* text = std::get_if<std::string>(&r.body)) return *text;
  auto* streamed = std::get_if<http::StreamedBody>(&r.body);
  if (!streamed) return {};
  std::string out;
  asio::io_context io;
  for (;;) {
    auto piece = testing::drive(io, streamed->stream->next());
    if (!piece || piece->empty()) return out;
    out.append(*piece);
  }
}

// Before anything is fetched, stored or sent: a deleted or frozen name (under a mirror
// claim) is left to the download path's fence, and a project that upstream quarantines
// is refused with the download gate's 403; for a fill inline or streamed alike, and for
// a companion relayed from upstream.
TEST_F(ProxyRaces, FencedNamesAndUpstreamQuarantineComeBeforeTheFill) {
  // Blocked is answered by the proxy itself, while Fenced returns Proceed without a fill, so that
  // the download path gives the refusal.
  enum class Expect { Filled, Blocked, Fenced };
  struct Case {
    const char* state;  // active, quarantined, tombstone, frozen, respelt (a tombstone of another spelling)
    Expect expect;
  } cases[] = {
      {"active", Expect::Filled}, {"quarantined", Expect::Blocked}, {"tombstone", Expect::Fenced},
      {"frozen", Expect::Fenced}, {"respelt", Expect::Fenced},
  };
  app->proxy_stream_threshold = 65536;
  const std::string claim = fmt::format(R"({{"origin":"mirror","nonce":"{}"}})", std::string(32, '1'));
  UpstreamProxy proxy(services());
  for (const auto& c : cases)
    for (bool streamed : {false, true}) {
      // Each combination has its own project, so no state carries over. The project is spelt with
      // a dash and the file with an underscore, as wheel names are: "active-inline" and
      // "active_inline-1.0-py3-none-any.whl".
      const std::string project = fmt::format("{}-{}", c.state, streamed ? "streamed" : "inline");
      const std::string file = fmt::format("{}_{}-1.0-py3-none-any.whl", c.state, streamed ? "streamed" : "inline");
      const std::string key = fmt::format("packages/{}/{}", project, file);
      const std::string label = project;
      files_of[project][file] =
          UpstreamFile{.bytes = std::string(200 * 1024, 'q'), .metadata = "Metadata-Version: 2.1"};
      if (c.state == std::string_view("quarantined")) status_of[project] = "quarantined";
      if (c.expect == Expect::Fenced) {
        mem->set(fmt::format("packages/{}/.origin", project), claim);
        // Installers take Respelt_Inline-1.0-... for the same file as respelt_inline-1.0-...
        const std::string marked =
            c.state == std::string_view("respelt")
                ? fmt::format("packages/{}/Respelt_{}-1.0-py3-none-any.whl", project, streamed ? "Streamed" : "Inline")
                : key;
        mem->set(marked + (c.state == std::string_view("frozen") ? ".frozen" : ".tombstone"), R"({"filename":"x"})");
      }
      // Counts the listing requests. A file's target has the underscore spelling and does not
      // match, so requests for files are counted separately further down.
      auto requests_for_project = [&] {
        return std::ranges::count_if(upstream->seen,
                                     [&](const auto& r) { return r.target.find(project) != std::string::npos; });
      };
      const auto blocked_before = app->metrics->blocked_downloads_total.load();

      // Inline: no detached permit is free.
      std::optional<platform::AsyncSemaphore::Permit> all;
      if (!streamed) {
        // The streamed case before may still hold a permit while its fill finishes. Taking the
        // whole pool works only once these are back.
        ASSERT_TRUE(run_until([&] { return proxy_state()->detached_permits->available() == kDetachedFillPermits; }));
        all = proxy_state()->detached_permits->try_acquire(kDetachedFillPermits);
        ASSERT_TRUE(all) << label;
      }
      auto r = start(proxy, file, streamed, project);
      ASSERT_TRUE(run_until([&] { return r->ended; })) << label;
      // Gives the pool back before the next round, in which a streamed fill needs a detached
      // permit.
      all.reset();
      ProxyOutcome& o = *r->outcome;
      switch (c.expect) {
        case Expect::Filled:
          if (streamed) {
            EXPECT_EQ(o.kind, ProxyOutcome::Kind::StreamFill) << label;
            // A streamed answer is handed out while the file is still arriving, so the stored copy
            // shows up later and has to be waited for.
            EXPECT_TRUE(run_until([&] { return mem->peek(key).has_value(); })) << label;
          } else {
            EXPECT_EQ(o.kind, ProxyOutcome::Kind::Proceed) << label;
            EXPECT_TRUE(o.stored_by_fill) << label;
          }
          EXPECT_EQ(mem->peek(key), files_of[project][file].bytes) << label;
          break;
        case Expect::Blocked:
          ASSERT_EQ(o.kind, ProxyOutcome::Kind::Answer) << label;
          EXPECT_EQ(o.answer->status, 403u) << label;
          EXPECT_NE(drain(*o.answer).find("project quarantined upstream"), std::string::npos) << label;
          // The counter runs on over the cases, so it is compared with its value before this
          // request.
          EXPECT_EQ(app->metrics->blocked_downloads_total.load(), blocked_before + 1) << label;
          EXPECT_FALSE(mem->peek(fmt::format("packages/{}/.origin", project))) << label;  // nothing claimed
          break;
        case Expect::Fenced:
          EXPECT_EQ(o.kind, ProxyOutcome::Kind::Proceed) << label;
          EXPECT_FALSE(o.stored_by_fill) << label;
          EXPECT_EQ(requests_for_project(), 0) << label;  // not even the listing
          break;
      }
      if (c.expect != Expect::Filled) {
        EXPECT_FALSE(mem->peek(key)) << label;
        EXPECT_FALSE(mem->peek(key + ".meta.json")) << label;
        EXPECT_EQ(std::ranges::count_if(upstream->seen, [&](const auto& q) { return q.target == "/files/" + file; }), 0)
            << label;
      }

      // The file's core metadata relayed from upstream (the request-side path for a
      // companion the index does not hold).
      auto relayed = testing::drive(
          io, proxy.serve_companion_via_proxy(*mem, project, file + ".metadata", "text/plain; charset=utf-8"));
      ASSERT_TRUE(relayed) << label;
      // The companion follows the file's own fate, with one difference: where the file's request
      // is passed on with Proceed, the companion is answered here with a 404.
      const unsigned want = c.expect == Expect::Filled ? 200u : c.expect == Expect::Blocked ? 403u : 404u;
      EXPECT_EQ(relayed->status, want) << label;
      if (c.expect == Expect::Fenced) {
        EXPECT_EQ(requests_for_project(), 0) << label;
      }
    }
}

// Whatever the number of buckets, a proxied page never offers a file that the download
// path would refuse; with nothing fenced it is the listing's own page.
TEST_F(ProxyRaces, APageLeavesOutFencedNames) {
  const std::string claim = fmt::format(R"({{"origin":"mirror","nonce":"{}"}})", std::string(32, '1'));
  for (int i = 0; i < 4; ++i) files_of["demo"][wheel(i)] = UpstreamFile{.bytes = fmt::format("w{}", i)};
  mem->set("packages/demo/.origin", claim);
  auto name = validated_project_name("demo");
  ASSERT_TRUE(name);
  auto page_of = [&](std::size_t buckets, bool json) {
    auto ctx = std::make_shared<SimpleApiContext>();
    ctx->bucket_count = buckets;
    auto answer = proxy_page_answer(services(), ctx);
    http::Headers headers;
    SelectionRef write{mem, 0, 0};
    ProxyPageRequest req{*name, json, headers, write};
    // The outer optional tells that the coroutine has ended and the inner one whether it gave an
    // answer, so "not finished" and "finished without a page" stay apart.
    std::optional<std::optional<http::Response>> out;
    asio::co_spawn(io, answer(req), [&](std::exception_ptr e, std::optional<http::Response> r) {
      if (e) std::rethrow_exception(e);
      out = std::move(r);
    });
    EXPECT_TRUE(run_until([&] { return out.has_value(); }));
    EXPECT_TRUE(out && *out && (**out).status == 200u);
    // Returns empty texts after a failure, so the caller's comparisons fail instead of reading an
    // answer that is not there.
    if (!out || !*out) return std::pair<std::string, std::string>{};
    return std::pair{drain(**out), std::string((**out).headers.get("etag").value_or(""))};
  };
  auto listing = testing::drive(io, fetch_upstream_listing(proxy_state(), services(), *name));
  ASSERT_TRUE(listing);
  for (std::size_t buckets : {1u, 2u})
    for (bool json : {true, false}) {
      const auto& own = json ? listing->json : listing->html;
      // With nothing hidden, the body and the ETag must be exactly the listing's own, for one
      // bucket and for two, so that a client's cached copy stays valid.
      EXPECT_EQ(page_of(buckets, json), std::pair(*own.bytes, own.etag)) << buckets << " buckets";
    }

  // One marker of each kind, on files 1 to 3, which leaves file 0 as the only one to offer.
  mem->set("packages/demo/" + wheel(1) + ".tombstone", R"({"filename":"x"})");
  mem->set("packages/demo/" + wheel(2) + ".frozen", R"({"filename":"x"})");
  mem->set("packages/demo/" + wheel(3) + ".mirror-quarantined", R"({"filename":"x"})");
  for (std::size_t buckets : {1u, 2u})
    for (bool json : {true, false}) {
      const auto [body, etag] = page_of(buckets, json);
      EXPECT_NE(body.find(wheel(0)), std::string::npos) << body;
      for (int i = 1; i < 4; ++i)
        EXPECT_EQ(body.find(wheel(i)), std::string::npos)
            << wheel(i) << " in " << body << ", " << buckets << " buckets";
      // The body has changed, so the ETag must change with it. Otherwise a client that asks with
      // the old one would keep a page that still offers the hidden files.
      EXPECT_NE(etag, (json ? listing->json : listing->html).etag);
    }

  // A held file's yank state is upstream's until this index yanks or un-yanks it itself
  // (a yank-epoch), then the stored one, as the stored view shows it.
  const std::string held = "packages/demo/" + wheel(0);
  const std::string sha = platform::crypto::hex_lower(platform::crypto::sha256("w0"));
  mem->set(held, "w0");
  // The upstream does not yank the file. A yank merely copied into the sidecar is therefore shown
  // as false, while one with a yank-epoch is this index's own decision and wins.
  const struct {
    std::string_view sidecar_tail;
    std::string_view json, html;
  } yanks[] = {
      {R"("yanked":"copied")", R"("yanked":false)", ""},
      {R"("yanked":"made here","yank-epoch":1)", R"("yanked":"made here")", R"( data-yanked="made here")"},
  };
  for (const auto& y : yanks) {
    mem->set(held + ".meta.json",
             fmt::format(R"({{"sha256":"{}","size":2,"version":"0","upload-time":"2024-01-01T00:00:00Z",{},)"
                         R"("origin":"mirror"}})",
                         sha, y.sidecar_tail));
    for (std::size_t buckets : {1u, 2u})
      for (bool json : {true, false}) {
        const auto [body, etag] = page_of(buckets, json);
        // The HTML check runs from the digest to the closing bracket, so with an empty tail it
        // also proves that no data-yanked attribute stands between them.
        if (json) EXPECT_NE(body.find(y.json), std::string::npos) << body;
        else EXPECT_NE(body.find(fmt::format("#sha256={}\"{}>", sha, y.html)), std::string::npos) << body;
      }
  }

  // Quarantined on this node while upstream calls it active: every download is refused,
  // so no file is offered and the page says why.
  parts().advisories->replace([](advisories::AdvisoryState& s) { return s.members.insert("demo").second; });
  for (std::size_t buckets : {1u, 2u})
    for (bool json : {true, false}) {
      const auto [body, etag] = page_of(buckets, json);
      EXPECT_EQ(body.find(wheel(0)), std::string::npos) << body << ", " << buckets << " buckets";
      EXPECT_NE(body.find(json ? R"("project-status":{"status":"quarantined"})"
                               : R"(<meta name="pypi:project-status" content="quarantined">)"),
                std::string::npos)
          << body;
    }
}

}  // namespace
}  // namespace marlith::proxy
