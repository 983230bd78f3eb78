// Replacing and reading one area's links beside many links of other areas.
// The cost per link should not depend on how many other links the file holds.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_data.h"
#include "frame/frame.h"
#include "pelmarin.h"
#include "pelmarin_support.h"
#include "standard_files.h"

namespace {

constexpr int32_t kArea = 500000;  // the measured area, amid the others
constexpr int kLinksPerOtherArea = 10;

AreaLocationEntry Entry(int i) {
  AreaLocationEntry entry;
  char code[16];
  std::snprintf(code, sizeof code, "C%07d", i % 10000000);
  std::memcpy(entry.code, code, 8);
  entry.value = static_cast<uint16_t>(i);
  return entry;
}

// Fills a directory with `others` other links: areas of ten links each, half
// numbered below the measured area and half above it.
bool FillOtherLinks(int others) {
  std::vector<AreaLocationEntry> entries;
  for (int i = 0; i < kLinksPerOtherArea; ++i) entries.push_back(Entry(i));
  const int areas = others / kLinksPerOtherArea;
  for (int a = 0; a < areas; ++a) {
    const int32_t number = a % 2 == 0 ? 1 + a : 1000000 + a;
    if (area_set_locations(number, entries.data(), kLinksPerOtherArea) != 0) return false;
  }
  return true;
}

// The directory with `others` other links.
bool UseOthers(int others) {
  static pelmarin_bench::DataDirectories dirs;
  return dirs.Use(others, [others] { return FillOtherLinks(others); });
}

void SetPerLink(benchmark::State& state, int links) {
  state.counters["per_link"] = benchmark::Counter(
      links, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_SetLocations(benchmark::State& state) {
  const int links = static_cast<int>(state.range(0));
  if (!UseOthers(static_cast<int>(state.range(1)))) {
    state.SkipWithError("cannot build the database");
    return;
  }
  std::vector<AreaLocationEntry> entries;
  for (int i = 0; i < links; ++i) entries.push_back(Entry(links - i));
  // Every measured call removes as many old links as it inserts new ones.
  area_set_locations(kArea, entries.data(), links);
  for (auto _ : state) {
    if (area_set_locations(kArea, entries.data(), links) != 0) {
      state.SkipWithError("area_set_locations failed");
      break;
    }
  }
  SetPerLink(state, links);
  area_set_locations(kArea, nullptr, 0);
}

void BM_GetLocations(benchmark::State& state) {
  const int links = static_cast<int>(state.range(0));
  if (!UseOthers(static_cast<int>(state.range(1)))) {
    state.SkipWithError("cannot build the database");
    return;
  }
  std::vector<AreaLocationEntry> entries;
  for (int i = 0; i < links; ++i) entries.push_back(Entry(i));
  area_set_locations(kArea, entries.data(), links);
  std::vector<AreaLocationEntry> out(links);
  for (auto _ : state) {
    area_get_locations(kArea, out.data(), links);
    benchmark::DoNotOptimize(out.data());
  }
  if (std::memcmp(out.back().code, entries.back().code, 8) != 0) {
    state.SkipWithError("links read back wrong");
  }
  SetPerLink(state, links);
  area_set_locations(kArea, nullptr, 0);
}

void LinkArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"links", "others"});
  for (int others : {1000, 10000, 100000}) {
    for (int links : {10, 100, 1000}) b->Args({links, others});
  }
  b->Unit(benchmark::kMicrosecond)->MinTime(0.2)->UseRealTime();
}

BENCHMARK(BM_SetLocations)->Apply(LinkArgs);
BENCHMARK(BM_GetLocations)->Apply(LinkArgs);

}  // namespace

BENCHMARK_MAIN();
