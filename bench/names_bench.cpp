// names_bench.cpp: project-name normalisation, PEP 440 parsing and version sorting,
// each beside a plain byte-wise reference measured in the same run.
#include <benchmark/benchmark.h>
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // malloc-backed counting operator new

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "model/names.hpp"
#include "platform/pep440.hpp"

// Counts heap allocations so each benchmark can report allocations per item.
namespace {
// Relaxed ordering is enough, because the counter only has to add up and no other data is
// published through it.
std::atomic<std::size_t> g_allocations{0};
}

// Replaces the global operator new for the whole program, so allocations inside the library under
// test are counted as well. A request for zero bytes asks malloc for one, since malloc(0) may
// return null while operator new has to return a usable pointer or throw.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both forms of delete have to be replaced along with new, because memory that came from malloc
// must go back through free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using marlith::platform::pep440::Version;

// The fixed seed makes each call with the same n return the same texts, so the three sort
// benchmarks work on identical input and their times can be compared.
std::vector<std::string> sample_versions(std::size_t n) {
  std::mt19937 rng(42);
  auto num = [&](int hi) { return std::to_string(std::uniform_int_distribution<int>(0, hi)(rng)); };
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string v = num(30) + "." + num(40);
    // Each suffix form gets one text in ten, and remainders 8 and 9 stay plain. Index 13, for
    // example, takes case 3 and gives something like "12.7.dev450". The "1!" of case 6 is an
    // epoch, which PEP 440 ranks above the release number, so byte order and version order differ
    // widely.
    switch (i % 10) {
      case 0: v += "." + num(20); break;
      case 1: v += "rc" + num(3); break;
      case 2: v += ".post" + num(5); break;
      case 3: v += ".dev" + num(900); break;
      case 4: v += "a" + num(9) + ".dev" + num(9); break;
      case 5: v += "+cpu." + num(99); break;
      case 6: v = "1!" + v; break;
      case 7: v += "." + num(9) + "." + num(9) + "." + num(9); break;
      default: break;
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<std::string> sample_names() {
  return {"requests", "Django", "zope.interface", "Foo_Bar", "typing-extensions", "A-_.B",
          "backports.zoneinfo", "PyYAML", "google-cloud-storage", "sphinxcontrib_applehelp"};
}

// The caller reads the counter after its inputs are built and passes it as before, so only the
// loop is charged. With 10 items, 1,000 iterations and 20,000 new allocations the figure is 20,000
// / 10,000 = 2.
void report_allocations(benchmark::State& state, std::size_t before, std::size_t items) {
  state.counters["allocs/item"] = static_cast<double>(g_allocations.load() - before) /
                                  static_cast<double>(state.iterations() * items);
}

// The floor for normalising: a function that returns a new string pays at least for the copy. With
// libstdc++, whose strings hold 15 characters inline, four of the ten names need the heap, about
// 0.4 allocations per item.
void BM_CopyNameReference(benchmark::State& state) {
  auto names = sample_names();
  auto before = g_allocations.load();
  for (auto _ : state) {
    for (const auto& n : names) benchmark::DoNotOptimize(std::string(n));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
  report_allocations(state, before, names.size());
}
BENCHMARK(BM_CopyNameReference);

void BM_NormalizeProjectName(benchmark::State& state) {
  auto names = sample_names();
  auto before = g_allocations.load();
  for (auto _ : state) {
    for (const auto& n : names) benchmark::DoNotOptimize(marlith::normalize_project_name(n));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
  report_allocations(state, before, names.size());
}
BENCHMARK(BM_NormalizeProjectName);

void BM_ParseVersion(benchmark::State& state) {
  auto texts = sample_versions(1000);
  auto before = g_allocations.load();
  for (auto _ : state) {
    for (const auto& t : texts) benchmark::DoNotOptimize(Version::try_parse(t));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
  report_allocations(state, before, texts.size());
}
BENCHMARK(BM_ParseVersion);

// Reference: sorting the same 10,000 texts by bytes.
void BM_SortBytesReference(benchmark::State& state) {
  auto texts = sample_versions(10000);
  for (auto _ : state) {
    // Every iteration needs unsorted input again, and the pause keeps making that copy out of the
    // sort's time.
    state.PauseTiming();
    auto copy = texts;
    state.ResumeTiming();
    std::sort(copy.begin(), copy.end());
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_SortBytesReference)->Unit(benchmark::kMicrosecond);

// Parse once, then sort the parsed versions.
void BM_SortParsedVersions(benchmark::State& state) {
  auto texts = sample_versions(10000);
  for (auto _ : state) {
    std::vector<Version> parsed;
    parsed.reserve(texts.size());
    // The result is dereferenced unchecked, so sample_versions must produce only texts that parse.
    // Parsing is timed on purpose, to set its whole cost against the comparing sort below.
    for (const auto& t : texts) parsed.push_back(*Version::try_parse(t));
    std::sort(parsed.begin(), parsed.end());
    benchmark::DoNotOptimize(parsed.data());
  }
}
BENCHMARK(BM_SortParsedVersions)->Unit(benchmark::kMicrosecond);

// The pages' order, which parses both texts on every comparison.
void BM_SortCompareVersionStrings(benchmark::State& state) {
  auto texts = sample_versions(10000);
  // The views point into texts, which has to stay alive and unchanged; copying them for each
  // iteration moves no characters.
  std::vector<std::string_view> views(texts.begin(), texts.end());
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = views;
    // Read after the copy is made, so the count covers the sort alone, including any scratch
    // buffer stable_sort takes.
    auto before = g_allocations.load();
    state.ResumeTiming();
    std::stable_sort(copy.begin(), copy.end(),
                     [](std::string_view a, std::string_view b) { return marlith::compare_version_strings(a, b) < 0; });
    benchmark::DoNotOptimize(copy.data());
    state.PauseTiming();
    // Overwritten on each iteration, so the report shows the total for one whole sort, the last
    // one, and not a per-item figure.
    state.counters["allocs"] = static_cast<double>(g_allocations.load() - before);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SortCompareVersionStrings)->Unit(benchmark::kMicrosecond);

}  // namespace
