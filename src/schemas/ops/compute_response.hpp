// ComputeResponse: the answer to "port.computable.compute", either the
// entry's computable and state (Variant0) or an error envelope (Variant1).
// Untagged on the wire: the keys tell the forms apart, and since neither form
// accepts the other's keys an object matches at most one of them.
#pragma once

#include <string>
#include <variant>

#include "json/value.hpp"
#include "schemas/common/error_envelope.hpp"
#include "schemas/engine/codec.hpp"

namespace korva::schemas {

using ComputeResponseVariant0ExtensionsKey = ExtensionsKey;
using ComputeResponseVariant1ExtensionsKey = ExtensionsKey;

struct ComputeResponseVariant0 {
  json::Object computable;
  std::string entry_id;
  Extensions extensions;
  std::string session_id;
  json::Object state;  // written only when not empty
  bool operator==(const ComputeResponseVariant0&) const = default;
};

struct ComputeResponseVariant1 {
  ErrorEnvelope error;
  Extensions extensions;
  bool operator==(const ComputeResponseVariant1&) const = default;
};

struct ComputeResponse {
  std::variant<ComputeResponseVariant0, ComputeResponseVariant1> value;
  bool operator==(const ComputeResponse&) const = default;
};

template <>
struct RecordTraits<ComputeResponseVariant0> {
  static constexpr std::string_view name = "ComputeResponseVariant0";
  static constexpr auto fields = std::make_tuple(
      required<&ComputeResponseVariant0::computable>("computable"),
      required<&ComputeResponseVariant0::entry_id>("entry_id"),
      optional_empty<&ComputeResponseVariant0::extensions>("extensions"),
      required<&ComputeResponseVariant0::session_id>("session_id"),
      optional_empty<&ComputeResponseVariant0::state>("state"));
};

template <>
struct RecordTraits<ComputeResponseVariant1> {
  static constexpr std::string_view name = "ComputeResponseVariant1";
  static constexpr auto fields = std::make_tuple(
      required<&ComputeResponseVariant1::error>("error"),
      optional_empty<&ComputeResponseVariant1::extensions>("extensions"));
};

template <>
struct UnionTraits<ComputeResponse> {
  static constexpr std::string_view name = "ComputeResponse";
};

KORVA_SCHEMAS_EXTERN(ComputeResponse);

}  // namespace korva::schemas
