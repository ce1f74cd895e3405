// A console reporter that also prints, for every benchmark named ".../ours"
// with a sibling ".../<other>", the ratio of the other's time to ours (higher
// is better for us), so each run states how far we are from our floor or
// competitor in the same process and on the same machine.
//
// Colour only on a terminal: output that goes to a file or a pipe carries
// no escape codes. With repetitions the ratios use the mean, so they are
// filled also under --benchmark_report_aggregates_only=true.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace korva::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const bool single = r.run_type == Run::RT_Iteration && r.iterations > 0 && r.repetitions <= 1;
      const bool mean = r.run_type == Run::RT_Aggregate && r.aggregate_name == "mean";
      if (!single && !mean) continue;
      // The registered name, without suffixes such as "/real_time".
      times_[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratios (other time / our time; > 1 means we are faster):\n");
    for (const auto& [name, ours] : times_) {
      auto slash = name.rfind("/ours");
      if (slash == std::string::npos || ours <= 0) continue;
      std::string stem = name.substr(0, slash);
      for (const auto& [other, t] : times_) {
        if (other == name || other.rfind(stem + "/", 0) != 0) continue;
        if (other.find('/', stem.size() + 1) != std::string::npos) continue;
        std::printf("  %-48s %-12s %6.2fx\n", stem.c_str(), other.substr(stem.size() + 1).c_str(), t / ours);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

// Tabular output, coloured only when standard output is a terminal that
// takes colour.
inline benchmark::ConsoleReporter::OutputOptions console_options() {
  const char* term = std::getenv("TERM");
  const bool colour = ::isatty(STDOUT_FILENO) != 0 && term != nullptr && std::strcmp(term, "dumb") != 0;
  return colour ? benchmark::ConsoleReporter::OO_ColorTabular : benchmark::ConsoleReporter::OO_Tabular;
}

inline int run_with_ratios(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(console_options());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace korva::bench
