/*
 * Runs the audit's storage reads against the fixture's store and checks that a stored sidecar
 * comes back as raw text, a missing one as an empty optional rather than an error, and a project
 * status as a parsed document.
 */
#include "audit/audit_reads.hpp"

#include <gtest/gtest.h>

#include "model/status.hpp"
#include "support/run.hpp"
#include "worker/worker_fixture.hpp"

namespace marlith::audit {
namespace {

using marlith::testing::run_to_end;

TEST(AuditReads, PassResultsThrough) {
  worker::testing::WorkerFixture f;
  f.store().set("packages/alpha/alpha-1.0.tar.gz.meta.json", "raw");
  EXPECT_EQ(run_to_end(load_sidecar(f.handle(), "packages/alpha/alpha-1.0.tar.gz")),
            Result<std::optional<std::string>>(std::string("raw")));
  EXPECT_EQ(run_to_end(load_sidecar(f.handle(), "packages/alpha/none.tar.gz")),
            Result<std::optional<std::string>>(std::nullopt));
  f.store().set("packages/alpha/.project-status.json", R"({"status":"archived"})");
  auto store = f.handle();
  // The coroutine reads store from the closure, so the lambda is named to outlive the run.
  auto reader = [store]() -> boost::asio::awaitable<std::optional<AuditStatusRead>> {
    co_return co_await audit_read_project_status(worker::testing::pkg("alpha"), store);
  };
  auto read = *run_to_end(reader());
  EXPECT_EQ(read.project, "alpha");
  ASSERT_TRUE(read.status && *read.status);
  EXPECT_EQ((*read.status)->doc.status, ProjectStatus::Archived);
}

}  // namespace
}  // namespace marlith::audit
