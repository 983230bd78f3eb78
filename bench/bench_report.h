// The summary of a benchmark run: every run's time per iteration, kept for
// the ratios printed after the console report.
#ifndef PELMARIN_BENCH_BENCH_REPORT_H_
#define PELMARIN_BENCH_BENCH_REPORT_H_

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace pelmarin_bench {

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        // In nanoseconds, whatever unit the benchmark reports in.
        ns_[run.benchmark_name()] =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Nanoseconds per iteration of the named run, 0 when it did not run.
  double Time(const std::string& name) const {
    auto it = ns_.find(name);
    return it == ns_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace pelmarin_bench

#endif  // PELMARIN_BENCH_BENCH_REPORT_H_
