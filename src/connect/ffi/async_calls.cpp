/*
 * Answers the asynchronous-call contract without any real handle: poll signals ready at once,
 * complete reports a fault status, and cancel and free ignore their argument.
 */
#include "connect/ffi/async_calls.hpp"

namespace korva::ffi {

namespace {
constexpr std::int8_t kPollReady = 0;
}

void future_poll(std::uint64_t /*handle*/, KorvaConnectFutureContinuation continuation, std::uint64_t data) noexcept {
  // A null continuation is skipped, not called.
  if (continuation != nullptr) continuation(data, kPollReady);
}

void future_cancel(std::uint64_t /*handle*/) noexcept {}

void future_free(std::uint64_t /*handle*/) noexcept {}

void future_complete_status(std::uint64_t /*handle*/, CallStatus* status) noexcept {
  set_fault(status, "no asynchronous call of this library has this handle");
}

}  // namespace korva::ffi
