#include "server/simple_routes.hpp"
#include "app/app_state.hpp"
#include "server/routes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "model/origin.hpp"
#include "model/sidecar.hpp"
#include "app/read_path_fixture.hpp"
#include "simple/render.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"

namespace marlith {
namespace {

using storage::MemoryStorage;
using testing::run_to_end;

struct Got {
  unsigned status;
  std::string body;
};

// The request is a local that lives until run_to_end returns, so the handler may refer to it while
// it runs.
Got get(const http::Handler& app, std::string_view method, std::string_view target) {
  http::Request req;
  req.reset(method, target, http::Version::Http11);
  auto r = run_to_end(app(req));
  return {r.status, testing::body_text(r)};
}

// Two buckets with reads pinned to the second: the handlers must take the state's
// selections and bucket count, not a single-bucket default.
TEST(SimpleRoutes, ServeThroughTheStateSelections) {
  auto write = MemoryStorage::create();
  auto read = MemoryStorage::create();
  std::vector<storage::Bucket> list;
  list.push_back({"primary", write});
  list.push_back({"secondary", read});
  auto buckets = std::make_shared<storage::BucketSet>(std::move(list));
  buckets->set_initial_read_bucket(1);
  auto state = default_app_state(buckets);

  for (auto* s : {write.get(), read.get()}) s->set("packages/demo/.origin", encode_origin_claim(OriginState::Mirror));
  // The view only in the write bucket (the read bucket lags); the file in the read bucket.
  write->set("simple/demo/index.json", render_project_json("demo", {}, {}));
  read->set("packages/demo/demo-1.0.tar.gz", "file bytes");
  Sidecar published;
  published.sha256 = std::string(64, 'a');
  published.size = 10;
  published.version = "1.0";
  published.upload_time = "2025-01-01T00:00:00Z";
  read->set("packages/demo/demo-1.0.tar.gz.meta.json", encode_sidecar(published));

  RouteHandlers handlers = app_route_handlers(state, node_parts(*state));
  for (const char* path : {"/simple", "/simple/", "/simple/index.json", "/simple/:package", "/simple/:package/",
                           "/simple/:package/index.json", "/files/:package/:filename"})
    EXPECT_TRUE(handlers.contains(std::pair{std::string("GET"), std::string(path)})) << path;
  auto app = build_router(state, std::move(handlers));
  ASSERT_TRUE(app) << app.error().to_string();

  auto page = get(*app, "GET", "/simple/demo/index.json");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.body, *write->peek("simple/demo/index.json"));
  EXPECT_EQ(get(*app, "GET", "/simple/other/").status, 404u) << "no claim in either bucket";

  auto file = get(*app, "GET", "/files/demo/demo-1.0.tar.gz");
  EXPECT_EQ(file.status, 200u);
  EXPECT_EQ(file.body, "file bytes");
  EXPECT_EQ(get(*app, "HEAD", "/files/demo/demo-1.0.tar.gz").status, 200u);
  // One counted download: the HEAD is not counted.
  EXPECT_EQ(state->metrics->downloads_total.load(), 1u);
  auto* counter = dynamic_cast<MemoryCountSink*>(state->download_counter.get());
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(counter->count("downloads", "demo/demo-1.0.tar.gz"), 1u);
}

}  // namespace
}  // namespace marlith
