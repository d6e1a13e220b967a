#pragma once
// Where the end-to-end tests find the pinned MCP packages (servers and the
// conformance suite) that scripts/setup installs with npm.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "util/process.h"

namespace morvu::testing {

// build-mcp/node_modules of the source tree, or $MORVU_MCP_PACKAGES.
inline std::filesystem::path mcp_packages_dir() {
  if (const char* dir = std::getenv("MORVU_MCP_PACKAGES")) return dir;
  return std::filesystem::path(MORVU_SOURCE_DIR) / "build-mcp" / "node_modules";
}

}  // namespace morvu::testing

// The entry point of a pinned package, or a skip when node is absent. With
// node present the packages must be there: scripts/setup installs them.
#define REQUIRE_MCP_PACKAGE(variable, package)                                                            \
  if (!::morvu::find_program("node")) GTEST_SKIP() << "node is not installed; scripts/setup installs it"; \
  const std::filesystem::path variable =                                                                  \
      ::morvu::testing::mcp_packages_dir() / "@modelcontextprotocol" / package / "dist" / "index.js";     \
  ASSERT_TRUE(std::filesystem::exists(variable)) << variable << " is missing: run scripts/setup"
