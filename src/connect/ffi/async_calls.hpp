// The asynchronous-call functions of the calling contract. No export of
// this library is asynchronous, so no call ever hands out an
// asynchronous-call handle, and these functions never dereference one: a
// poll reports the call ready at once (so that a host waiting on it moves
// on to complete), complete reports status 2, cancel and free do nothing.
#pragma once

#include <cstdint>
#include <type_traits>

#include "connect/ffi/abi.hpp"

namespace korva::ffi {

void future_poll(std::uint64_t handle, KorvaConnectFutureContinuation continuation, std::uint64_t data) noexcept;
void future_cancel(std::uint64_t handle) noexcept;
void future_free(std::uint64_t handle) noexcept;
void future_complete_status(std::uint64_t handle, CallStatus* status) noexcept;

template <class T>
T future_complete(std::uint64_t handle, CallStatus* status) noexcept {
  future_complete_status(handle, status);
  if constexpr (std::is_same_v<T, ByteBuffer>) {
    return empty_buffer();
  } else if constexpr (!std::is_void_v<T>) {
    return T{};
  }
}

}  // namespace korva::ffi
