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

// Reads `text` as T under `label`, then blocks on `start(value)`.
template <class T, class Start>
Result<std::string, FfiError> blocking_request_with_json(std::string_view text, std::string_view label, Start start) {
  auto value = parse_json_field<T>(text, label);
  if (!value.ok()) return unexpected(std::move(value).error());
  return blocking_request(start(std::move(value).value()));
}

// blocking_request(start()) on `connection`'s endpoint, unless the
// connection was made in the parent process: then closed_in_child_error,
// and `start` is not called.
template <class Start>
Result<std::string, FfiError> connection_request(const HostConnection& connection, Start start) {
  if (connection.inherited()) return unexpected(closed_in_child_error());
  return blocking_request(start());
}

// blocking_request_with_json for a method of `connection`.
template <class T, class Start>
Result<std::string, FfiError> connection_request_with_json(const HostConnection& connection, std::string_view text,
                                                           std::string_view label, Start start) {
  auto value = parse_json_field<T>(text, label);
  if (!value.ok()) return unexpected(std::move(value).error());
  return connection_request(connection, [&] { return start(std::move(value).value()); });
}

}  // namespace korva::ffi
