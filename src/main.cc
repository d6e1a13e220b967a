// morvu: a terminal coding agent. The entry point only collects the words of
// the command line; the start-up sequence lives in main/cli.
#include <string>
#include <vector>

#include "main/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return morvu::cli::run(arguments);
}
