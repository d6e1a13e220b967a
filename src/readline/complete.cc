#include "readline/complete.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "util/file.h"
#include "util/output.h"
#include "util/process.h"
#include "util/text.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace morvu::readline {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The longest prefix shared by all candidates, ending on a character boundary.
std::string common_prefix(const std::vector<std::string>& candidates) {
  std::string_view first = candidates.front();
  std::size_t length = first.size();
  for (const std::string& candidate : candidates) {
    std::size_t same = 0;
    while (same < length && same < candidate.size() && candidate[same] == first[same]) ++same;
    length = same;
  }
  // The candidates differ at `length`; if that falls inside a character in any
  // of them, the shared character before it is not whole, so back off.
  auto splits_a_character = [&](std::size_t at) {
    return std::any_of(candidates.begin(), candidates.end(), [&](const std::string& candidate) {
      return !is_char_boundary(candidate, at);
    });
  };
  while (length > 0 && splits_a_character(length)) --length;
  return std::string(first.substr(0, length));
}

bool is_directory_entry(DIR* dir, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  // Some file systems do not report types in the listing; ask for the entry
  // itself, without following a symbolic link.
  struct stat status {};
  if (::fstatat(::dirfd(dir), entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(status.st_mode);
}

// An environment variable when it is set and valid UTF-8.
std::optional<std::string> text_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string editor_program() {
  if (auto visual = text_variable("VISUAL")) return *visual;
  if (auto editor = text_variable("EDITOR")) return *editor;
  return "vi";
}

std::string temporary_directory() {
  const char* value = std::getenv("TMPDIR");
  if (value == nullptr || *value == '\0') return "/tmp";
  return value;
}

// Removes the edit file on every way out; the user's text lives in it only
// while their editor runs.
class EditFile {
 public:
  explicit EditFile(std::string path) : path_(std::move(path)) {}
  EditFile(const EditFile&) = delete;
  ~EditFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Creates a new private file (O_EXCL, mode 0600: never an existing file or a
// planted symbolic link) with a unique name in the temporary directory.
std::expected<std::unique_ptr<EditFile>, AgentError> create_edit_file(std::string_view text) {
  std::string pattern = temporary_directory();
  if (pattern.back() != '/') pattern += '/';
  pattern += ".morvu-editXXXXXX.md";
  UniqueFd fd(::mkostemps(pattern.data(), 3, O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(AgentError::io_errno(errno));
  auto file = std::make_unique<EditFile>(pattern);
  if (::fchmod(fd.get(), 0600) != 0 || !write_all(fd.get(), text)) {
    return std::unexpected(AgentError::io_errno(errno));
  }
  return file;
}

// Runs the editor on `path` with the terminal's standard streams; whether it
// started and exited with status 0.
bool run_editor(const std::string& program, const std::string& path) {
  // The line editor holds SIGWINCH blocked while it runs; the user's editor
  // starts with nothing blocked so that it sees the terminal being resized.
  SpawnOptions options;
  options.program = program;
  options.argv = {program, path};
  options.empty_signal_mask = true;
  const auto pid = spawn_process(options);
  if (!pid) return false;
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

Completion complete_path(EditBuffer& edit, const std::filesystem::path& working_dir) {
  Completion result;
  const std::string_view before_cursor = std::string_view(edit.bytes).substr(0, edit.cursor);
  const std::size_t at = before_cursor.rfind('@');
  if (at == std::string_view::npos) return result;
  const std::size_t start = at + 1;
  const std::string_view partial = before_cursor.substr(start);
  if (!is_valid_utf8(partial)) return result;

  std::string_view name_part = partial;
  std::string shown_dir;
  std::filesystem::path directory = working_dir;
  if (const std::size_t slash = partial.rfind('/'); slash != std::string_view::npos) {
    const std::string_view dir_part = partial.substr(0, slash);
    name_part = partial.substr(slash + 1);
    shown_dir = std::string(dir_part) + "/";
    if (!dir_part.empty()) directory = working_dir / std::filesystem::path(std::string(dir_part));
  }

  std::unique_ptr<DIR, DirCloser> dir(::opendir(directory.c_str()));
  if (!dir) return result;
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view raw_name = entry->d_name;
    if (raw_name == "." || raw_name == "..") continue;
    const std::string name = lossy_utf8(raw_name);
    if (name.starts_with('.') && !name_part.starts_with('.')) continue;
    if (!name.starts_with(name_part)) continue;
    std::string candidate = shown_dir + name;
    if (is_directory_entry(dir.get(), *entry)) candidate += '/';
    candidates.push_back(std::move(candidate));
  }
  if (candidates.empty()) return result;
  std::sort(candidates.begin(), candidates.end());

  auto replace_partial = [&](const std::string& text) {
    edit.bytes.replace(start, partial.size(), text);
    edit.cursor = start + text.size();
    result.changed = true;
  };
  if (candidates.size() == 1) {
    replace_partial(candidates.front());
    return result;
  }
  const std::string prefix = common_prefix(candidates);
  if (partial.size() < prefix.size()) replace_partial(prefix);
  result.candidates = std::move(candidates);
  return result;
}

std::string candidate_listing(const std::vector<std::string>& candidates) {
  std::string listing = "\r\n";
  for (const std::string& candidate : candidates) {
    listing += "  ";
    listing += candidate;
    listing += "\r\n";
  }
  return listing;
}

std::expected<void, AgentError> edit_externally(EditBuffer& edit, const TerminalMode& mode) {
  auto file = create_edit_file(lossy_utf8(edit.bytes));
  if (!file) return std::unexpected(std::move(file.error()));

  if (auto restored = mode.restore_mode(); !restored) return restored;
  if (!write_all(STDOUT_FILENO, "\r\n")) return std::unexpected(AgentError::io_errno(errno));
  const bool saved = run_editor(editor_program(), (*file)->path());
  if (auto entered = mode.enter_raw_mode(); !entered) return entered;
  if (!saved) return {};

  auto text = read_text_file((*file)->path());
  if (!text) return std::unexpected(std::move(text.error()));
  while (!text->empty() && text->back() == '\n') text->pop_back();
  while (!text->empty() && text->back() == '\r') text->pop_back();
  edit.bytes = std::move(*text);
  edit.cursor = edit.bytes.size();
  return {};
}

}  // namespace morvu::readline
