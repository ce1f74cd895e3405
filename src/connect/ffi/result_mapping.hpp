// How the exported objects turn library values into boundary values:
//   map_korva_reject   a KorvaReject becomes FfiError::Rejected; of its
//                      details only "kind" and "wire_code" cross, and only
//                      when they are JSON strings
//   map_korva_result   a success becomes compact JSON text (object keys
//                      sorted, lists as "[a,b]"), a reject as above; a value
//                      that cannot be written gives "INTERNAL_ERROR"
//                      "response serialize failed: {}" with kind "transport"
//   parse_json_field   a JSON text argument becomes a value of its type
//                      before any request starts, or "INVALID_INPUT"
//                      "invalid {label} JSON: {reader error}"
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/result.hpp"
#include "connect/ffi/ffi_error.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "operations/result.hpp"
#include "schemas/engine/record.hpp"

namespace korva::ffi {

FfiError map_korva_reject(operations::KorvaReject reject);

template <class T>
std::string to_json_text(const T& v) {
  if constexpr (std::is_same_v<T, json::Value>) {
    return json::to_compact(v);
  } else {
    return schemas::to_compact(v);
  }
}

template <class T>
Result<std::string, FfiError> map_korva_result(operations::KorvaResult<T> result) {
  if (!result.ok()) return unexpected(map_korva_reject(std::move(result).error()));
  try {
    return to_json_text(*result);
  } catch (const std::exception& e) {
    return unexpected(FfiError::rejected("INTERNAL_ERROR", std::string("response serialize failed: ") + e.what(),
                                         "transport"));
  }
}

template <class T>
Result<T, FfiError> parse_json_field(std::string_view text, std::string_view label) {
  auto read = [&]() -> Result<T, json::Error> {
    if constexpr (std::is_same_v<T, json::Value>) {
      return json::parse(text);
    } else {
      return schemas::from_text<T>(text);
    }
  };
  auto r = read();
  if (!r.ok()) {
    return unexpected(FfiError::rejected(
        "INVALID_INPUT", "invalid " + std::string(label) + " JSON: " + r.error().display()));
  }
  return std::move(r).value();
}

}  // namespace korva::ffi
