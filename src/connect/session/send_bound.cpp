/*
 * Derives how long a request's send may run from its invoke time-out, and gives the close reason
 * used once that bound passes.
 */
#include "connect/session/send_bound.hpp"

#include <limits>

namespace korva::connect::remote {

std::chrono::nanoseconds request_send_bound(std::chrono::nanoseconds invoke_timeout) noexcept {
  const std::chrono::nanoseconds floor = kSendBoundFloor;
  // The floor of 2 s over 4 is 500 ms, so any time-out up to 500 ms gives 2 s; a time-out of 1 s
  // gives 4 s.
  if (invoke_timeout <= floor / kSendBoundTimeouts) return floor;
  // Checked before multiplying, because a larger time-out would overflow the nanosecond count.
  if (invoke_timeout >= std::chrono::nanoseconds::max() / kSendBoundTimeouts) return std::chrono::nanoseconds::max();
  return invoke_timeout * kSendBoundTimeouts;
}

std::string send_timed_out_reason(std::chrono::nanoseconds bound) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(bound).count();
  return "transport loss: invoke send timed out after " + std::to_string(ms) + "ms";
}

}  // namespace korva::connect::remote
