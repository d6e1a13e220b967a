#pragma once
// The waiting line on standard error between sending a request and the first
// content of its answer.

#include <cstdint>
#include <memory>
#include <string>

namespace morvu::display {

// A running indicator: a thread that writes "* pretending to thinking..." and
// updates the count of seconds once a second. Stopping it (explicitly, or by
// destroying it while it runs) wakes the thread at once, joins it and replaces
// the line with the total waiting time. A default-constructed or moved-from
// indicator is not running and stopping it does nothing.
class ThinkingIndicator {
 public:
  ThinkingIndicator();
  ThinkingIndicator(ThinkingIndicator&&) noexcept;
  ThinkingIndicator& operator=(ThinkingIndicator&& other) noexcept;
  ~ThinkingIndicator();

  // Starts the thread; its first line appears at once.
  static ThinkingIndicator start();

  bool is_running() const { return state_ != nullptr; }
  // Ends the thread and prints "* Thinking... {elapsed}" and an empty line.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

ThinkingIndicator start_indicator();
// Consumes the indicator: ends it and prints the summary line.
void stop_indicator(ThinkingIndicator indicator);

// Whole seconds as "{s}s", "{m}m {s}s" or "{h}h {m}m {s}s".
std::string format_elapsed(std::uint64_t seconds);

}  // namespace morvu::display
