// What the generated export thunks use: buffers, the value codec, handles,
// the guarded call, the callback-table installers and the
// asynchronous-call functions.
#pragma once

#include "connect/ffi/abi.hpp"               // IWYU pragma: export
#include "connect/ffi/async_calls.hpp"       // IWYU pragma: export
#include "connect/ffi/callback_table.hpp"    // IWYU pragma: export
#include "connect/ffi/guarded.hpp"           // IWYU pragma: export
#include "connect/ffi/handle.hpp"            // IWYU pragma: export
#include "connect/ffi/releases.hpp"          // IWYU pragma: export
#include "connect/ffi/value_codec.hpp"       // IWYU pragma: export

namespace korva::ffi {

// The frame of every export that can let go of something: `body` (the
// guarded call, which owns the handles and arguments it takes over) runs in
// the call's scope, and what it let go of is released before the export
// returns, from this frame, which is not noexcept.
template <class F>
auto exported_call(F&& body) -> decltype(body()) {
  ReleaseScope releases(ReleaseScope::ExportedCall);
  if constexpr (std::is_void_v<decltype(body())>) {
    body();
    releases.drain();
  } else {
    auto result = body();
    releases.drain();
    return result;
  }
}

}  // namespace korva::ffi
