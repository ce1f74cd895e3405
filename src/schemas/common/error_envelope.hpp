// ErrorEnvelope: the wire form of an error (the error branch of invoke
// responses and of the operation responses). One type for every place that
// carries the shape.
#pragma once

#include <map>
#include <string>

#include "json/value.hpp"
#include "schemas/common/constrained.hpp"
#include "schemas/engine/codec.hpp"

namespace korva::schemas {

// An `extensions` map: keys pass the key pattern, values are JSON objects.
// Sorted, so output is deterministic.
using ExtensionsKey = KeyString;
using Extensions = std::map<ExtensionsKey, json::Object, ConstrainedLess>;

using ErrorEnvelopeExtensionsKey = ExtensionsKey;

struct ErrorEnvelope {
  std::string code;
  json::Object details;  // written only when not empty
  Extensions extensions;
  std::string message;
  bool operator==(const ErrorEnvelope&) const = default;
};

template <>
struct RecordTraits<ErrorEnvelope> {
  static constexpr std::string_view name = "ErrorEnvelope";
  static constexpr auto fields = std::make_tuple(
      required<&ErrorEnvelope::code>("code"),
      optional_empty<&ErrorEnvelope::details>("details"),
      required<&ErrorEnvelope::extensions>("extensions"),
      required<&ErrorEnvelope::message>("message"));
};

// The canonical (RFC 8785) form of an envelope, as signed inside an error
// response: the same members under the same omission rules.
std::string error_envelope_canonical(const ErrorEnvelope& e);

KORVA_SCHEMAS_EXTERN(ErrorEnvelope);

}  // namespace korva::schemas
