#pragma once
// Runs a program to completion with its standard streams captured.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morvu::testing {

struct Finished {
  int status = -1;  // the exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs `program` with `arguments` in `cwd` (when given) with exactly the
// environment `environment`, plus the sanitizer settings of the test itself
// (ASAN_OPTIONS and the like), so that a sanitized program reports where the
// test run collects reports; standard input is /dev/null.
Finished run_program(const std::string& program, const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& environment,
                     const std::optional<std::filesystem::path>& cwd = std::nullopt);

}  // namespace morvu::testing
