// A 100-entry page of locations from the middle of files of growing size, in
// code order and in the alternate (text) order. The cost of a page should not
// grow with the file beyond the logarithm of its size.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench_data.h"
#include "frame/frame.h"
#include "pelmarin.h"
#include "pelmarin_support.h"
#include "standard_files.h"

namespace {

constexpr int kPage = 100;

void Code(int i, char out[8]) {
  char text[16];
  std::snprintf(text, sizeof text, "L%07d", i);
  std::memcpy(out, text, 8);
}

// The text (alternate key) of location i: a scrambled order with duplicates.
void Text(int i, char out[30]) {
  std::memset(out, ' ', 30);
  const unsigned scrambled = (static_cast<unsigned>(i) * 2654435761u) % 1000003u;
  char text[32];
  std::snprintf(text, sizeof text, "TOWN %07u", scrambled / 2);
  std::memcpy(out, text, std::strlen(text));
}

// The location whose text is in the middle of the text order (duplicates
// stay in insertion order, that is, in the order of i).
int MiddleByText(int records) {
  std::vector<std::pair<std::string, int>> texts;
  for (int i = 0; i < records; ++i) {
    char text[30];
    Text(i, text);
    texts.emplace_back(std::string(text, sizeof text), i);
  }
  std::sort(texts.begin(), texts.end());
  return texts[records / 2].second;
}

// Fills a directory with `records` locations.
bool FillLocations(int records) {
  char blank[8];
  std::memset(blank, ' ', sizeof blank);
  for (int i = 0; i < records; ++i) {
    LocationRecord location;
    Code(i, location.code);
    location.flags = static_cast<uint16_t>(i);
    Text(i, location.text);
    if (location_write1_code(blank, &location) != 0) return false;
  }
  return true;
}

// The directory holding `records` locations.
bool UseRecords(int records) {
  static pelmarin_bench::DataDirectories dirs;
  return dirs.Use(records, [records] { return FillLocations(records); });
}

// Args: records, mode (2 after, 3 before the middle record, 0 first), alt.
void BM_LocationPage(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  const int32_t mode = static_cast<int32_t>(state.range(1));
  const int32_t alt = static_cast<int32_t>(state.range(2));
  if (!UseRecords(records)) {
    state.SkipWithError("cannot build the database");
    return;
  }
  // The start record is in the middle of the walked order.
  char start[8];
  Code(alt != 0 ? MiddleByText(records) : records / 2, start);
  std::vector<LocationRecord> out(kPage);
  for (auto _ : state) {
    location_list1(0, 0, mode, start, alt, out.data(), kPage);
    benchmark::DoNotOptimize(out.data());
  }
  if (out.back().code[0] != 'L') state.SkipWithError("the page is not full");
  state.counters["per_entry"] = benchmark::Counter(
      kPage, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void PageArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"records", "mode", "alt"});
  for (int records : {1000, 10000, 100000}) {
    for (int mode : {0, 2, 3}) {
      for (int alt : {0, 1}) b->Args({records, mode, alt});
    }
  }
  b->Unit(benchmark::kMicrosecond)->MinTime(0.2)->UseRealTime();
}

BENCHMARK(BM_LocationPage)->Apply(PageArgs);

}  // namespace

BENCHMARK_MAIN();
