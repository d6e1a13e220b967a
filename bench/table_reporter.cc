/*
 * Collects benchmark iteration runs into rows keyed by benchmark name and metric, then prints one
 * table after every benchmark has run. ReportRuns strips repetition and timing parts from each
 * run's name, converts its adjusted real time to seconds and passes it, and each counter, to
 * add_sample. Finalize prints each row's median, min..max spread and sample count. Rows keep the
 * order in which they were first reported, and a failed run prints its error at once and adds no
 * sample.
 */
#include "table_reporter.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace morvu::bench {

namespace {

// Takes its values by copy so the sort leaves the row's samples untouched. An even count averages
// the two middle values: {1, 4, 2, 3} sorts to {1, 2, 3, 4}, middle is 2, giving (2 + 3) / 2 =
// 2.5. add_sample creates every row with one value, so no row reaches this empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A time in seconds in the unit that keeps it readable.
std::string format_time(double seconds) {
  char text[32];
  // The unit is picked by magnitude: 0.0042 s fails the first test, passes the second and prints
  // as "4.2 ms".
  if (seconds >= 1) {
    std::snprintf(text, sizeof text, "%.3g s", seconds);
  } else if (seconds >= 1e-3) {
    std::snprintf(text, sizeof text, "%.3g ms", seconds * 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.3g us", seconds * 1e6);
  }
  return text;
}

std::string format_number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4g", value);
  return text;
}

// Only the "time" metric is in seconds; counters print as plain numbers.
std::string format(const std::string& metric, double value) {
  return metric == "time" ? format_time(value) : format_number(value);
}

std::string base_name(const benchmark::BenchmarkReporter::Run& run) {
  std::string name = run.benchmark_name();
  // Repetitions and manual timing add suffixes that say nothing here.
  for (const std::string suffix : {"/manual_time", "/real_time"}) {
    if (const std::size_t at = name.find(suffix); at != std::string::npos) name.erase(at, suffix.size());
  }
  for (const std::string prefix : {"/repeats:", "/iterations:"}) {
    if (const std::size_t at = name.find(prefix); at != std::string::npos) {
      // The search starts past the prefix's own slash, and the erase stops before the next one, so
      // "BM_X/iterations:10/8" becomes "BM_X/8".
      const std::size_t end = name.find('/', at + 1);
      name.erase(at, end == std::string::npos ? std::string::npos : end - at);
    }
  }
  return name;
}

double seconds_per_unit(benchmark::TimeUnit unit) {
  switch (unit) {
    case benchmark::kNanosecond:
      return 1e-9;
    case benchmark::kMicrosecond:
      return 1e-6;
    case benchmark::kMillisecond:
      return 1e-3;
    case benchmark::kSecond:
      return 1;
  }
  // Reached only for a value outside the four listed units.
  return 1;
}

}  // namespace

bool TableReporter::ReportContext(const Context& context) {
  // Returning true lets the library go on to run the benchmarks.
  std::printf("%s: %d CPUs at %.0f MHz\n", Context::executable_name, context.cpu_info.num_cpus,
              context.cpu_info.cycles_per_second / 1e6);
  return true;
}

// A linear search keeps rows in first-seen order, which is the order Finalize prints them in.
void TableReporter::add_sample(const std::string& benchmark, const std::string& metric, double value) {
  for (Row& row : rows_) {
    if (row.benchmark == benchmark && row.metric == metric) {
      row.samples.push_back(value);
      return;
    }
  }
  rows_.push_back({benchmark, metric, {value}});
}

void TableReporter::ReportRuns(const std::vector<Run>& runs) {
  // The table comes at the end; until then, say what has been measured.
  if (!runs.empty() && runs.front().run_type == Run::RT_Iteration) {
    std::fprintf(stderr, "  measured %s\n", base_name(runs.front()).c_str());
  }
  for (const Run& run : runs) {
    // Aggregate runs computed by the library are skipped; this reporter computes its own median
    // and spread from the iterations.
    if (run.run_type != Run::RT_Iteration) continue;
    const std::string name = base_name(run);
    if (run.error_occurred) {
      std::printf("%s: %s\n", name.c_str(), run.error_message.c_str());
      continue;
    }
    // The adjusted time is per iteration in the run's own unit: 250 in microseconds becomes
    // 0.00025 s and later prints as "250 us".
    add_sample(name, "time", run.GetAdjustedRealTime() * seconds_per_unit(run.time_unit));
    for (const auto& [counter, value] : run.counters) add_sample(name, counter, value);
  }
}

void TableReporter::Finalize() {
  std::printf("%-44s %-18s %12s %24s %4s\n", "benchmark", "metric", "median", "spread (min..max)", "n");
  std::string previous;
  for (const Row& row : rows_) {
    const auto [low, high] = std::minmax_element(row.samples.begin(), row.samples.end());
    const std::string spread = format(row.metric, *low) + " .. " + format(row.metric, *high);
    // A row for the same benchmark as the one above it leaves the name column blank, grouping a
    // benchmark's metrics visually.
    std::printf("%-44s %-18s %12s %24s %4zu\n", row.benchmark == previous ? "" : row.benchmark.c_str(),
                row.metric.c_str(), format(row.metric, median(row.samples)).c_str(), spread.c_str(),
                row.samples.size());
    previous = row.benchmark;
  }
  std::fflush(stdout);
}

int run_benchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it recognizes from argv; anything left over ends the program with
  // status 1 before any benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace morvu::bench
