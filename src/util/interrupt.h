#pragma once
// The process-wide interrupt flag: the only state the SIGINT handler touches.
// The agent loop clears it before each request and tool batch; the stream
// reader, tool threads and command runner poll it.

namespace morvu {

// Sets the flag; safe inside a signal handler.
void request_interrupt();
// Whether Ctrl-C has been pressed since the flag was last cleared.
bool interrupt_requested();
// Clears the flag and tells whether it was set.
bool clear_interrupt();
// Installs on_interrupt_signal for SIGINT with an empty mask and no SA_RESTART,
// so blocking calls return EINTR and their callers look at the flag.
void install_interrupt_handler();

extern "C" void on_interrupt_signal(int);

}  // namespace morvu
