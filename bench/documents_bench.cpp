// documents_bench.cpp: sidecar encode and decode, beside copying and parsing the same
// bytes with the plain JSON reader (the floor any decoder stands on).
#include <benchmark/benchmark.h>

#include <string>

#include "platform/json.hpp"
#include "model/sidecar.hpp"

namespace {

marlith::Sidecar sample_sidecar() {
  marlith::Sidecar s;
  s.sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  s.size = 1234567;
  s.version = "2.31.0";
  s.upload_time = "2025-01-31T23:59:59.123456Z";
  s.upload_epoch_ms = 1738367999123;
  s.requires_python = ">=3.8";
  s.origin = "private";
  s.store_checksum = marlith::StoreChecksum{"md5", "0cc175b9c0f1b6a831c399e269772661"};
  return s;
}

void BM_SidecarEncode(benchmark::State& state) {
  const marlith::Sidecar s = sample_sidecar();
  for (auto _ : state) benchmark::DoNotOptimize(marlith::encode_sidecar(s));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SidecarEncode);

void BM_SidecarDecode(benchmark::State& state) {
  const std::string bytes = marlith::encode_sidecar(sample_sidecar());
  for (auto _ : state) benchmark::DoNotOptimize(marlith::parse_sidecar(bytes));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_SidecarDecode);

// Reference: the JSON reader alone over the same bytes.
void BM_SidecarBytesParseOnly(benchmark::State& state) {
  const std::string bytes = marlith::encode_sidecar(sample_sidecar());
  for (auto _ : state) benchmark::DoNotOptimize(marlith::platform::json::parse(bytes));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_SidecarBytesParseOnly);

// Reference: copying the encoded bytes.
void BM_SidecarBytesCopy(benchmark::State& state) {
  const std::string bytes = marlith::encode_sidecar(sample_sidecar());
  for (auto _ : state) benchmark::DoNotOptimize(std::string(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SidecarBytesCopy);

}  // namespace
