// Shared helpers of the unit and end-to-end tests.
#include "support.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <random>

#include "util/concat.h"

namespace morvu::testing {

// Binding port 0 on loopback lets the kernel pick a free port, and the backlog of 16 lets up to
// that many connections complete with no accept call.
LoopbackListener::LoopbackListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd_.get(), 16);
  // getsockname reads back the port the kernel chose, since bind was given 0.
  socklen_t length = sizeof address;
  ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place and creates the directory; when it fails, the
  // pattern itself is kept as the path.
  std::string pattern = (std::filesystem::temp_directory_path() / "morvu-test-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  path_ = made ? std::filesystem::path(made) : std::filesystem::path(pattern);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Owner permissions are added back first so remove_all can enter directories a test made
  // unreadable; errors from both calls are ignored.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  FILE* file = std::fopen(path.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

std::string read_text(const std::filesystem::path& path) {
  std::string content;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return content;
  char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, got);
  std::fclose(file);
  return content;
}

}  // namespace morvu::testing
