// HostCapabilityManifest: what a host tells its peers about itself. Every
// hello carries the sender's manifest as its `host`, and the hello signature
// covers the manifest's canonical form. The same shape is the stored host
// manifest; one type serves both.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "schemas/common/error_envelope.hpp"
#include "schemas/connect/tool_descriptor.hpp"
#include "schemas/engine/codec.hpp"

namespace korva::schemas {

using HostCapabilityManifestAuthorityScopeKey = NonEmptyString;
using HostCapabilityManifestExtensionsKey = ExtensionsKey;
using HostCapabilityManifestHostId = NonEmptyString;
using HostCapabilityManifestNamespacesItem = KeyString;

struct HostCapabilityManifestAuthority {
  HostCapabilityManifestAuthorityScopeKey scope_key;
  bool operator==(const HostCapabilityManifestAuthority&) const = default;
};

template <>
struct RecordTraits<HostCapabilityManifestAuthority> {
  static constexpr std::string_view name = "HostCapabilityManifestAuthority";
  static constexpr auto fields =
      std::make_tuple(required<&HostCapabilityManifestAuthority::scope_key>("scope_key"));
};

struct HostCapabilityManifest {
  std::optional<HostCapabilityManifestAuthority> authority;  // null reads as absent
  std::vector<std::string> capabilities;                     // unchecked, duplicates kept
  Extensions extensions;
  HostCapabilityManifestHostId host_id;
  std::vector<HostCapabilityManifestNamespacesItem> namespaces;
  std::vector<std::string> roles;  // unchecked, duplicates kept
  NonZeroU64 schema_version;
  std::vector<ToolDescriptor> tools;  // absent reads as empty; null refused; written when not empty
  bool operator==(const HostCapabilityManifest&) const = default;
};

template <>
struct RecordTraits<HostCapabilityManifest> {
  static constexpr std::string_view name = "HostCapabilityManifest";
  static constexpr auto fields = std::make_tuple(
      optional<&HostCapabilityManifest::authority>("authority"),
      required<&HostCapabilityManifest::capabilities>("capabilities"),
      required<&HostCapabilityManifest::extensions>("extensions"),
      required<&HostCapabilityManifest::host_id>("host_id"),
      required<&HostCapabilityManifest::namespaces>("namespaces"),
      required<&HostCapabilityManifest::roles>("roles"),
      required<&HostCapabilityManifest::schema_version>("schema_version"),
      optional_empty<&HostCapabilityManifest::tools>("tools"));
};

// Appends the canonical (RFC 8785) form of the manifest, as a hello signature
// covers it: the compact writer's member set (`authority` only when present,
// `tools` only when not empty), members sorted by UTF-16 code units at every
// depth, every number as the nearest double in ECMAScript form (so a
// schema_version above 2^53 is rounded). Depends only on the manifest's value,
// never on the text it was read from. Cannot fail.
void write_canonical(const HostCapabilityManifest& manifest, std::string& out);
std::string to_canonical(const HostCapabilityManifest& manifest);

KORVA_SCHEMAS_EXTERN(HostCapabilityManifestAuthority);
KORVA_SCHEMAS_EXTERN(HostCapabilityManifest);
KORVA_SCHEMAS_EXTERN(std::vector<HostCapabilityManifest>);

}  // namespace korva::schemas
