// Finding: a titled and described result with a severity and a status,
// optionally tied to a knowledge entry, a source and a place in a text.
// Findings travel in lists. The record checks shape only; `severity`,
// `status` and `kind` are the vocabulary of the host that stores findings.
#pragma once

#include <optional>
#include <string>

#include "json/datetime.hpp"
#include "json/value.hpp"
#include "schemas/common/error_envelope.hpp"
#include "schemas/data/source_anchor.hpp"
#include "schemas/engine/codec.hpp"

namespace korva::schemas {

using FindingExtensionsKey = ExtensionsKey;

struct Finding {
  std::optional<json::DateTime> created_at;
  std::string description;
  Extensions extensions;
  std::string finding_id;
  std::optional<std::string> kind;
  NonZeroU64 schema_version;
  std::string severity;
  std::optional<SourceAnchor> source_anchor;
  std::string status;
  std::optional<std::string> suggested_fix;
  std::optional<std::string> target_entry_id;
  json::Object text_position;  // free-form; written only when not empty
  std::string title;
  std::optional<json::DateTime> updated_at;
  bool operator==(const Finding&) const = default;
};

template <>
struct RecordTraits<Finding> {
  using T = Finding;
  static constexpr std::string_view name = "Finding";
  static constexpr auto fields = std::make_tuple(
      optional<&T::created_at>("created_at"),
      required<&T::description>("description"),
      required<&T::extensions>("extensions"),
      required<&T::finding_id>("finding_id"),
      optional<&T::kind>("kind"),
      required<&T::schema_version>("schema_version"),
      required<&T::severity>("severity"),
      optional<&T::source_anchor>("source_anchor"),
      required<&T::status>("status"),
      optional<&T::suggested_fix>("suggested_fix"),
      optional<&T::target_entry_id>("target_entry_id"),
      optional_empty<&T::text_position>("text_position"),
      required<&T::title>("title"),
      optional<&T::updated_at>("updated_at"));
};

KORVA_SCHEMAS_EXTERN(Finding);
KORVA_SCHEMAS_EXTERN(std::vector<Finding>);

}  // namespace korva::schemas
