// Skill files: the front matter split on arbitrary text, and the whole load of
// a SKILL.md holding that text.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "skill/skill.h"

namespace {

std::filesystem::path skill_file;

// A plain write: the atomic replacement's flush to disk would slow every run.
bool write_skill(std::string_view text) {
  std::FILE* file = std::fopen(skill_file.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && written;
}

bool inside(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/morvu-skill-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const std::filesystem::path directory = std::filesystem::path(pattern) / "pdf-tools";
  std::filesystem::create_directories(directory);
  skill_file = directory / "SKILL.md";
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(skill_file.parent_path().parent_path(), ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto front_matter = morvu::skill::split_front_matter(text);
  const std::string_view body = morvu::skill::skill_body(text);
  if (front_matter) {
    FUZZ_CHECK(inside(front_matter->header, text));
    FUZZ_CHECK(inside(front_matter->body, text));
    // The body runs to the end, and the header stops at the first closing line.
    FUZZ_CHECK(front_matter->body.data() + front_matter->body.size() == text.data() + text.size());
    FUZZ_CHECK(front_matter->header.find("\n---") == std::string_view::npos);
    FUZZ_CHECK(body == front_matter->body);
  } else {
    FUZZ_CHECK(body == text);
  }

  if (!write_skill(text)) return 0;
  const auto skill = morvu::skill::load_skill(skill_file);
  if (skill) {
    FUZZ_CHECK(front_matter.has_value());
    FUZZ_CHECK(!skill->description.empty());
    FUZZ_CHECK(front_matter->header.find(skill->name) != std::string_view::npos);
  }
  return 0;
}
