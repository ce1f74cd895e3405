/*
 * allocate hands out next_ and steps it until kMaxSequence has been handed out, and advance
 * accepts only the exact expected inbound number.
 */
#include "connect/core/sequence.hpp"

namespace korva::connect::core {

Result<std::uint64_t, CoreInvokeError> OutboundSequence::allocate() noexcept {
  if (next_ > kMaxSequence) return unexpected(CoreInvokeError::sequence_exhausted());
  return next_++;
}

Result<std::uint64_t, CoreInvokeError> InboundSequence::advance(std::int64_t sequence) noexcept {
  if (sequence < 0 || static_cast<std::uint64_t>(sequence) != expected_) {
    return unexpected(CoreInvokeError::inbound_sequence_mismatch(expected_, sequence));
  }
  expected_ = static_cast<std::uint64_t>(sequence) + 1;
  return expected_;
}

}  // namespace korva::connect::core
