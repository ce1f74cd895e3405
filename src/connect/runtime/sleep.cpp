/*
 * Sleeps by awaiting a one-shot channel that a timer fills at the deadline.
 */
#include "connect/runtime/sleep.hpp"

#include "connect/runtime/oneshot.hpp"

namespace korva::rt {

Async<void> sleep_until(Clock::time_point deadline) {
  auto ch = oneshot<detail::Unit>();
  // The timer lives in this frame, so unwinding the wait cancels it.
  detail::Timer timer(deadline, [tx = std::move(ch.first)]() mutable { (void)tx.send(detail::Unit{}); });
  (void)co_await ch.second.recv();
}

Async<void> sleep_for(std::chrono::nanoseconds duration) { co_await sleep_until(detail::deadline_after(duration)); }

}  // namespace korva::rt
