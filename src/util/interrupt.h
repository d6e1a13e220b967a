#pragma once
// The process-wide interrupt flag: the only state the SIGINT handler touches.
// The agent loop clears it before each request and tool batch; the stream
// reader, tool threads and command runner poll it.

#include <string_view>

namespace morvu {

// Sets the flag; safe inside a signal handler.
void request_interrupt();
// Whether Ctrl-C has been pressed since the flag was last cleared.
bool interrupt_requested();
// Clears the flag and tells whether it was set.
bool clear_interrupt();
// A line break when an interrupt has come and nothing has yet been printed
// after it with this call, else nothing. Ctrl-C typed at a terminal in its
// normal mode is echoed there as "^C" wherever the cursor stood, so the first
// line printed after it starts on a line of its own. clear_interrupt starts
// over.
std::string_view line_break_after_interrupt();
// Installs on_interrupt_signal for SIGINT with an empty mask and no SA_RESTART,
// so blocking calls return EINTR and their callers look at the flag.
void install_interrupt_handler();

extern "C" void on_interrupt_signal(int);

}  // namespace morvu
