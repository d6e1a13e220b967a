#include "process.h"

#include "piped_process.h"

namespace morvu::testing {

Finished run_program(const std::string& program, const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& environment,
                     const std::optional<std::filesystem::path>& cwd) {
  PipedProcess process = PipedProcess::start(program, arguments, environment, cwd.value_or(std::filesystem::path()));
  // No test waits this long; the limit only keeps a hung program from hanging the run.
  const std::optional<int> status = process.wait_exit(std::chrono::minutes(10));
  return {status.value_or(-1), process.out(), process.err()};
}

}  // namespace morvu::testing
