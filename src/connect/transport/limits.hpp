// Limits that protect both endpoints from what a peer sends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korva::connect::remote {

// The longest inbound protocol message, in bytes: 16 MiB. A parsed message
// can take tens of times its size in memory, so a longer one is refused
// before it is parsed (during a handshake as a handshake failure, on an
// established session by closing it).
inline constexpr std::size_t kMaxInboundMessageBytes = std::size_t{16} * 1024 * 1024;

// "inbound message of {size} bytes exceeds the limit of 16777216 bytes"
std::string inbound_message_too_large(std::size_t size);

// "{what} of {size} bytes exceeds the limit of 16777216 bytes": an outbound
// message the peer would refuse (and close the session over), so it is not
// sent.
std::string outbound_message_too_large(std::string_view what, std::size_t size);

// The invoke time-out of either side when the host gives none.
inline constexpr std::uint64_t kDefaultInvokeTimeoutMs = 5000;

// A host's time-out in milliseconds as a timer duration. Timers count
// nanoseconds in 64 bits: a time-out beyond their range (some 292 years)
// waits as long as they can instead of wrapping into a negative budget.
std::chrono::milliseconds invoke_timeout_duration(std::uint64_t ms);

}  // namespace korva::connect::remote
