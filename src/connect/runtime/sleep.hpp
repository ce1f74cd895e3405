// Timers: sleeping in a task, and the one-shot timer the runtime's own
// primitives use.
//
//   co_await rt::sleep_for(std::chrono::milliseconds(5000));   // a watchdog
//
// A sleep is a suspension point like any other: aborting the task ends it
// (and cancels its timer). Deadlines use the monotonic clock.
#pragma once

#include <chrono>
#include <utility>

#include "connect/runtime/async.hpp"
#include "connect/runtime/runtime.hpp"
#include "connect/runtime/unique_function.hpp"

namespace korva::rt {

Async<void> sleep_until(Clock::time_point deadline);
Async<void> sleep_for(std::chrono::nanoseconds duration);

namespace detail {

// now + `duration`, saturating at the clock's end (a negative duration is 0).
inline Clock::time_point deadline_after(std::chrono::nanoseconds duration) noexcept {
  const Clock::time_point now = Clock::now();
  if (duration <= std::chrono::nanoseconds::zero()) return now;
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now);
  if (duration >= room) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(duration);
}

// Runs an action on a worker at a deadline unless cancelled first;
// destroying the timer cancels it.
class Timer {
 public:
  Timer() noexcept = default;
  Timer(Clock::time_point at, UniqueFunction<void()> action) : key_(add_timer(at, std::move(action))), armed_(true) {}
  Timer(Timer&& o) noexcept : key_(o.key_), armed_(std::exchange(o.armed_, false)) {}
  Timer& operator=(Timer&& o) noexcept {
    if (this != &o) {
      cancel();
      key_ = o.key_;
      armed_ = std::exchange(o.armed_, false);
    }
    return *this;
  }
  ~Timer() { cancel(); }

  // True when the action had not started (it now never will).
  bool cancel() noexcept { return std::exchange(armed_, false) && cancel_timer(key_); }

 private:
  TimerKey key_;
  bool armed_ = false;
};

}  // namespace detail

// A deadline's action without a task of its own (a watchdog that costs a
// timer entry, no frame and no wake-up to start or to cancel).
using Timer = detail::Timer;

}  // namespace korva::rt
