#pragma once
// A console reporter that also keeps each benchmark's time per iteration in microseconds, so that a benchmark's
// main can print its ratios to the anchors measured in the same run.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace zarn::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> us;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        us[r.benchmark_name()] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e6;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace zarn::bench
