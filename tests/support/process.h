#pragma once
// Runs a program to completion with its standard streams captured (a
// PipedProcess waited for to its end).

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

// Runs `program` as PipedProcess::start does, standard input /dev/null, in
// `cwd` when given.
Finished run_program(const std::string& program, const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& environment,
                     const std::optional<std::filesystem::path>& cwd = std::nullopt);

}  // namespace morvu::testing
