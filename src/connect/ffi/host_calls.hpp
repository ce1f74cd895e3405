// What the tool-handler and ports-handler bridges share: one call of a host
// method that answers JSON text or an FfiError, and the mapping of a host's
// declared error back onto a reject.
//
// A host method call (on a pool thread): the argument buffers are built by
// the caller (before the call into the host is counted, see
// callback_table.hpp); a connection that began to close gets no call (the
// buffers are released, and the call is the fault throw_connection_closed);
// the return slot and the status are preset empty; status 0 gives the return buffer's text (UTF-8, taken as it
// is), status 1 the FfiError read from the error buffer; an unreadable error
// buffer, any other status or a missing slot are faults (exceptions) that
// the bridge turns into its "task failed" reject. Every buffer the host hands
// back is released here.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "connect/ffi/abi.hpp"
#include "connect/ffi/callback_table.hpp"
#include "connect/ffi/facade.hpp"
#include "connect/ffi/ffi_error.hpp"
#include "connect/runtime/blocking_pool.hpp"
#include "json/value.hpp"
#include "operations/result.hpp"

namespace korva::ffi {

// `group`: the connection's host objects, of which the called one is a
// member (null for none).
template <class Slot, class... Args>
Result<std::string, FfiError> call_host_text_method(std::string_view interface_name, std::string_view method,
                                                    HostGroup* group, Slot* slot, std::uint64_t handle,
                                                    Args... args) {
  if (slot == nullptr) {
    // The argument buffers were made for the host; nobody else frees them.
    (buffer_release(args), ...);
    host_slot(method, slot);  // throws
  }
  CallStatus status{kStatusOk, empty_buffer()};
  ByteBuffer ret = empty_buffer();
  {
    HostCall call(group);
    if (!call) {
      (buffer_release(args), ...);
      throw_connection_closed(interface_name);
    }
    slot(handle, args..., &ret, &status);  // the host owns the argument buffers now
  }
  OwnedBuffer owned(ret);
  if (auto err = settle_host_status<FfiError>(method, status)) return unexpected(std::move(*err));
  return std::string(host_buffer_view(method, "buffer", owned));
}

// The details of a reject rebuilt from a host's FfiError::Rejected: "kind"
// then "wire_code", each only when present (an empty text counts); none when
// both are absent.
std::optional<json::Object> rehang_details(std::optional<std::string> kind, std::optional<std::string> wire_code);

// A host's FfiError::Rejected as a reject: its code when it is one of the 23
// reject codes exactly, else "INTERNAL_ERROR" (the host's code text is then
// dropped); its message unchanged; details from rehang_details.
operations::KorvaReject host_rejection(FfiError::Rejected rejected);

// The pool the bridges run host calls on: `pool` when a test gives one, else
// the process runtime's.
inline rt::BlockingPool& bridge_pool(rt::BlockingPool* pool) {
  return pool != nullptr ? *pool : ffi_runtime().blocking_pool();
}

}  // namespace korva::ffi
