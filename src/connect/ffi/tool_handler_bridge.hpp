// Host tool handlers: the ffi::ToolHandler callback interface (slot 2:
// handle, from the arguments as JSON text to the result as JSON text or an
// FfiError), ToolHandlerProxy for one host handler, and into_remote_handler,
// which makes it a ToolHandler that the adapter and the responder call.
//
// Every handle call runs on a blocking-pool thread, without a time limit,
// and what the host answers becomes a KorvaResult:
//   the result text, read as one JSON value      success with that value
//   text that is not JSON                         "INTERNAL_ERROR" "foreign tool handler returned malformed JSON: {}"
//   FfiError::Dial {kind, message}                "INTERNAL_ERROR" "foreign tool handler threw Dial({}): {}"
//   FfiError::Rejected                            host_rejection (host_calls.hpp)
//   a fault (no table, status 2 or beyond, an unreadable error buffer)
//                                                 "INTERNAL_ERROR" "foreign tool handler task failed: {}"
// None of these rejects has details but the host's own rejection.
//
// The handler holds the proxy; each call in progress holds it too, so the
// host's free slot is called once, after the last handle call has returned.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "connect/ffi/callback_table.hpp"
#include "connect/ffi/ffi_error.hpp"
#include "connect/session/tool_handler.hpp"
#include "connect/runtime/blocking_pool.hpp"

namespace korva::ffi {

using ToolHandlerVTable = KorvaConnectToolHandlerVTable;

class ToolHandlerProxy final : public CallbackProxy<ToolHandlerVTable> {
 public:
  using CallbackProxy::CallbackProxy;

  // Calls the host (on the calling thread). Faults are exceptions.
  Result<std::string, FfiError> handle(std::string_view arguments_json) const;
};

// Calls nothing on the host. `pool`: where the host calls run; the process
// runtime's pool by default.
connect::remote::ToolHandler into_remote_handler(std::shared_ptr<ToolHandlerProxy> proxy,
                                                 rt::BlockingPool* pool = nullptr);

}  // namespace korva::ffi
