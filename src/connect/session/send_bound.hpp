// How long either side lets the send of one of its requests go on.
//
// A call ends at its own time-out whatever its send does: a slow send (a full
// socket buffer, a host that pauses) costs that call alone. The send itself
// goes on under the send lock, so that sequences still reach the wire in
// order, and a send that ends late leaves the session open. Only a send that
// has not ended after the bound, well beyond any call's time-out, is cut
// short: the peer may or may not have its sequence, and refuses every later
// one after a gap, so the session is closed.
#pragma once

#include <chrono>
#include <string>

namespace korva::connect::remote {

// The bound is this many invoke time-outs, and never less than the floor
// (a time-out of zero or a few milliseconds must not cut ordinary sends).
inline constexpr int kSendBoundTimeouts = 4;
inline constexpr std::chrono::seconds kSendBoundFloor{2};

// kSendBoundTimeouts times the invoke time-out, at least kSendBoundFloor,
// saturated at the timers' range.
std::chrono::nanoseconds request_send_bound(std::chrono::nanoseconds invoke_timeout) noexcept;

// The reason the session closes with when a send reaches the bound:
// "transport loss: invoke send timed out after {bound in whole ms}ms".
std::string send_timed_out_reason(std::chrono::nanoseconds bound);

}  // namespace korva::connect::remote
