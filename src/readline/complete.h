#pragma once
// The two keys of the line editor that reach outside the edit buffer: Tab
// completes a file name after "@", Ctrl-G hands the text to the user's editor.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "readline/key_machine.h"
#include "readline/terminal_mode.h"
#include "util/error.h"

namespace morvu::readline {

// What a Tab did.
struct Completion {
  bool changed = false;                 // the text and cursor were replaced
  std::vector<std::string> candidates;  // to be listed: set only when several matched
};

// Completes the path between the last "@" before the cursor and the cursor,
// against the directories below `working_dir`. One candidate replaces the
// partial name; several extend it to their longest common prefix (in whole
// characters) and are returned for listing. Entries starting with "." are
// offered only when the partial name starts with one. Never fails: whatever
// cannot be read offers nothing.
Completion complete_path(EditBuffer& edit, const std::filesystem::path& working_dir);

// The lines that list the candidates under the prompt line (raw mode: "\r\n").
std::string candidate_listing(const std::vector<std::string>& candidates);

// Lets the user edit the text in their own editor (VISUAL, else EDITOR, else
// "vi") through a private temporary file, with the terminal in its saved mode
// meanwhile. What the editor saved, less trailing line breaks, becomes the
// text with the cursor at its end; when the editor cannot start or fails, the
// text stays as it was. Fails with Io when the file cannot be created, written
// or read back, or the terminal mode cannot be switched.
std::expected<void, AgentError> edit_externally(EditBuffer& edit, const TerminalMode& mode);

}  // namespace morvu::readline
