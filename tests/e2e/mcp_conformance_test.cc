// The pinned MCP conformance suite's client scenarios against the client
// program built on morvu's MCP code (tests/mcp/conformance_client.cc). The
// suite exits with 0 only when every check of the scenario passed, with no
// warning, and the client itself exited with 0.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "process.h"
#include "support.h"
#include "util/concat.h"
#include "util/process.h"

namespace morvu::testing {
namespace {

namespace fs = std::filesystem;

fs::path packages_dir() {
  if (const char* dir = std::getenv("MORVU_MCP_PACKAGES")) return dir;
  return fs::path(MORVU_SOURCE_DIR) / "build-mcp" / "node_modules";
}

// Every client scenario of the pinned suite that needs no authorization.
class Conformance : public ::testing::TestWithParam<const char*> {};

TEST_P(Conformance, ClientScenarioPasses) {
  const auto node = find_program("node");
  if (!node) GTEST_SKIP() << "node is not installed; scripts/setup installs it";
  const fs::path suite = packages_dir() / "@modelcontextprotocol" / "conformance" / "dist" / "index.js";
  ASSERT_TRUE(fs::exists(suite)) << suite << " is missing: run scripts/setup";
  TempDir results;
  std::map<std::string, std::string> env = {{"HOME", results.path().string()}};
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  const Finished run = run_program(node->string(),
                                   {suite.string(), "client", "--command", MORVU_CONFORMANCE_CLIENT, "--scenario",
                                    GetParam(), "-o", results.path().string()},
                                   env, results.path());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

INSTANTIATE_TEST_SUITE_P(Mcp, Conformance,
                         ::testing::Values("initialize", "tools_call", "elicitation-sep1034-client-defaults",
                                           "sse-retry"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace morvu::testing
