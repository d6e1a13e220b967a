/*
 * Finds, loads and renders skills, which are Markdown files whose leading "---" block holds
 * "name:" and "description:" lines. find_skill_dirs fixes the search order. load_skills scans each
 * directory in that order, calls load_skill on each candidate, and keeps the first skill of each
 * name, so earlier directories win. split_front_matter is shared by load_skill, which reads the
 * header, and by skill_body, which drops it when invocation_text rereads a skill's file.
 */
#include "skill/skill.h"

#include <algorithm>
#include <system_error>

#include "util/concat.h"
#include "util/file.h"
#include "util/output.h"
#include "util/text.h"
#include "util/utf8.h"

namespace morvu::skill {

namespace fs = std::filesystem;

namespace {


// The first naming rule the name breaks, as the warning's message.
std::optional<std::string> naming_fault(std::string_view name) {
  // Checked first, so an empty name never reaches front() or back(); size() counts bytes, so
  // "café" counts 5.
  if (name.empty() || name.size() > 64) return concat("name must be 1-64 chars, got ", name.size());
  // The checks run in this order, so "--Bad", which breaks three rules, reports only the leading
  // hyphen.
  if (name.front() == '-' || name.back() == '-') return "name must not start or end with hyphen";
  if (name.find("--") != std::string_view::npos) return "name must not contain consecutive hyphens";
  for (std::size_t i = 0; i < name.size();) {
    const char c = name[i];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      ++i;
      continue;
    }
    // Name the whole character, not one byte of it.
    const std::size_t length = std::max<std::size_t>(1, utf8_sequence_length(name.substr(i)));
    return concat("invalid character '", lossy_utf8(name.substr(i, length)), "' (lowercase a-z, 0-9, hyphens only)");
  }
  return std::nullopt;
}

// The text after the last dot of a file name; a name whose only dot leads has none.
bool has_md_extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "md";
}

bool is_directory_entry(const fs::path& path) {
  // The error_code overloads give false instead of throwing, and they follow links, so a link to a
  // directory counts as a directory.
  std::error_code error;
  return fs::is_directory(path, error);
}

bool is_regular_file_entry(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// The working directory or its nearest ancestor holding an entry ".git" (a
// directory or a file; a broken link does not count).
std::optional<fs::path> git_top(const fs::path& cwd) {
  for (fs::path current = cwd;; current = current.parent_path()) {
    std::error_code error;
    if (fs::exists(current / ".git", error)) return current;
    // The root is tested before stopping; its parent_path is itself, so without this check the
    // loop would not end.
    if (!current.has_relative_path()) return std::nullopt;
  }
}

}  // namespace

std::optional<FrontMatter> split_front_matter(std::string_view text) {
  // Text that is all white space gives npos, which the min clamps to an empty rest.
  const std::string_view rest = text.substr(std::min(text.size(), text.find_first_not_of(white_space)));
  std::size_t opening_end;
  // The opening line must be exactly "---", so "--- \n" is rejected.
  if (rest.starts_with("---\n")) {
    opening_end = 3;
  } else if (rest.starts_with("---\r\n")) {
    opening_end = 4;
  } else {
    return std::nullopt;
  }
  // Searching from the opening line's own line feed finds a closing "---"
  // right after it, which makes an empty front matter.
  const std::size_t closing = rest.find("\n---", opening_end);
  if (closing == std::string_view::npos) return std::nullopt;
  FrontMatter parts;
  // For "---\n---\n", closing equals opening_end (3) and the header is empty.
  parts.header = closing > opening_end ? rest.substr(opening_end + 1, closing - opening_end - 1) : std::string_view{};
  // The offset 4 skips "\n---"; then only one line break is dropped, so a blank line after the
  // block stays in the body.
  std::string_view body = rest.substr(closing + 4);
  if (body.starts_with("\r\n")) {
    body.remove_prefix(2);
  } else if (body.starts_with("\n")) {
    body.remove_prefix(1);
  }
  parts.body = body;
  return parts;
}

std::vector<fs::path> find_skill_dirs(const fs::path& cwd, const fs::path& home, const fs::path& agent_directory,
                                      const std::vector<std::string>& configured) {
  // The agent's own and the home-wide directories come first, so load_skills prefers their skills
  // over project ones.
  std::vector<fs::path> directories{agent_directory / "skills", home / ".agents" / "skills"};

  // "/a/b/" and "/a/b" are the same directory and have the same ancestors.
  fs::path base = cwd.lexically_normal();
  if (base.has_relative_path() && base.filename().empty()) base = base.parent_path();
  std::vector<fs::path> ancestors;
  const std::optional<fs::path> top = git_top(base);
  // When cwd is the work tree's top no ancestor is added; without a work tree every ancestor up to
  // the root is.
  if (!top || *top != base) {
    // base itself is not pushed, since cwd gets its own entries below; for /w/repo/sub with
    // /w/repo/.git only /w/repo is collected.
    for (fs::path current = base; current.has_relative_path();) {
      current = current.parent_path();
      ancestors.push_back(current);
      // Inside a work tree, skills above its top belong to another project.
      if (top && current == *top) break;
    }
  }
  // Reversed, so the outermost ancestor is searched first and the nearest last.
  for (auto ancestor = ancestors.rbegin(); ancestor != ancestors.rend(); ++ancestor) {
    directories.push_back(*ancestor / ".agents" / "skills");
  }

  directories.push_back(cwd / ".morvu" / "skills");
  directories.push_back(cwd / ".agents" / "skills");
  for (const std::string& entry : configured) {
    // Entries without a leading "~" are kept as written, so a relative one stays relative to the
    // process's working directory.
    if (!entry.starts_with("~")) {
      directories.emplace_back(entry);
      continue;
    }
    std::string_view rest = entry;
    while (rest.starts_with("~/")) rest.remove_prefix(2);
    directories.push_back(home / rest);
  }
  return directories;
}

std::optional<Skill> load_skill(const fs::path& path) {
  const auto text = read_text_file(path);
  if (!text) return std::nullopt;
  const auto front_matter = split_front_matter(*text);
  if (!front_matter) return std::nullopt;

  std::optional<std::string> name, description;
  const std::string_view header = front_matter->header;
  // With end clamped to header.size(), a last line without a line feed is still read, and start
  // then passes size(); an empty header gives one empty line.
  for (std::size_t start = 0; start <= header.size();) {
    const std::size_t end = std::min(header.find('\n', start), header.size());
    const std::string_view line = trim(header.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.starts_with('#')) continue;
    // Only the first colon splits, so "description: a: b" gives "a: b"; quotes are kept.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    // A later line with the same key wins.
    if (key == "name") name = std::string(value);
    if (key == "description") description = std::string(value);
  }
  // An empty name passes here and only draws a warning below; an empty description rejects the
  // file.
  if (!name || !description || description->empty()) return std::nullopt;

  const std::string shown = path_text(path);
  if (auto fault = naming_fault(*name)) print_err(concat("warning: ", shown, ": ", *fault, "\n"));
  if (path.filename() == "SKILL.md") {
    const std::string directory = path.parent_path().filename().string();
    // The directory name comes from the path as given, so a SKILL.md reached through a link named
    // "linked" is compared with "linked".
    if (is_valid_utf8(directory) && directory != *name) {
      print_err(concat("warning: ", shown, ": name '", *name, "' doesn't match directory '", directory, "'\n"));
    }
  }

  std::error_code error;
  // canonical resolves links, so the stored path names the target; on failure the path stays as
  // given.
  fs::path canonical = fs::canonical(path, error);
  return Skill{std::move(*name), std::move(*description), error ? path : std::move(canonical)};
}

std::vector<Skill> load_skills(const std::vector<fs::path>& directories) {
  std::vector<Skill> accepted;
  for (const fs::path& directory : directories) {
    std::vector<Skill> found;
    std::error_code error;
    // The error-code forms throw nothing; a listing that fails part way ends
    // with the entries read so far.
    for (fs::directory_iterator entry(directory, error), end; !error && entry != end; entry.increment(error)) {
      const fs::path candidate = directory / entry->path().filename();
      std::optional<Skill> skill;
      // A directory counts only through its SKILL.md; other .md files inside it are never scanned.
      if (is_directory_entry(candidate) && is_regular_file_entry(candidate / "SKILL.md")) {
        skill = load_skill(candidate / "SKILL.md");
      } else if (is_regular_file_entry(candidate) && has_md_extension(candidate.filename().string())) {
        skill = load_skill(candidate);
      }
      if (skill) found.push_back(std::move(*skill));
    }
    // Sorting is per directory, so the directory order still decides precedence; stable_sort keeps
    // equal names in listing order, and the later one is reported as a duplicate.
    std::stable_sort(found.begin(), found.end(), [](const Skill& a, const Skill& b) { return a.name < b.name; });
    for (Skill& skill : found) {
      const bool taken =
          std::any_of(accepted.begin(), accepted.end(), [&](const Skill& other) { return other.name == skill.name; });
      // The first skill of a name wins; any later one, even in the same directory, is dropped with
      // a warning.
      if (taken) {
        print_err(concat("warning: duplicate skill '", skill.name, "' in ", path_text(directory), ", skipping\n"));
        continue;
      }
      accepted.push_back(std::move(skill));
    }
  }
  return accepted;
}

std::string skill_list_text(const std::vector<Skill>& skills) {
  // Name, path and description are inserted unescaped; an empty list still yields both wrapper
  // tags.
  std::string text = "<available-skills>\n";
  for (const Skill& skill : skills) {
    text += concat("<skill name=\"", skill.name, "\" path=\"", path_text(skill.path), "\">\n", skill.description,
                   "\n</skill>\n");
  }
  text += "</available-skills>";
  return text;
}

std::string_view skill_body(std::string_view text) {
  const auto front_matter = split_front_matter(text);
  // An unclosed block counts as no front matter, so the text is returned whole.
  return front_matter ? front_matter->body : text;
}

std::expected<std::string, AgentError> invocation_text(const Skill& skill, std::string_view argument) {
  const auto text = read_text_file(skill.path);
  if (!text) return std::unexpected(text.error());
  // Another line feed follows the body, so a body ending in "\n" leaves a blank line before the
  // closing tag.
  std::string block = concat("<skill name=\"", skill.name, "\">\n", skill_body(*text), "\n</skill>");
  if (!argument.empty()) block += concat("\n\nUser: ", argument);
  return block;
}

}  // namespace morvu::skill
