// ConnectInvokeResponse: the answer to one invoke request, in either
// direction. Nothing on the wire names its shape: a `payload` makes it the
// payload response (Variant0), an `error` the error response (Variant1); both
// or neither match no shape. The receiver verifies it as a raw JSON value
// first, then reads it from that value.
//
// Unlike a request, the echoed `request_id` and `session_id` are plain text
// here; the only rule on `signature` is its length.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "json/value.hpp"
#include "schemas/common/error_envelope.hpp"
#include "schemas/engine/codec.hpp"

namespace korva::schemas {

using ConnectInvokeResponseVariant0ExtensionsKey = ExtensionsKey;
using ConnectInvokeResponseVariant1ExtensionsKey = ExtensionsKey;
using ConnectInvokeResponseVariant0Signature = SignatureString;
using ConnectInvokeResponseVariant1Signature = SignatureString;

// The payload response.
struct ConnectInvokeResponseVariant0 {
  Extensions extensions;
  json::Value payload;  // null is a value
  std::string request_id;
  std::int64_t sequence = 0;
  std::string session_id;
  ConnectInvokeResponseVariant0Signature signature;
  bool operator==(const ConnectInvokeResponseVariant0&) const = default;
};

template <>
struct RecordTraits<ConnectInvokeResponseVariant0> {
  static constexpr std::string_view name = "ConnectInvokeResponseVariant0";
  static constexpr auto fields = std::make_tuple(
      required<&ConnectInvokeResponseVariant0::extensions>("extensions"),
      required<&ConnectInvokeResponseVariant0::payload>("payload"),
      required<&ConnectInvokeResponseVariant0::request_id>("request_id"),
      required<&ConnectInvokeResponseVariant0::sequence>("sequence"),
      required<&ConnectInvokeResponseVariant0::session_id>("session_id"),
      required<&ConnectInvokeResponseVariant0::signature>("signature"));
};

// The error response.
struct ConnectInvokeResponseVariant1 {
  ErrorEnvelope error;
  Extensions extensions;
  std::string request_id;
  std::int64_t sequence = 0;
  std::string session_id;
  ConnectInvokeResponseVariant1Signature signature;
  bool operator==(const ConnectInvokeResponseVariant1&) const = default;
};

template <>
struct RecordTraits<ConnectInvokeResponseVariant1> {
  static constexpr std::string_view name = "ConnectInvokeResponseVariant1";
  static constexpr auto fields = std::make_tuple(
      required<&ConnectInvokeResponseVariant1::error>("error"),
      required<&ConnectInvokeResponseVariant1::extensions>("extensions"),
      required<&ConnectInvokeResponseVariant1::request_id>("request_id"),
      required<&ConnectInvokeResponseVariant1::sequence>("sequence"),
      required<&ConnectInvokeResponseVariant1::session_id>("session_id"),
      required<&ConnectInvokeResponseVariant1::signature>("signature"));
};

struct ConnectInvokeResponse {
  std::variant<ConnectInvokeResponseVariant0, ConnectInvokeResponseVariant1> value;
  bool operator==(const ConnectInvokeResponse&) const = default;
};

template <>
struct UnionTraits<ConnectInvokeResponse> {
  static constexpr std::string_view name = "ConnectInvokeResponse";
};

KORVA_SCHEMAS_EXTERN(ConnectInvokeResponse);

}  // namespace korva::schemas
