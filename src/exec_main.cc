// morvu-exec: runs one prompt through the agent for scripts and CI jobs. The
// entry point only collects the words of the command line; the run lives in exec/.
#include <string>
#include <vector>

#include "exec/exec.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return morvu::exec::run(arguments);
}
