// audit_bench.cpp: one audit sweep over 10,000 projects (50,000 files) on the disk
// backend. "unchanged" is the periodic pass over a settled corpus (fingerprint skips,
// no reads under packages/); the reference in the same run is the 72 prefix listings
// that pass makes anyway. "forced" is rebuild-index's pass, which rebuilds every
// project.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>

#include "app/app_state.hpp"
#include "audit/fingerprints.hpp"
#include "audit/sweep.hpp"
#include "model/digests.hpp"
#include "model/layout.hpp"
#include "model/sidecar.hpp"
#include "platform/runtime.hpp"
#include "storage/disk.hpp"
#include "platform/run_all.hpp"
#include "server/wiring.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace marlith::audit {
namespace {

namespace fs = std::filesystem;

constexpr int kProjects = 10'000;

struct Env {
  std::unique_ptr<platform::Runtime> rt;
  fs::path dir;
  storage::StorageHandle disk;
  std::shared_ptr<AppState> state;
  NodeParts parts;

  Env() {
    rt = std::move(platform::Runtime::create({.worker_threads = 2, .blocking_threads = 8}).value());
    std::string tmpl = (fs::temp_directory_path() / "marlith-audit-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    const fs::path root = dir / "data";
    for (int p = 0; p < kProjects; ++p) {
      const std::string project = fmt::format("{}bench{}", "abcdefghijklmnopqrstuvwxyz0123456789"[p % 36], p);
      const fs::path pdir = root / "packages" / project;
      fs::create_directories(pdir);
      // Two artifacts with their sidecars, and one core metadata file: five files.
      for (int v = 0; v < 2; ++v) {
        const std::string file = fmt::format("{}-1.{}.tar.gz", project, v);
        const std::string bytes = fmt::format("sdist {} {}", project, v);
        Sidecar s;
        s.sha256 = sha256_hex(bytes);
        s.size = bytes.size();
        s.version = fmt::format("1.{}", v);
        s.upload_time = "2024-05-06T07:08:09Z";
        std::ofstream(pdir / file, std::ios::binary) << bytes;
        std::ofstream(pdir / (file + ".meta.json"), std::ios::binary) << encode_sidecar(s);
      }
      std::ofstream(pdir / fmt::format("{}-1.1.tar.gz.metadata", project), std::ios::binary)
          << "Metadata-Version: 2.1\n";
    }
    disk = rt->block_on(storage::open_disk_storage(storage::DiskOptions(root.string()))).value();
    state = default_app_state(single_bucket_set(disk));
    parts = node_parts(*state);
    sweep(true);   // views in place
    sweep(false);  // fingerprints and root views settled
  }
  ~Env() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void sweep(bool forced) {
    SweepOptions options;
    options.forced = forced;
    auto r =
        rt->block_on(audit_sweep(audit_services(*state, parts), state->buckets->write_selection(), std::move(options)));
    if (!r) std::abort();
  }
};

Env& env() {
  static Env e;
  return e;
}

void BM_AuditUnchangedDisk(benchmark::State& st) {
  auto& e = env();
  for (auto _ : st) e.sweep(false);
  st.counters["projects"] = kProjects;
}

void BM_AuditForcedDisk(benchmark::State& st) {
  auto& e = env();
  for (auto _ : st) e.sweep(true);
  st.counters["projects"] = kProjects;
}

boost::asio::awaitable<std::size_t> list_shard(storage::StorageHandle disk, char c) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto both = co_await (disk->list_all(fmt::format("packages/{}", c)) && disk->list_all(fmt::format("simple/{}", c)));
  auto& [a, b] = both;
  if (!a || !b) std::abort();
  co_return a->size() + b->size();
}

boost::asio::awaitable<std::size_t> list_everything(storage::StorageHandle disk) {
  std::size_t n = 0;
  for (std::size_t g = 0; g < kShardAlphabet.size(); g += 6) {
    std::vector<boost::asio::awaitable<std::size_t>> group;
    for (std::size_t i = g; i < g + 6; ++i) group.push_back(list_shard(disk, kShardAlphabet[i]));
    for (auto k : co_await platform::run_all(std::move(group))) n += k;
  }
  co_return n;
}

// Reference: the 72 prefix listings alone, grouped as the sweep runs them (six shards
// at a time, both prefixes of a shard at once).
void BM_ListAllReferenceDisk(benchmark::State& st) {
  auto& e = env();
  for (auto _ : st) benchmark::DoNotOptimize(e.rt->block_on(list_everything(e.disk)));
}

BENCHMARK(BM_ListAllReferenceDisk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AuditUnchangedDisk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AuditForcedDisk)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace marlith::audit
