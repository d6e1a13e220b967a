#pragma once
// Puts the user's terminal back when the program dies while the line editor
// holds it in raw mode. A terminal left in raw mode shows no echo and ignores
// Ctrl-C, so the shell the user returns to looks dead.

#include <termios.h>

#include <string_view>

namespace morvu::readline {

// Remembers the cooked mode to go back to and installs handlers for the signals
// whose default action ends the program (SIGTERM, SIGHUP, SIGQUIT, the crash
// signals, SIGUSR1, SIGALRM, SIGXCPU, the real-time signals and the rest). Each
// handler restores the mode if raw mode is on and kills the shell commands
// still running, then lets the signal take its default action. SIGINT is left
// alone: it only sets the interrupt flag.
// Called once by LineEditor::create; later calls replace the remembered mode.
void guard_terminal_mode(const termios& saved_mode);

// Tells the handlers whether standard input is in raw mode right now.
void set_raw_mode_active(bool active);

// Asks the terminal to mark pasted text, and stops asking.
inline constexpr std::string_view bracketed_paste_on = "\x1b[?2004h";
inline constexpr std::string_view bracketed_paste_off = "\x1b[?2004l";
// Tells the handlers whether the terminal marks pastes right now, so that a
// dying program turns the marks off: a shell would see them around every paste.
void set_bracketed_paste_active(bool active);

// Restores the remembered mode on standard input if raw mode is on, and
// turns bracketed paste off if it is on; async-signal-safe. For exit paths
// that bypass the editor.
void restore_terminal_if_raw();

}  // namespace morvu::readline
