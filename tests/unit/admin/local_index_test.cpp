// The local index export with two buckets: an unclaimed project exports nothing, and a
// claim rewritten while the view is read answers 503.
#include <gtest/gtest.h>

#include "admin/admin_api.hpp"
#include "app/app_state.hpp"
#include "server/wiring.hpp"
#include "model/layout.hpp"
#include "model/names.hpp"
#include "model/origin.hpp"
#include "platform/base64.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"
#include "support/lazy_parts.hpp"

namespace marlith::admin {
namespace {

using storage::MemoryStorage;
using storage::StorageOp;
using testing::run_to_end;

// One file is listed, so an exported view can't be mistaken for the empty one an unclaimed project
// gets.
constexpr std::string_view kView = R"({"files":[{"filename":"demo-1.0.tar.gz"}]})";

struct Fixture {
  std::shared_ptr<MemoryStorage> home = MemoryStorage::create();
  std::shared_ptr<AppState> state;
  // The node's parts, made from the state on first use.
  NodeParts& parts() { return made_parts.of(state); }
  marlith::testing::LazyParts made_parts;
  RouteHandlers handlers;
  ValidatedProjectName name = *validated_project_name("demo");

  Fixture() {
    std::vector<storage::Bucket> list;
    list.push_back({.identity = "home", .storage = home});
    list.push_back({.identity = "peer", .storage = MemoryStorage::create()});
    state = default_app_state(std::make_shared<storage::BucketSet>(std::move(list)));
    Credentials c;
    c.admin_user = "admin";
    c.admin_pass = "secret";
    state->gates = std::make_shared<const AccessGates>(std::move(c));
    add_admin_api_handlers(handlers, std::make_shared<const AdminApiServices>(admin_api_services(*state, parts())));
    // The view is in storage from the start while no claim is, so the first answer shows that the
    // claim, not the view's presence, decides what is exported.
    home->set("simple/demo/index.json", std::string(kView));
  }

  http::Response get() {
    http::Request request;
    request.reset("GET", "/sync/local-index/demo", http::Version::Http11);
    request.headers().add("authorization", "Basic " + platform::base64::encode("admin:secret"));
    // The handler is taken straight from the table by its pattern, so no router fills in :package;
    // the test must supply it.
    request.mutable_params().push_back({"package", "demo"});
    return run_to_end(handlers.at({"GET", "/sync/local-index/:package"})(request));
  }
};

// Reads only a body held as a string; any other kind comes out as "".
std::string body_of(const http::Response& r) {
  if (auto* s = std::get_if<std::string>(&r.body)) return *s;
  return {};
}

// The same stored view is asked for three times and only the claim changes: none, then private,
// then one that turns from private to mirror during the request.
TEST(LocalIndex, TwoBucketsCheckTheClaimAroundTheRead) {
  Fixture f;
  auto unclaimed = f.get();
  EXPECT_EQ(unclaimed.status, 200u);
  EXPECT_EQ(unclaimed.headers.get("x-marlith-origin").value_or(""), "unclaimed");
  EXPECT_EQ(body_of(unclaimed), R"({"files":[]})");

  // Setting the claim is enough to turn the empty list into the stored view, byte for byte.
  f.home->set(origin_key(f.name), encode_origin_claim(OriginState::Private));
  auto steady = f.get();
  EXPECT_EQ(steady.status, 200u);
  EXPECT_EQ(steady.headers.get("x-marlith-origin").value_or(""), "private");
  EXPECT_EQ(body_of(steady), kView);

  // Another node rewrites the claim while the view is read.
  f.home->inject({.match = {.ops = {StorageOp::Get}, .key = "simple/demo/index.json", .exact = true},
                  .action = storage::fault::Before{
                      [&](MemoryStorage& m) { m.set(origin_key(f.name), encode_origin_claim(OriginState::Mirror)); }}});
  auto changed = f.get();
  EXPECT_EQ(changed.status, 503u);
  EXPECT_EQ(body_of(changed), "package 'demo' changed while reading its local index");
}

}  // namespace
}  // namespace marlith::admin
