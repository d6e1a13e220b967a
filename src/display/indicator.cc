/*
 * Shows a waiting line with a live count of seconds from a background thread, and replaces it with
 * the total when stopped. start allocates a State on the heap and gives the thread a raw pointer
 * to it; a move of ThinkingIndicator only moves the unique_ptr, so the State stays put and is
 * freed only after stop has joined the thread. The thread and stop share the stop flag under the
 * mutex, and the condition variable lets stop end a wait at once instead of at the next tick.
 */
#include "display/indicator.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "util/concat.h"
#include "util/output.h"

namespace morvu::display {

using Clock = std::chrono::steady_clock;

struct ThinkingIndicator::State {
  Clock::time_point start = Clock::now();
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;  // guarded by mutex
  std::thread thread;
};

namespace {

std::uint64_t whole_seconds_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
}

}  // namespace

// Hours are not wrapped into days: 90061 gives h 25, m 1, s 1, so "25h 1m 1s"; 3725 gives "1h 2m
// 5s".
std::string format_elapsed(std::uint64_t seconds) {
  const std::uint64_t h = seconds / 3600;
  const std::uint64_t m = seconds % 3600 / 60;
  const std::uint64_t s = seconds % 60;
  if (seconds >= 3600) return concat(h, "h ", m, "m ", s, "s");
  if (seconds >= 60) return concat(m, "m ", s, "s");
  return concat(s, "s");
}

ThinkingIndicator ThinkingIndicator::start() {
  ThinkingIndicator indicator;
  indicator.state_ = std::make_unique<State>();
  State* state = indicator.state_.get();
  const auto run = [state] {
    print_err("\n* pretending to thinking...");
    std::unique_lock lock(state->mutex);
    // Updates fall on whole seconds after the start, so the count never drifts.
    for (std::uint64_t tick = 1;; ++tick) {
      // True once stop is set, woken or not; false means the tick's deadline passed, e.g. start
      // plus one second for tick 1.
      if (state->wake.wait_until(lock, state->start + std::chrono::seconds(tick), [state] { return state->stop; })) {
        return;
      }
      // Unlocked while writing so stop can set the flag meanwhile; the predicate sees it before
      // the next wait, so no wake-up is lost.
      lock.unlock();
      print_err(concat("\r\x1b[K* pretending to thinking... ", format_elapsed(whole_seconds_since(state->start))));
      lock.lock();
    }
  };
  try {
    state->thread = std::thread(run);
  } catch (const std::system_error&) {
    // No thread to be had: the line stands without its count, and stopping
    // still replaces it with the time waited.
    print_err("\n* pretending to thinking...");
  }
  return indicator;
}

void ThinkingIndicator::stop() {
  if (!state_) return;
  // Measured before waking and joining, so the join's time is not counted.
  const std::uint64_t elapsed = whole_seconds_since(state_->start);
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  state_->wake.notify_one();
  // Not joinable when starting the thread failed.
  if (state_->thread.joinable()) state_->thread.join();
  // Cleared before printing, so a second stop, or the destructor after stop, returns at once.
  state_.reset();
  print_err(concat("\r\x1b[K* Thinking... ", format_elapsed(elapsed), "\n\n"));
}

ThinkingIndicator& ThinkingIndicator::operator=(ThinkingIndicator&& other) noexcept {
  if (this != &other) {
    // Stops this indicator first: replacing its state while the thread runs would destroy a
    // joinable std::thread, which calls std::terminate.
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

ThinkingIndicator::ThinkingIndicator() = default;
ThinkingIndicator::ThinkingIndicator(ThinkingIndicator&&) noexcept = default;
ThinkingIndicator::~ThinkingIndicator() { stop(); }

ThinkingIndicator start_indicator() { return ThinkingIndicator::start(); }

void stop_indicator(ThinkingIndicator indicator) { indicator.stop(); }

}  // namespace morvu::display
