// The process runtime as the exported calls see it, and the blocking facade
// through which a synchronous export runs asynchronous work to completion on
// the host thread that made the call.
//
// - ffi_runtime: the one runtime, built by the first call that needs it
//   (concurrent first callers wait for that one build; a failed build is a
//   fault of that call, and the next call tries again).
// - ffi_block_on: the operation's output, or, for a fault anywhere in it
//   (building the runtime included, and blocking from a runtime worker),
//   map_block_on_panic of the fault: FfiError::Rejected "INTERNAL_ERROR"
//   with the fault's text and kind "panic".
// - close_facade: runs a close that must never report anything, and waits
//   for the transport's close; a fault is written to standard error as
//   "ffi: swallowed panic during close: {}".
#pragma once

#include <exception>
#include <functional>
#include <memory>

#include "common/result.hpp"
#include "connect/ffi/ffi_error.hpp"
#include "connect/transport/transport.hpp"
#include "connect/runtime/async.hpp"
#include "connect/runtime/block_on.hpp"
#include "connect/runtime/runtime.hpp"

namespace korva::ffi {

rt::Runtime& ffi_runtime();

FfiError map_block_on_panic(const std::exception_ptr& fault);

template <class T>
Result<T, FfiError> ffi_block_on(rt::Async<T> op) {
  try {
    ffi_runtime();
    if constexpr (std::is_void_v<T>) {
      rt::block_on(std::move(op));
      return {};
    } else {
      return rt::block_on(std::move(op));
    }
  } catch (...) {
    return unexpected(map_block_on_panic(std::current_exception()));
  }
}

// Blocks on a future whose first step calls `close_session` (which must not
// wait for anything), inside the runtime's context so that the background
// work it starts can run, and which then awaits `transport`'s close, if
// given (also when `close_session` faulted).
void close_facade(std::function<void()> close_session,
                  std::shared_ptr<connect::remote::Transport> transport = nullptr) noexcept;

}  // namespace korva::ffi
