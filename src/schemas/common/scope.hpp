// Scope: the query of the listing operations (which knowledge entries or
// timeline events a host is asked for). The library itself looks only at
// `viewpoint`; every other field travels unchanged between hosts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "schemas/common/error_envelope.hpp"
#include "schemas/engine/codec.hpp"

namespace korva::schemas {

using ScopeExtensionsKey = ExtensionsKey;
using ScopeForkId = NonEmptyString;
using ScopeViewpoint = NonEmptyString;

struct Scope {
  std::vector<std::string> entry_ids;
  std::vector<std::string> entry_types;
  Extensions extensions;
  std::optional<ScopeForkId> fork_id;
  std::string scope_id;
  std::optional<std::string> source_id;
  std::vector<std::string> timeline_event_ids;
  std::optional<std::string> timeline_scale;
  std::optional<ScopeViewpoint> viewpoint;
  bool operator==(const Scope&) const = default;
};

template <>
struct RecordTraits<Scope> {
  static constexpr std::string_view name = "Scope";
  static constexpr auto fields = std::make_tuple(
      optional_empty<&Scope::entry_ids>("entry_ids"),
      optional_empty<&Scope::entry_types>("entry_types"),
      optional_empty<&Scope::extensions>("extensions"),
      optional<&Scope::fork_id>("fork_id"),
      required<&Scope::scope_id>("scope_id"),
      optional<&Scope::source_id>("source_id"),
      optional_empty<&Scope::timeline_event_ids>("timeline_event_ids"),
      optional<&Scope::timeline_scale>("timeline_scale"),
      optional<&Scope::viewpoint>("viewpoint"));
};

KORVA_SCHEMAS_EXTERN(Scope);

}  // namespace korva::schemas
