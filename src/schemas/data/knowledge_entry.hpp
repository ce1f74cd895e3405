// KnowledgeEntry: the unit of knowledge that the knowledge-entry port
// operations carry between hosts, with its body (typed attributes, two
// free-form objects, a summary and tags) and its `modules` map. The library
// only reads, checks and writes it: status, entry type, disclosure and
// revision mean whatever the host that stores the entry says they mean. The
// candidate entries of an extract response are this same type.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/datetime.hpp"
#include "json/value.hpp"
#include "schemas/common/constrained.hpp"
#include "schemas/common/error_envelope.hpp"
#include "schemas/data/source_anchor.hpp"
#include "schemas/engine/codec.hpp"

namespace korva::schemas {

using KnowledgeEntryBodyAttributesItemTraitType = NonEmptyString;
using KnowledgeEntryCanonicalName = NonEmptyString;
using KnowledgeEntryOwner = NonEmptyString;
using KnowledgeEntryDisclosure = NonEmptyString;
using KnowledgeEntryExtensionsKey = ExtensionsKey;
using KnowledgeEntryModulesKey = KeyString;

// An attribute's value: a string, a number or a boolean, tried in that order
// (so "5" stays a string). Numbers are held as f64, so integers come back
// with a fraction part (5 is written 5.0).
struct KnowledgeEntryBodyAttributesItemValue {
  std::variant<std::string, double, bool> value;
  bool operator==(const KnowledgeEntryBodyAttributesItemValue&) const = default;
};

struct KnowledgeEntryBodyAttributesItem {
  std::optional<std::string> display_type;
  std::optional<double> max_value;  // never compared with `value`
  KnowledgeEntryBodyAttributesItemTraitType trait_type;
  KnowledgeEntryBodyAttributesItemValue value;
  bool operator==(const KnowledgeEntryBodyAttributesItem&) const = default;
};

// Nothing in the body is required; empty parts are left out when written.
struct KnowledgeEntryBody {
  std::vector<KnowledgeEntryBodyAttributesItem> attributes;
  json::Object computable;
  json::Object state;
  std::optional<std::string> summary;
  std::vector<std::string> tags;
  bool operator==(const KnowledgeEntryBody&) const = default;
};

// A module's value: a JSON object or a JSON array (tried in that order).
struct KnowledgeEntryModulesValue {
  std::variant<json::Object, json::Array> value;
  bool operator==(const KnowledgeEntryModulesValue&) const = default;
};

using KnowledgeEntryModules = std::map<KnowledgeEntryModulesKey, KnowledgeEntryModulesValue, ConstrainedLess>;

struct KnowledgeEntry {
  KnowledgeEntryBody body;
  KnowledgeEntryCanonicalName canonical_name;
  std::optional<json::DateTime> created_at;
  std::optional<KnowledgeEntryDisclosure> disclosure;
  std::string entry_id;
  std::string entry_type;
  Extensions extensions;
  KnowledgeEntryModules modules;
  std::optional<KnowledgeEntryOwner> owner;
  std::optional<std::uint64_t> revision;  // carried, never compared
  NonZeroU64 schema_version;
  std::optional<SourceAnchor> source_anchor;
  std::string status;
  std::optional<json::DateTime> updated_at;
  bool operator==(const KnowledgeEntry&) const = default;
};

template <>
struct UnionTraits<KnowledgeEntryBodyAttributesItemValue> {
  static constexpr std::string_view name = "KnowledgeEntryBodyAttributesItemValue";
};

template <>
struct UnionTraits<KnowledgeEntryModulesValue> {
  static constexpr std::string_view name = "KnowledgeEntryModulesValue";
};

template <>
struct RecordTraits<KnowledgeEntryBodyAttributesItem> {
  using T = KnowledgeEntryBodyAttributesItem;
  static constexpr std::string_view name = "KnowledgeEntryBodyAttributesItem";
  static constexpr auto fields = std::make_tuple(
      optional<&T::display_type>("display_type"),
      optional<&T::max_value>("max_value"),
      required<&T::trait_type>("trait_type"),
      required<&T::value>("value"));
};

template <>
struct RecordTraits<KnowledgeEntryBody> {
  using T = KnowledgeEntryBody;
  static constexpr std::string_view name = "KnowledgeEntryBody";
  static constexpr auto fields = std::make_tuple(
      optional_empty<&T::attributes>("attributes"),
      optional_empty<&T::computable>("computable"),
      optional_empty<&T::state>("state"),
      optional<&T::summary>("summary"),
      optional_empty<&T::tags>("tags"));
};

template <>
struct RecordTraits<KnowledgeEntry> {
  using T = KnowledgeEntry;
  static constexpr std::string_view name = "KnowledgeEntry";
  static constexpr auto fields = std::make_tuple(
      required<&T::body>("body"),
      required<&T::canonical_name>("canonical_name"),
      optional<&T::created_at>("created_at"),
      optional<&T::disclosure>("disclosure"),
      required<&T::entry_id>("entry_id"),
      required<&T::entry_type>("entry_type"),
      required<&T::extensions>("extensions"),
      optional_empty<&T::modules>("modules"),
      optional<&T::owner>("owner"),
      optional<&T::revision>("revision"),
      required<&T::schema_version>("schema_version"),
      optional<&T::source_anchor>("source_anchor"),
      required<&T::status>("status"),
      optional<&T::updated_at>("updated_at"));
};

KORVA_SCHEMAS_EXTERN(KnowledgeEntryBodyAttributesItemValue);
KORVA_SCHEMAS_EXTERN(KnowledgeEntryModulesValue);
KORVA_SCHEMAS_EXTERN(KnowledgeEntryBodyAttributesItem);
KORVA_SCHEMAS_EXTERN(KnowledgeEntryBody);
KORVA_SCHEMAS_EXTERN(KnowledgeEntry);
KORVA_SCHEMAS_EXTERN(std::vector<KnowledgeEntry>);

}  // namespace korva::schemas
