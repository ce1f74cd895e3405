// Every type that the exported interface's implementations take or return:
// included by the generated prototypes (connect/ffi/exports.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "connect/ffi/ffi_error.hpp"
#include "connect/ffi/handle.hpp"
#include "connect/ffi/loopback_objects.hpp"
#include "connect/ffi/ports_handler_bridge.hpp"
#include "connect/ffi/primitives.hpp"
#include "connect/ffi/remote_adapter_ffi.hpp"
#include "connect/ffi/responder_ffi.hpp"
#include "connect/ffi/router_ffi.hpp"
#include "connect/ffi/tool_handler_bridge.hpp"
#include "connect/ffi/transport_bridge.hpp"
#include "connect/ffi/value_codec.hpp"
