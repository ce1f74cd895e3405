/*
 * Turns a host's declared rejection back into a library reject. The code is matched against the
 * known reject codes, and the optional kind and wire_code become the reject's details.
 */
#include "connect/ffi/host_calls.hpp"

namespace korva::ffi {

std::optional<json::Object> rehang_details(std::optional<std::string> kind, std::optional<std::string> wire_code) {
  if (!kind && !wire_code) return std::nullopt;
  json::Object details;
  if (kind) details.insert_or_assign("kind", json::Value(std::move(*kind)));
  if (wire_code) details.insert_or_assign("wire_code", json::Value(std::move(*wire_code)));
  return details;
}

operations::KorvaReject host_rejection(FfiError::Rejected rejected) {
  // An unrecognised code falls back to InternalError; for example, a host code "NOPE" yields
  // INTERNAL_ERROR.
  const auto code = operations::KorvaRejectCode::try_from_str(rejected.code)
                        .value_or(operations::KorvaRejectCode::InternalError);
  return operations::KorvaReject{code, std::move(rejected.message),
                                 rehang_details(std::move(rejected.kind), std::move(rejected.wire_code))};
}

}  // namespace korva::ffi
