/*
 * Calls the health, readiness and metrics handlers directly, without routes or credentials, on a
 * state backed by one in-memory bucket. Readiness is asked three times as that state worsens, from
 * working storage to a failing probe to draining, while health must stay 200 throughout. The
 * metrics test sets a counter in the state and looks for it in the text.
 */
#include "admin/admin_api.hpp"
#include "app/app_state.hpp"
#include "server/wiring.hpp"

#include <gtest/gtest.h>

#include "support/memory_storage.hpp"
#include "support/run.hpp"

namespace marlith::admin {
namespace {

using testing::run_to_end;

// These handlers may answer with an owned string or with a view of fixed text, so both are read.
std::string body_of(const http::Response& r) {
  if (auto* s = std::get_if<std::string>(&r.body)) return *s;
  if (auto* v = std::get_if<std::string_view>(&r.body)) return std::string(*v);
  return {};
}

TEST(Probes, ReadyFollowsDrainingAndTheStorageProbe) {
  auto memory = storage::MemoryStorage::create({});
  auto state = default_app_state(single_bucket_set(memory));
  const NodeParts parts = node_parts(*state);
  auto health = handle_health();
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(body_of(health), R"({"status":"ok"})");
  EXPECT_EQ(health.headers.get("cache-control").value_or(""), "no-cache");

  auto ready = run_to_end(handle_ready(std::make_shared<const AdminApiServices>(admin_api_services(*state, parts))));
  EXPECT_EQ(ready.status, 200u);
  EXPECT_EQ(body_of(ready), R"({"status":"ready"})");

  // Readiness probes storage with Exists, so failing that operation alone is enough to degrade it.
  memory->inject({.match = {.ops = {storage::StorageOp::Exists}}, .action = storage::fault::BucketGone{}});
  auto degraded = run_to_end(handle_ready(std::make_shared<const AdminApiServices>(admin_api_services(*state, parts))));
  EXPECT_EQ(degraded.status, 503u);
  EXPECT_EQ(body_of(degraded), R"({"status":"degraded"})");

  state->draining->store(true);
  // Counted after draining is set: an unchanged count shows that draining is answered before
  // storage is asked. It also wins over the degraded answer given just before.
  const auto calls_before = memory->calls().size();
  auto draining = run_to_end(handle_ready(std::make_shared<const AdminApiServices>(admin_api_services(*state, parts))));
  EXPECT_EQ(draining.status, 503u);
  EXPECT_EQ(body_of(draining), R"({"status":"draining"})");
  EXPECT_EQ(memory->calls().size(), calls_before);
  EXPECT_EQ(handle_health().status, 200u);
}

TEST(Probes, MetricsAnswerTheRegistry) {
  auto state = default_app_state(single_bucket_set(storage::MemoryStorage::create({})));
  state->metrics->downloads_total = 7;
  const NodeParts parts = node_parts(*state);
  auto r = handle_metrics(admin_api_services(*state, parts));
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "text/plain; version=0.0.4");
  EXPECT_EQ(r.headers.get("cache-control").value_or(""), "no-cache");
  // The newlines on both sides pin the whole line, so a value such as 70 would not match.
  EXPECT_NE(body_of(r).find("\nmarlith_downloads_total 7\n"), std::string::npos);
}

}  // namespace
}  // namespace marlith::admin
