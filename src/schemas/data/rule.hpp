// Rule: a named rule of some kind, as the rule listing answers with. The
// record checks shape only; `kind`, `status`, `severity_hint` and the target
// entry types are the vocabulary of the host that keeps the rules.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/datetime.hpp"
#include "schemas/common/constrained.hpp"
#include "schemas/common/error_envelope.hpp"
#include "schemas/data/source_anchor.hpp"
#include "schemas/engine/codec.hpp"

namespace korva::schemas {

using RuleCanonicalName = NonEmptyString;
using RuleExtensionsKey = ExtensionsKey;

struct Rule {
  RuleCanonicalName canonical_name;
  std::optional<json::DateTime> created_at;
  std::optional<std::string> description;
  Extensions extensions;
  std::string kind;
  std::string rule_id;
  NonZeroU64 schema_version;
  std::optional<std::string> severity_hint;
  std::optional<SourceAnchor> source_anchor;
  std::optional<std::string> statement;
  std::optional<std::string> status;
  std::vector<std::string> target_entry_types;  // order and repeats kept
  std::optional<json::DateTime> updated_at;
  bool operator==(const Rule&) const = default;
};

template <>
struct RecordTraits<Rule> {
  using T = Rule;
  static constexpr std::string_view name = "Rule";
  static constexpr auto fields = std::make_tuple(
      required<&T::canonical_name>("canonical_name"),
      optional<&T::created_at>("created_at"),
      optional<&T::description>("description"),
      required<&T::extensions>("extensions"),
      required<&T::kind>("kind"),
      required<&T::rule_id>("rule_id"),
      required<&T::schema_version>("schema_version"),
      optional<&T::severity_hint>("severity_hint"),
      optional<&T::source_anchor>("source_anchor"),
      optional<&T::statement>("statement"),
      optional<&T::status>("status"),
      optional_empty<&T::target_entry_types>("target_entry_types"),
      optional<&T::updated_at>("updated_at"));
};

KORVA_SCHEMAS_EXTERN(Rule);
KORVA_SCHEMAS_EXTERN(std::vector<Rule>);

}  // namespace korva::schemas
