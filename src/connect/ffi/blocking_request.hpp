// The pattern of every exported method that talks to a peer: read the JSON
// argument first (a text that cannot be read is refused before anything is
// sent), block the calling host thread on the runtime while the operation
// runs, and map its outcome to compact JSON text or FfiError. A method of a
// connection made in the parent process (in a forked child) is refused at
// once instead, after its argument is read, as a closed connection would
// refuse it: the connection's endpoint is never reached.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "connect/ffi/facade.hpp"
#include "connect/ffi/host_connection.hpp"
#include "connect/ffi/ffi_error.hpp"
#include "connect/ffi/result_mapping.hpp"
#include "connect/runtime/async.hpp"
#include "operations/result.hpp"

namespace korva::ffi {

// Blocks on `op`; a fault becomes "INTERNAL_ERROR" with kind "panic".
template <class T>
Result<std::string, FfiError> blocking_request(rt::Async<operations::KorvaResult<T>> op) {
  auto r = ffi_block_on(std::move(op));
  if (!r.ok()) return unexpected(std::move(r).error());
  return map_korva_result(std::move(r).value());
}

// blocking_request(start()), unless the object the call is made on was made
// in the parent process (`made_in_parent`: a connection, or a router): then
// closed_in_child_error, and `start` is not called.
template <class Start>
Result<std::string, FfiError> request_unless_inherited(bool made_in_parent, Start start) {
  if (made_in_parent) return unexpected(closed_in_child_error());
  return blocking_request(start());
}

// The same for a call with a JSON argument, which is read first.
template <class T, class Start>
Result<std::string, FfiError> request_unless_inherited_with_json(bool made_in_parent, std::string_view text,
                                                                 std::string_view label, Start start) {
  auto value = parse_json_field<T>(text, label);
  if (!value.ok()) return unexpected(std::move(value).error());
  return request_unless_inherited(made_in_parent, [&] { return start(std::move(value).value()); });
}

}  // namespace korva::ffi
