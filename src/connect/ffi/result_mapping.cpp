/*
 * Converts a KorvaReject into an FfiError, carrying over only string-valued detail fields.
 */
#include "connect/ffi/result_mapping.hpp"

#include <optional>

namespace korva::ffi {

namespace {
// Returns nothing when details are absent, the key is missing or the value is not a string.
std::optional<std::string> string_detail(const std::optional<json::Object>& details, std::string_view key) {
  if (!details) return std::nullopt;
  const json::Value* v = details->find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}
}  // namespace

FfiError map_korva_reject(operations::KorvaReject reject) {
  // A numeric "kind" detail, for example, crosses as absent.
  auto kind = string_detail(reject.details, "kind");
  auto wire_code = string_detail(reject.details, "wire_code");
  return FfiError::rejected(std::string(reject.code.as_str()), std::move(reject.message), std::move(kind),
                            std::move(wire_code));
}

}  // namespace korva::ffi
