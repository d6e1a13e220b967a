#include "readline/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "util/file.h"
#include "util/output.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace morvu::readline {

namespace {

// Calls `take_line` for each line of the file, read in 8 KiB blocks, until it
// returns false, the file ends or a read fails. A final line without "\n" counts.
template <typename TakeLine>
void for_each_line(int fd, TakeLine take_line) {
  std::array<char, 8192> block;
  std::string pending;
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(block.data(), static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line = std::string_view(pending).substr(start, end - start);
      // A "\r\n" ending loses both bytes; a lone "\r" elsewhere stays.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!take_line(line)) return;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) take_line(pending);
}

}  // namespace

std::string file_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // "\r\n" is one break
    line.push_back(text[i] == '\n' ? ' ' : text[i]);
  }
  line.push_back('\n');
  return line;
}

History History::load(std::filesystem::path path) {
  History history;
  history.path_ = std::move(path);
  UniqueFd fd(::open(history.path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return history;
  for_each_line(fd.get(), [&](std::string_view line) {
    if (!is_valid_utf8(line)) return false;
    if (!line.empty()) history.entries_.emplace_back(line);
    return true;
  });
  if (history.entries_.size() > history_limit) {
    history.entries_.erase(history.entries_.begin(), history.entries_.end() - history_limit);
  }
  return history;
}

void History::add(const std::string& text) {
  if (text.empty() || (!entries_.empty() && entries_.back() == text)) return;
  entries_.push_back(text);
  if (entries_.size() > history_limit) entries_.erase(entries_.begin());

  (void)create_private_directories(path_.parent_path());
  UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return;
  struct stat before {};
  const bool sized = ::fstat(fd.get(), &before) == 0;
  // One write, so two programs appending at once do not interleave within a line.
  if (!write_all(fd.get(), file_line(text)) && sized) {
    // A write cut short by a full disk leaves part of a line, which the next
    // entry would be glued to; loading stops at such a line, losing all after it.
    (void)::ftruncate(fd.get(), before.st_size);
  }
}

}  // namespace morvu::readline
