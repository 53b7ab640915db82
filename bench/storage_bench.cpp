// storage_bench.cpp: the disk backend's small-object puts and gets and a streamed
// ranged read of a 100 MiB file, each beside a plain reference run on the same
// disk in the same process (raw syscalls, cp, dd) so the ratio is what counts.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

#include "platform/runtime.hpp"
#include "storage/disk.hpp"

namespace marlith::storage {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSmall = 1024;
// 100 shifted left by 20 bits is 104,857,600 bytes, the exact total the ranged read is checked
// against.
constexpr std::uint64_t kBig = 100ull << 20;

// One temporary directory, runtime and disk backend for all benchmarks here. The backend's root is
// data, while the reference copies go to ref beside it, outside that root.
struct Env {
  fs::path dir;
  std::unique_ptr<platform::Runtime> rt;
  StorageHandle disk;

  Env() {
    // mkdtemp replaces the six X's in place, so it needs a writable string and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "marlith-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    rt = std::move(platform::Runtime::create({.worker_threads = 2, .blocking_threads = 4}).value());
    disk = rt->block_on(open_disk_storage(DiskOptions((dir / "data").string()))).value();
    // The big file, written once with plain writes.
    fs::create_directories(dir / "data" / "big");
    // Written straight into the backend's root, where ranged_copy later asks for it by the key
    // "big/file.bin".
    int fd = ::open((dir / "data" / "big" / "file.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string chunk(1 << 20, 'x');
    for (std::uint64_t i = 0; i < kBig / chunk.size(); ++i) {
      // Changes one byte in each 4,096 so the chunks are not all alike. As j is a multiple of 256,
      // the low byte of i + j is simply i: chunk 7 has the value 7 at each of these places.
      for (std::size_t j = 0; j < chunk.size(); j += 4096) chunk[j] = static_cast<char>(i + j);
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
    }
    ::close(fd);
    fs::create_directories(dir / "ref");
  }
  ~Env() {
    // The handle goes first, then the runtime it was opened on, and the directory last, so nothing
    // is still using the files when they are removed.
    disk.reset();
    rt.reset();
    std::error_code ec;
    // The error_code form does not throw on a filesystem error, which matters inside a destructor.
    fs::remove_all(dir, ec);
  }
};

Env& env() {
  static Env e;
  return e;
}

// Small operations run in batches inside one task, so the figures are the
// backend's and not the cost of entering the runtime from outside.
constexpr int kBatch = 32;

// Keys wrap at 512, so after 16 batches of 32 the puts replace existing objects instead of adding
// new ones. The first failure ends the batch.
asio::awaitable<bool> put_batch(StorageHandle disk, std::uint64_t first) {
  for (int i = 0; i < kBatch; ++i) {
    std::string key = fmt::format("small/put/{}", (first + i) % 512);
    auto r = co_await disk->put_bytes(key, Bytes(kSmall, 'a'), std::nullopt);
    if (!r) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> get_batch(StorageHandle disk, std::uint64_t first) {
  for (int i = 0; i < kBatch; ++i) {
    std::string key = fmt::format("small/get/{}", (first + i) % 64);
    auto r = co_await disk->get(key);
    // The size is checked too, so an object that comes back short counts as a failure and not as a
    // quick read.
    if (!r || r->size() != kSmall) co_return false;
  }
  co_return true;
}

void BM_DiskPutSmall(benchmark::State& state) {
  auto& e = env();
  std::uint64_t i = 0;
  for (auto _ : state) {
    if (!e.rt->block_on(put_batch(e.disk, i))) state.SkipWithError("put failed");
    // Moves on by a whole batch, so the next one starts at the key after the last one used.
    i += kBatch;
  }
  // Counts objects, not batches. The raw reference handles one object per iteration, so compare
  // items per second and not the time per iteration.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_DiskPutSmall)->UseRealTime();

// The same durable replace with raw syscalls on the calling thread.
void BM_PosixPutSmall(benchmark::State& state) {
  auto& e = env();
  std::string body(kSmall, 'a');
  fs::path d = e.dir / "ref" / "small";
  fs::create_directories(d);
  // The open directory serves openat and renameat, and it is also what gets synced after the
  // rename so that the new name itself reaches the disk.
  int dfd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY);
  std::uint64_t i = 0;
  for (auto _ : state) {
    // The body goes to a temporary name, is synced, and only then renamed over the final one. A
    // reader therefore sees the old object or the complete new one, and the rename cannot become
    // durable ahead of the data.
    std::string name = fmt::format("{}", i++ % 512), tmp = ".t-" + name;
    int fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (::write(fd, body.data(), body.size()) < 0) std::abort();
    ::fsync(fd);
    ::close(fd);
    ::renameat(dfd, tmp.c_str(), dfd, name.c_str());
    ::fsync(dfd);
  }
  ::close(dfd);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PosixPutSmall)->UseRealTime();

void BM_DiskGetSmall(benchmark::State& state) {
  auto& e = env();
  // Stores the 64 objects before timing starts; get_batch cycles through exactly these keys.
  for (int i = 0; i < 64; ++i)
    (void)e.rt->block_on(e.disk->put_bytes(fmt::format("small/get/{}", i), Bytes(kSmall, 'b'), std::nullopt));
  std::uint64_t i = 0;
  for (auto _ : state) {
    if (!e.rt->block_on(get_batch(e.disk, i))) state.SkipWithError("get failed");
    i += kBatch;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_DiskGetSmall)->UseRealTime();

void BM_PosixGetSmall(benchmark::State& state) {
  auto& e = env();
  // Reads the files behind the backend's "small/get/" keys. BM_DiskGetSmall puts them there, so it
  // has to run earlier in the same process, as the registration order arranges.
  fs::path d = e.dir / "data" / "small" / "get";
  // Twice the object size, so a single read has room for the whole 1,024 bytes.
  char buf[kSmall * 2];
  std::uint64_t i = 0;
  for (auto _ : state) {
    int fd = ::open((d / fmt::format("{}", i++ % 64)).c_str(), O_RDONLY);
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PosixGetSmall)->UseRealTime();

// Streams the whole 100 MiB as one range into a new file, as a download to
// disk would: one task reads the body and writes each piece out.
asio::awaitable<Result<std::uint64_t>> ranged_copy(StorageHandle disk, std::string out) {
  // A range with no end runs to the last byte, so the whole file passes through the ranged path.
  auto r = co_await disk->get_ranged("big/file.bin", "bytes=0-");
  if (!r) co_return fail(std::move(r.error()));
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // 64 KiB per piece, the same block size the dd reference uses; the full file takes at least
  // 1,600 reads.
  std::vector<char> buf(65536);
  std::uint64_t total = 0;
  while (true) {
    auto n = co_await r->body->read_some(buf);
    if (!n) {
      ::close(fd);
      co_return fail(std::move(n.error()));
    }
    // A read of zero bytes marks the end of the body.
    if (*n == 0) break;
    if (::write(fd, buf.data(), *n) < 0) std::abort();
    total += *n;
  }
  ::close(fd);
  co_return total;
}

void BM_DiskRangedRead100MiB(benchmark::State& state) {
  auto& e = env();
  std::string out = (e.dir / "ref" / "ranged-copy.bin").string();
  for (auto _ : state) {
    auto total = e.rt->block_on(ranged_copy(e.disk, out));
    // The total is compared with the full size, so a body that ends early is reported as a failure
    // and not as a high throughput.
    if (!total || *total != kBig) {
      state.SkipWithError("ranged read failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBig));
}
BENCHMARK(BM_DiskRangedRead100MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// Each iteration starts a shell and the command, and that start-up is part of the measured time;
// it weighs little against copying 100 MiB. A non-zero exit status ends the run.
void run_reference(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError(command.c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBig));
}

void BM_Cp100MiB(benchmark::State& state) {
  auto& e = env();
  // The quotes keep a temporary path with spaces in it as one argument to the shell.
  run_reference(state, fmt::format("cp '{}' '{}'", (e.dir / "data" / "big" / "file.bin").string(),
                                   (e.dir / "ref" / "cp-copy.bin").string()));
}
BENCHMARK(BM_Cp100MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Dd100MiB(benchmark::State& state) {
  auto& e = env();
  run_reference(state, fmt::format("dd if='{}' of='{}' bs=64K status=none", (e.dir / "data" / "big" / "file.bin").string(),
                                   (e.dir / "ref" / "dd-copy.bin").string()));
}
BENCHMARK(BM_Dd100MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marlith::storage
