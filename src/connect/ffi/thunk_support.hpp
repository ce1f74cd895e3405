// What the generated export thunks use: buffers, the value codec, handles,
// the guarded call, the callback-table installers and the
// asynchronous-call functions.
#pragma once

#include "connect/ffi/abi.hpp"               // IWYU pragma: export
#include "connect/ffi/async_calls.hpp"       // IWYU pragma: export
#include "connect/ffi/callback_table.hpp"    // IWYU pragma: export
#include "connect/ffi/guarded.hpp"           // IWYU pragma: export
#include "connect/ffi/handle.hpp"            // IWYU pragma: export
#include "connect/ffi/value_codec.hpp"       // IWYU pragma: export
