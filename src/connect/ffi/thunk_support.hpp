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

namespace detail {

// The object a result stands for, when the result is a handle (ty::Object):
// its C type alone (uint64_t) does not tell it from a number.
template <class D>
struct HandleResult {
  static constexpr bool kIsHandle = false;
};
template <class O>
struct HandleResult<ty::Object<O>> {
  static constexpr bool kIsHandle = true;
  using Object = O;
};

}  // namespace detail

// The frame of every export that can let go of something: `body` (the
// guarded call, which owns the handles and arguments it takes over) runs in
// the call's scope, and what it let go of is released before the export
// returns, from this frame, which is not noexcept: an unwind that ends the
// thread inside a host's free passes through. Any other fault while the
// releases and closings are made (no memory for a step) reaches the host as
// status 2 with its text, if the call had not failed already. The host reads
// no result of a failed call, so what the result owns is let go of: a buffer
// is released, and the reference a handle stands for is dropped (`D`, the
// result's descriptor, says which). An object dropped so lets go of its own
// things in this scope (a connection closes and releases its host objects),
// and those are made too before the export returns.
template <class D, class F>
auto exported_call(CallStatus* status, F&& body) -> decltype(body()) {
  using R = decltype(body());
  static_assert(std::is_same_v<R, typename D::C>, "the body returns the C type of the result's descriptor");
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
      } else if constexpr (detail::HandleResult<D>::kIsHandle) {
        if (result != 0) {
          (void)Ref<typename detail::HandleResult<D>::Object>::adopt(result);  // dropped here, in the scope
          drain_into_status(releases, status);
        }
        return 0;
      }
    }
    return result;
  }
}

}  // namespace korva::ffi
