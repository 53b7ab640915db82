// worker_bench.cpp: rebuilding the views of one project with 5,000 files, on the
// in-memory backend and on the disk backend in a temporary directory. "cold" starts
// with an empty sidecar cache (every sidecar read and parsed); "warm" is the steady
// state of a repeated rebuild (cached sidecars, unchanged views, no writes). A plain
// listing of the same directory is the reference in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>

#include "app/app_state.hpp"
#include "model/digests.hpp"
#include "model/layout.hpp"
#include "model/names.hpp"
#include "platform/runtime.hpp"
#include "model/sidecar.hpp"
#include "storage/disk.hpp"
#include "support/memory_storage.hpp"
#include "worker/index_views.hpp"
#include "worker/view_state.hpp"
#include "server/wiring.hpp"

namespace marlith::worker {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 5000;

struct Project {
  std::string key;
  std::string bytes;
};

// Returns two objects for each file, the artifact and then its sidecar, 10,000 in all. Both
// backends are filled from this one list, so their figures describe the same project.
std::vector<Project> project_files() {
  std::vector<Project> out;
  for (int i = 0; i < kFiles; ++i) {
    // Quotient and remainder by 100 give each file its own version: 1234 becomes 1.12.34. The
    // sidecar's version below uses the same arithmetic and has to stay in step with the file name.
    std::string file = fmt::format("bench_pkg-1.{}.{}-py3-none-any.whl", i / 100, i % 100);
    std::string bytes = fmt::format("wheel bytes {}", i);
    Sidecar s;
    s.sha256 = sha256_hex(bytes);
    s.size = bytes.size();
    s.version = fmt::format("1.{}.{}", i / 100, i % 100);
    s.upload_time = "2024-05-06T07:08:09Z";
    s.requires_python = ">=3.9";
    const std::string key = "packages/bench-pkg/" + file;
    out.push_back({key, bytes});
    out.push_back({meta_json_key(key), encode_sidecar(s)});
  }
  return out;
}

struct Env {
  std::unique_ptr<platform::Runtime> rt;
  // Holds the disk copy only; the memory backend needs no directory.
  fs::path dir;
  storage::StorageHandle memory;
  storage::StorageHandle disk;
  ValidatedProjectName project = *validated_project_name("bench-pkg");

  Env() {
    rt = std::move(platform::Runtime::create({.worker_threads = 2, .blocking_threads = 4}).value());
    auto files = project_files();
    auto mem = storage::MemoryStorage::create();
    for (const auto& f : files) mem->set(f.key, f.bytes);
    memory = mem;
    std::string tmpl = (fs::temp_directory_path() / "marlith-worker-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    const fs::path root = dir / "data";
    // The files are laid down with plain writes before the backend is opened on the directory,
    // which avoids 10,000 puts through the runtime. Each key is used as a path below the root.
    for (const auto& f : files) {
      fs::path p = root / f.key;
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << f.bytes;
    }
    disk = rt->block_on(storage::open_disk_storage(storage::DiskOptions(root.string()))).value();
  }
  ~Env() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Env& env() {
  static Env e;
  return e;
}

// Builds a new application state on every call, so the sidecar cache starts empty and nothing
// cached by another benchmark carries over. The stored objects do carry over, since the handle
// comes from the shared Env.
void rebuild_views(benchmark::State& st, storage::StorageHandle handle, bool warm) {
  auto& e = env();
  auto app = default_app_state(single_bucket_set(handle));
  const NodeParts parts = node_parts(*app);
  auto once = [&] {
    auto r = e.rt->block_on(rebuild_package_index(worker_services(*app, parts), *handle, e.project, std::nullopt));
    // A rebuild that found no files would finish quickly and look like a good result, so it stops
    // the program instead.
    if (!r || !r->has_files) std::abort();
  };
  // Runs before the loop and is not timed; it takes on the first writing of the views, so later
  // rebuilds meet views that already exist.
  once();  // views in place; sidecar cache filled
  for (auto _ : st) {
    if (!warm) {
      st.PauseTiming();
      // Only the cached sidecars are dropped and the stored views stay, so cold differs from warm
      // by fetching and parsing sidecars. The entry count is kept beside the map and has to be
      // reset with it.
      parts.views->sidecars.packages.clear();
      parts.views->sidecars.entries = 0;
      st.ResumeTiming();
    }
    // The only timed step, the same for cold and warm.
    once();
  }
  st.counters["files"] = kFiles;
}

void list_reference(benchmark::State& st, storage::StorageHandle handle) {
  auto& e = env();
  for (auto _ : st) {
    auto r = e.rt->block_on(handle->list("packages/bench-pkg/"));
    // Expects exactly 10,000 entries, an artifact and a sidecar for each file. A rebuild that left
    // anything else under this prefix would trip the check.
    if (!r || r->size() != 2 * kFiles) std::abort();
  }
}

// In each of these wrappers env() is evaluated before the timed loop starts, so whichever runs
// first pays for creating the files without it showing in the figures.
void BM_RebuildMemoryCold(benchmark::State& st) { rebuild_views(st, env().memory, false); }
void BM_RebuildMemoryWarm(benchmark::State& st) { rebuild_views(st, env().memory, true); }
void BM_RebuildDiskCold(benchmark::State& st) { rebuild_views(st, env().disk, false); }
void BM_RebuildDiskWarm(benchmark::State& st) { rebuild_views(st, env().disk, true); }
void BM_ListMemoryReference(benchmark::State& st) { list_reference(st, env().memory); }
void BM_ListDiskReference(benchmark::State& st) { list_reference(st, env().disk); }

// The memory group comes first and the disk group second, each closing with its plain listing, so
// every rebuild figure has its reference close by in the output.
BENCHMARK(BM_RebuildMemoryCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RebuildMemoryWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListMemoryReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RebuildDiskCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RebuildDiskWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListDiskReference)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marlith::worker
