// render_bench.cpp: rendering a 500-file project page in HTML and JSON, beside copying
// the same number of bytes (the floor a one-buffer renderer stands on), and answering a
// warm stored page.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "simple/render.hpp"
#include "app/read_answers.hpp"

namespace {

std::vector<marlith::FileRow> sample_rows(int n) {
  std::vector<marlith::FileRow> rows;
  for (int i = 0; i < n; ++i) {
    marlith::FileRow r;
    r.filename = "example_project-1." + std::to_string(i) + ".0-py3-none-any.whl";
    r.sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    r.upload_time = "2025-01-31T23:59:59.123456Z";
    r.version = "1." + std::to_string(i) + ".0";
    r.requires_python = ">=3.8";
    r.has_core_metadata = true;
    r.core_metadata_digest = "0cc175b9c0f1b6a831c399e269772661a396177a9cb410ff61f20015ad8f01cf";
    r.size = 123456 + i;
    if (i % 50 == 0) r.yanked = marlith::Yanked::reason("broken build");
    rows.push_back(std::move(r));
  }
  return rows;
}

void BM_RenderProjectHtml(benchmark::State& state) {
  const auto rows = sample_rows(500);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto page = marlith::render_project_html("example-project", rows, {});
    bytes = page.size();
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RenderProjectHtml);

void BM_RenderProjectJson(benchmark::State& state) {
  const auto rows = sample_rows(500);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto page = marlith::render_project_json("example-project", rows, {});
    bytes = page.size();
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RenderProjectJson);

// Reference: copying a page of the JSON page's size.
void BM_CopyPageBytes(benchmark::State& state) {
  const std::string page = marlith::render_project_json("example-project", sample_rows(500), {});
  for (auto _ : state) {
    std::string copy = page;
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_CopyPageBytes);

// A warm answer: headers only, the body is a shared handle.
void BM_IndexResponseWarm(benchmark::State& state) {
  const auto doc = marlith::build_cached_index(marlith::render_project_html("example-project", sample_rows(500), {}));
  marlith::http::Headers request;
  request.add("accept-encoding", "gzip, deflate");
  for (auto _ : state) {
    auto r = marlith::index_response(doc, marlith::kHtmlContentType, "no-cache", request);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_IndexResponseWarm);

}  // namespace
