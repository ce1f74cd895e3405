// SourceAnchor: where a record came from (a source id, an optional label and
// media type, an optional numeric span inside the source). Knowledge entries,
// timeline events, rules, findings and the extract payloads all carry this one
// type, so an anchor written by any of them reads unchanged into any other.
#pragma once

#include <optional>
#include <string>

#include "schemas/common/error_envelope.hpp"
#include "schemas/engine/codec.hpp"

namespace korva::schemas {

using SourceAnchorExtensionsKey = ExtensionsKey;

// A span inside the source. The two numbers carry no unit and are not
// related to each other: start > end, negatives and equal values are kept.
struct SourceAnchorSpan {
  double end = 0.0;
  double start = 0.0;
  bool operator==(const SourceAnchorSpan&) const = default;
};

struct SourceAnchor {
  Extensions extensions;
  std::optional<std::string> label;
  std::optional<std::string> mime_type;  // free text, not checked against any list
  NonZeroU64 schema_version;
  std::string source_id;
  std::optional<SourceAnchorSpan> span;
  bool operator==(const SourceAnchor&) const = default;
};

template <>
struct RecordTraits<SourceAnchorSpan> {
  static constexpr std::string_view name = "SourceAnchorSpan";
  static constexpr auto fields = std::make_tuple(required<&SourceAnchorSpan::end>("end"),
                                                 required<&SourceAnchorSpan::start>("start"));
};

template <>
struct RecordTraits<SourceAnchor> {
  static constexpr std::string_view name = "SourceAnchor";
  static constexpr auto fields = std::make_tuple(
      required<&SourceAnchor::extensions>("extensions"),
      optional<&SourceAnchor::label>("label"),
      optional<&SourceAnchor::mime_type>("mime_type"),
      required<&SourceAnchor::schema_version>("schema_version"),
      required<&SourceAnchor::source_id>("source_id"),
      optional<&SourceAnchor::span>("span"));
};

KORVA_SCHEMAS_EXTERN(SourceAnchorSpan);
KORVA_SCHEMAS_EXTERN(SourceAnchor);

}  // namespace korva::schemas
