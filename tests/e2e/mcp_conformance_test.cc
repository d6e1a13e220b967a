// The pinned MCP conformance suite's client scenarios against the client
// program built on morvu's MCP code (tests/mcp/conformance_client.cc). The
// suite exits with 0 only when every check of the scenario passed, with no
// warning, and the client itself exited with 0.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "mcp_packages.h"
#include "process.h"
#include "support.h"
#include "util/process.h"

namespace morvu::testing {
namespace {

// Every client scenario of the pinned suite that needs no authorization.
class Conformance : public ::testing::TestWithParam<const char*> {};

TEST_P(Conformance, ClientScenarioPasses) {
  REQUIRE_MCP_PACKAGE(suite, "conformance");
  const auto node = find_program("node");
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
