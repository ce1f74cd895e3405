// ErrorEnvelope: the wire form of an error (the error branch of invoke
// responses and of the operation responses). One type for every place that
// carries the shape.
#pragma once

#include <map>
#include <string>

#include "json/value.hpp"
#include "schemas/common/constrained.hpp"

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

}  // namespace korva::schemas
