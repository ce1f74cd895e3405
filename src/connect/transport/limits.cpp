/*
 * Formats the size-limit messages and clamps host time-outs to what nanosecond timers can hold.
 */
#include "connect/transport/limits.hpp"

namespace korva::connect::remote {

std::string inbound_message_too_large(std::size_t size) {
  return "inbound message of " + std::to_string(size) + " bytes exceeds the limit of " +
         std::to_string(kMaxInboundMessageBytes) + " bytes";
}

std::string outbound_message_too_large(std::string_view what, std::size_t size) {
  return std::string(what) + " of " + std::to_string(size) + " bytes exceeds the limit of " +
         std::to_string(kMaxInboundMessageBytes) + " bytes";
}

std::chrono::milliseconds invoke_timeout_duration(std::uint64_t ms) {
  // max_ms is the nanosecond maximum in whole milliseconds, 9223372036854 ms; larger values clamp
  // to it, so converting the result to nanoseconds cannot overflow.
  constexpr std::uint64_t max_ms = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000);
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms < max_ms ? ms : max_ms));
}

}  // namespace korva::connect::remote
