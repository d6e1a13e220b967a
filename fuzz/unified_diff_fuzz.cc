// The diff of an edit: one well-formed hunk whose counts agree with its lines
// and whose removed lines hold the whole replaced text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "util/text.h"

namespace {

std::size_t line_feeds(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Reads a decimal number at `text[at]` and moves `at` past it.
std::size_t number_at(std::string_view text, std::size_t& at) {
  std::size_t value = 0;
  const std::size_t first = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9')
    value = value * 10 + static_cast<std::size_t>(text[at++] - '0');
  FUZZ_CHECK(at > first);
  return value;
}

void expect(std::string_view text, std::size_t& at, std::string_view literal) {
  FUZZ_CHECK(text.substr(at, literal.size()) == literal);
  at += literal.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  morvu::fuzz::Input input(data, size);
  const std::uint8_t mode = input.byte();
  std::string_view file_text, old_text, new_text;
  if (mode % 2 == 0) {
    // The old text is a piece of the file, as edit_file passes it.
    const std::size_t from = input.u16();
    const std::size_t length = input.u16();
    file_text = input.until('\0');
    new_text = input.rest();
    const std::size_t start = std::min(from, file_text.size());
    old_text = file_text.substr(start, std::min<std::size_t>(length, file_text.size() - start));
  } else {
    file_text = input.until('\0');
    old_text = input.until('\0');
    new_text = input.rest();
  }

  const std::string path = "src/x.cc";
  const std::string diff = morvu::unified_diff(path, file_text, old_text, new_text);
  const std::size_t position = file_text.find(old_text);
  if (position == std::string_view::npos) {
    FUZZ_CHECK(diff.empty());
    return 0;
  }

  std::size_t at = 0;
  expect(diff, at, "--- src/x.cc\n+++ src/x.cc\n@@ -");
  const std::size_t a = number_at(diff, at);
  expect(diff, at, ",");
  const std::size_t b = number_at(diff, at);
  expect(diff, at, " +");
  const std::size_t c = number_at(diff, at);
  expect(diff, at, ",");
  const std::size_t d = number_at(diff, at);
  expect(diff, at, " @@\n");
  FUZZ_CHECK(a == c && a >= 1);
  FUZZ_CHECK(diff.back() == '\n' || at == diff.size());

  // Body lines in order: context, removed, added, context.
  std::size_t before = 0, removed = 0, added = 0, after = 0;
  const std::size_t new_lines = morvu::count_lines(new_text);
  while (at < diff.size()) {
    const std::size_t feed = diff.find('\n', at);
    FUZZ_CHECK(feed != std::string::npos);
    const char kind = diff[at];
    if (kind == ' ' && removed == 0 && added == 0 && after == 0) {
      ++before;
    } else if (kind == '-' && added == 0 && after == 0) {
      ++removed;
    } else if (kind == '+' && added < new_lines && after == 0) {
      ++added;
    } else {
      FUZZ_CHECK(kind == ' ');
      ++after;
    }
    at = feed + 1;
  }
  FUZZ_CHECK(added == new_lines);
  FUZZ_CHECK(before <= 3 && after <= 3);
  FUZZ_CHECK(b == before + removed + after);
  FUZZ_CHECK(d == before + added + after);

  // The removed lines start at the line of the occurrence and reach its last line.
  const std::size_t total_lines = morvu::count_lines(file_text);
  const std::size_t first = line_feeds(file_text.substr(0, position));
  FUZZ_CHECK(a - 1 + before == first);
  if (!old_text.empty()) {
    const std::size_t last = first + line_feeds(old_text.substr(0, old_text.size() - 1));
    FUZZ_CHECK(first + removed > last);
  }
  FUZZ_CHECK(a - 1 + b <= total_lines);
  return 0;
}
