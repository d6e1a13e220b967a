#pragma once
// Prints each benchmark as rows of a table: one row for its time and one for
// every counter it sets, each with the median over the repetitions and their
// spread (lowest..highest). Counters carry their unit in their name ("_ms",
// "_MB", "MB/s").

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace morvu::bench {

class TableReporter final : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context& context) override;
  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

 private:
  struct Row {
    std::string benchmark;
    std::string metric;
    std::vector<double> samples;
  };
  void add_sample(const std::string& benchmark, const std::string& metric, double value);

  std::vector<Row> rows_;
};

// Runs the registered benchmarks with the table reporter; the usual
// --benchmark_* flags apply. Returns the exit status.
int run_benchmarks(int argc, char** argv);

}  // namespace morvu::bench
