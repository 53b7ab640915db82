// replicate_bench.cpp: a reconcile pass over two buckets whose files are all in step,
// beside the floor such a pass cannot go below: listing both buckets and reading every
// sidecar on each once. Counters give the storage calls per file.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "app/app_state.hpp"
#include "model/layout.hpp"
#include "model/origin.hpp"
#include "model/sidecar.hpp"
#include "platform/crypto.hpp"
#include "replicate/reconcile.hpp"
#include "server/wiring.hpp"
#include "storage/buckets.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
using namespace marlith;

using marlith::testing::run_to_end;

constexpr int kProjects = 100;
constexpr int kFilesPerProject = 100;  // 10,000 files

// Two in-memory buckets filled with the same keys and bytes, and an application state built over
// both. Each bucket gets 100 origin claims, 10,000 artifacts and 10,000 sidecars.
struct InStepFleet {
  std::shared_ptr<storage::MemoryStorage> a = storage::MemoryStorage::create();
  std::shared_ptr<storage::MemoryStorage> b = storage::MemoryStorage::create();
  std::shared_ptr<AppState> state;

  InStepFleet() {
    for (int p = 0; p < kProjects; ++p) {
      const auto pkg = *validated_project_name(fmt::format("project-{:03}", p));
      const std::string claim = encode_origin_claim(OriginState::Private);
      // The claim goes to both buckets under the same key; a claim on one side only would be a
      // difference for the pass to deal with.
      a->set(origin_key(pkg), claim);
      b->set(origin_key(pkg), claim);
      for (int f = 0; f < kFilesPerProject; ++f) {
        const std::string file = fmt::format("project_{:03}-{}.0.tar.gz", p, f);
        const std::string bytes = fmt::format("bytes of {}", file);
        Sidecar s;
        // Digest and size come from the artifact's real bytes, so each sidecar agrees with the
        // file it describes.
        s.sha256 = platform::crypto::hex_lower(platform::crypto::sha256(bytes));
        s.size = bytes.size();
        s.version = fmt::format("{}.0", f);
        s.upload_time = "2026-01-01T00:00:00Z";
        s.origin = "private";
        const std::string k = artifact_key(pkg, file);
        // The braces copy the shared pointers, not the buckets, so the writes land in the two
        // stores the fleet holds.
        for (auto& bucket : {a, b}) {
          bucket->set(k, bytes);
          bucket->set(meta_json_key(k), encode_sidecar(s));
        }
      }
    }
    auto set = *storage::new_bucket_set({{"s3://a", a}, {"s3://b", b}});
    state = default_app_state(set);
  }
};

// Built on the first call and then shared by both benchmarks, so they run over the same stored
// objects. Each benchmark fetches it before its loop, which keeps the filling out of the measured
// time.
InStepFleet& fleet() {
  static InStepFleet f;
  return f;
}

void BM_ReconcileInStep(benchmark::State& st) {
  auto& f = fleet();
  std::uint64_t calls = 0;
  for (auto _ : st) {
    // Cleared at the start of each pass, so the counters read after the loop describe the last
    // pass alone and do not grow with the iteration count.
    f.a->clear_calls();
    f.b->clear_calls();
    auto r = run_to_end(replicate::reconcile_pair(replicate::replication_services(*f.state), f.a, f.b));
    // Two outcomes count as failure: an error, and a pass that finished but returned false.
    if (!r || !*r) st.SkipWithError("reconcile did not converge");
    calls = f.a->call_count(storage::OpSet::all()) + f.b->call_count(storage::OpSet::all());
  }
  st.counters["storage_calls"] = static_cast<double>(calls);
  // Calls on both buckets together are divided by the 10,000 distinct files, so 40,000 calls would
  // show as 4 per file.
  st.counters["calls_per_file"] = static_cast<double>(calls) / (kProjects * kFilesPerProject);
  // Reported separately from the total because it shows whether a pass over matching buckets still
  // changed anything.
  st.counters["writes"] =
      static_cast<double>(f.a->call_count(storage::OpSet::writes()) + f.b->call_count(storage::OpSet::writes()));
  st.SetItemsProcessed(st.iterations() * kProjects * kFilesPerProject);
}
BENCHMARK(BM_ReconcileInStep)->Unit(benchmark::kMillisecond);

// The floor: both buckets listed project by project and every sidecar read once on each.
asio::awaitable<std::uint64_t> list_and_read(storage::StorageHandle a, storage::StorageHandle b) {
  // Adds up body sizes rather than the number of reads; returning the sum gives the caller a
  // result that depends on every body fetched.
  std::uint64_t reads = 0;
  for (int p = 0; p < kProjects; ++p) {
    const auto pkg = *validated_project_name(fmt::format("project-{:03}", p));
    for (auto& bucket : {a, b}) {
      // One listing per project and bucket makes 200, and the sidecars add 20,000 gets, so the
      // floor is 20,200 calls or 2.02 per file, to be held against calls_per_file above.
      auto listed = co_await bucket->list(project_dir(pkg));
      for (const auto& e : *listed)
        if (e.key.ends_with(".meta.json")) {
          auto body = co_await bucket->get(e.key);
          reads += body->size();
        }
    }
  }
  co_return reads;
}

void BM_ListAndReadFloor(benchmark::State& st) {
  auto& f = fleet();
  for (auto _ : st) benchmark::DoNotOptimize(run_to_end(list_and_read(f.a, f.b)));
  st.SetItemsProcessed(st.iterations() * kProjects * kFilesPerProject);
}
BENCHMARK(BM_ListAndReadFloor)->Unit(benchmark::kMillisecond);

}  // namespace
