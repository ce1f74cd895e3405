// Relation: one directed, typed link from the item `from_id` to the item
// `to_id`. The record checks shape only; what a relation means, and every rule
// about its identifiers or `revision`, belongs to the host that stores it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/datetime.hpp"
#include "json/value.hpp"
#include "schemas/common/error_envelope.hpp"
#include "schemas/engine/codec.hpp"

namespace korva::schemas {

using RelationExtensionsKey = ExtensionsKey;

struct Relation {
  std::optional<json::DateTime> created_at;
  Extensions extensions;
  std::string from_id;
  std::optional<std::string> label;
  json::Object metadata;  // written only when it has members
  std::string relation_id;
  std::string relation_type;
  std::optional<std::uint64_t> revision;
  NonZeroU64 schema_version;
  std::string to_id;
  std::optional<json::DateTime> updated_at;
  bool operator==(const Relation&) const = default;
};

template <>
struct RecordTraits<Relation> {
  static constexpr std::string_view name = "Relation";
  static constexpr auto fields = std::make_tuple(
      optional<&Relation::created_at>("created_at"),
      required<&Relation::extensions>("extensions"),
      required<&Relation::from_id>("from_id"),
      optional<&Relation::label>("label"),
      optional_empty<&Relation::metadata>("metadata"),
      required<&Relation::relation_id>("relation_id"),
      required<&Relation::relation_type>("relation_type"),
      optional<&Relation::revision>("revision"),
      required<&Relation::schema_version>("schema_version"),
      required<&Relation::to_id>("to_id"),
      optional<&Relation::updated_at>("updated_at"));
};

KORVA_SCHEMAS_EXTERN(Relation);

}  // namespace korva::schemas
