// What the generated export thunks use: buffers, the value codec, handles,
// the guarded call, the callback-table installers and the
// asynchronous-call functions.
#pragma once

#include <cxxabi.h>

#include <string>
#include <type_traits>

#include "connect/ffi/abi.hpp"               // IWYU pragma: export
#include "connect/ffi/async_calls.hpp"       // IWYU pragma: export
#include "connect/ffi/callback_table.hpp"    // IWYU pragma: export
#include "connect/ffi/guarded.hpp"           // IWYU pragma: export
#include "connect/ffi/handle.hpp"            // IWYU pragma: export
#include "connect/ffi/panic.hpp"
#include "connect/ffi/releases.hpp"          // IWYU pragma: export
#include "connect/ffi/value_codec.hpp"       // IWYU pragma: export

namespace korva::ffi {

// drain() for an exported call: true when every step was made. A fault of a
// step (but an unwind that ends the thread, which passes) is written into
// `status` as status 2 with its text, unless the call failed already, and
// the steps after it are still made.
inline bool drain_into_status(ReleaseScope& scope, CallStatus* status) {
  bool whole = true;
  for (;;) {
    try {
      scope.drain();
      return whole;
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      whole = false;
      if (status != nullptr && status->code == kStatusOk) {
        std::string text;
        try {
          text = panic_payload_message(std::current_exception());
        } catch (...) {
          // No memory for the text: status 2 without one.
        }
        set_fault(status, text);
      }
    }
  }
}

// The frame of every export that can let go of something: `body` (the
// guarded call, which owns the handles and arguments it takes over) runs in
// the call's scope, and what it let go of is released before the export
// returns, from this frame, which is not noexcept: an unwind that ends the
// thread inside a host's free passes through. Any other fault while the
// releases and closings are made (no memory for a step) reaches the host as
// status 2 with its text, if the call had not failed already; a buffer the
// call would have returned is then released (the host reads no result of a
// failed call).
template <class F>
auto exported_call(CallStatus* status, F&& body) -> decltype(body()) {
  using R = decltype(body());
  ReleaseScope releases(ReleaseScope::ExportedCall);
  if constexpr (std::is_void_v<R>) {
    body();
    drain_into_status(releases, status);
  } else {
    R result = body();
    if (!drain_into_status(releases, status)) {
      if constexpr (std::is_same_v<R, ByteBuffer>) {
        buffer_release(result);
        return empty_buffer();
      }
    }
    return result;
  }
}

}  // namespace korva::ffi
