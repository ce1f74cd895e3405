// Sequence rules of one session direction. Sequences are signed into
// canonical JSON as numbers, so none is ever above 2^53-1, the largest
// integer a double carries exactly; they never wrap. Neither type locks: the
// owner runs each allocate / advance as one step under its own lock.
#pragma once

#include <cstdint>

#include "common/result.hpp"
#include "connect/core/error.hpp"

namespace korva::connect::core {

inline constexpr std::uint64_t kMaxSequence = 9007199254740991ULL;  // 2^53 - 1

// Numbers the requests one side sends: 0, 1, 2, ... up to kMaxSequence, then
// SequenceExhausted on every call; exhaustion is final.
class OutboundSequence {
 public:
  explicit OutboundSequence(std::uint64_t next = 0) noexcept : next_(next) {}
  Result<std::uint64_t, CoreInvokeError> allocate() noexcept;
  std::uint64_t next() const noexcept { return next_; }

 private:
  std::uint64_t next_;
};

// Accepts received requests strictly in order: a sequence is accepted only
// when it equals the expectation, which then moves past it. A replay, a gap
// or a negative sequence fails and leaves the expectation unchanged.
class InboundSequence {
 public:
  explicit InboundSequence(std::uint64_t expected = 0) noexcept : expected_(expected) {}
  // Returns the new expectation.
  Result<std::uint64_t, CoreInvokeError> advance(std::int64_t sequence) noexcept;
  std::uint64_t expected() const noexcept { return expected_; }

 private:
  std::uint64_t expected_;
};

}  // namespace korva::connect::core
