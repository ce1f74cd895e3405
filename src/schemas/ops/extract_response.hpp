// ExtractResponse: the answer to "extract", either the candidate knowledge
// entries of one run with a record of that run (Variant0) or an error
// envelope (Variant1). Untagged on the wire; neither form accepts the other's
// keys, so an object matches at most one of them.
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "json/value.hpp"
#include "schemas/common/constrained.hpp"
#include "schemas/common/error_envelope.hpp"
#include "schemas/data/knowledge_entry.hpp"
#include "schemas/engine/codec.hpp"

namespace korva::schemas {

using ExtractResponseVariant0RunMethod = NonEmptyString;
using ExtractResponseVariant0RunRunId = NonEmptyString;
using ExtractResponseVariant0ExtensionsKey = ExtensionsKey;
using ExtractResponseVariant1ExtensionsKey = ExtensionsKey;

// The record of one extraction run.
struct ExtractResponseVariant0Run {
  // Any JSON value. A null read from the wire is absent, but a hint set to
  // null in memory is written as null (and so reads back as absent).
  std::optional<json::Value> coverage_hint;
  std::optional<ExtractResponseVariant0RunMethod> method;
  ExtractResponseVariant0RunRunId run_id;
  bool operator==(const ExtractResponseVariant0Run&) const = default;
};

struct ExtractResponseVariant0 {
  std::vector<KnowledgeEntry> candidates;  // required, written also when empty
  Extensions extensions;
  ExtractResponseVariant0Run run;
  bool operator==(const ExtractResponseVariant0&) const = default;
};

struct ExtractResponseVariant1 {
  ErrorEnvelope error;
  Extensions extensions;
  bool operator==(const ExtractResponseVariant1&) const = default;
};

struct ExtractResponse {
  std::variant<ExtractResponseVariant0, ExtractResponseVariant1> value;
  bool operator==(const ExtractResponse&) const = default;
};

template <>
struct RecordTraits<ExtractResponseVariant0Run> {
  using T = ExtractResponseVariant0Run;
  static constexpr std::string_view name = "ExtractResponseVariant0Run";
  static constexpr auto fields = std::make_tuple(
      optional<&T::coverage_hint>("coverage_hint"),
      optional<&T::method>("method"),
      required<&T::run_id>("run_id"));
};

template <>
struct RecordTraits<ExtractResponseVariant0> {
  using T = ExtractResponseVariant0;
  static constexpr std::string_view name = "ExtractResponseVariant0";
  static constexpr auto fields = std::make_tuple(
      required<&T::candidates>("candidates"),
      optional_empty<&T::extensions>("extensions"),
      required<&T::run>("run"));
};

template <>
struct RecordTraits<ExtractResponseVariant1> {
  using T = ExtractResponseVariant1;
  static constexpr std::string_view name = "ExtractResponseVariant1";
  static constexpr auto fields = std::make_tuple(
      required<&T::error>("error"),
      optional_empty<&T::extensions>("extensions"));
};

template <>
struct UnionTraits<ExtractResponse> {
  static constexpr std::string_view name = "ExtractResponse";
};

KORVA_SCHEMAS_EXTERN(ExtractResponse);

}  // namespace korva::schemas
