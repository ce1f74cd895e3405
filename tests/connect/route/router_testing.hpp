// Manifests and peers for the router tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "connect/route/connected_peer.hpp"
#include "schemas/data/host_capability_manifest.hpp"

namespace korva::connect::remote::testing {

// Fields for building a test manifest: only capabilities must be given; the rest default to empty,
// no scope key and host id "host".
struct ManifestFields {
  std::vector<std::string> capabilities;
  std::vector<std::string> roles = {};
  std::vector<std::string> namespaces = {};
  std::optional<std::string> scope_key = std::nullopt;
  // (capability id, description) of each tool, in order.
  std::vector<std::pair<std::string, std::string>> tools = {};
  std::string host_id = "host";
};

inline schemas::ToolDescriptor tool(const std::string& capability_id, const std::string& description) {
  // The capability id is used for both id fields of the descriptor. Each value() expects its
  // string to parse, so callers pass valid ids and non-empty descriptions.
  return schemas::ToolDescriptor{schemas::ToolIdString::from_str(capability_id).value(),
                                 schemas::NonEmptyString::from_str(description).value(),
                                 false,
                                 {},
                                 schemas::ToolIdString::from_str(capability_id).value(),
                                 {},
                                 {}};
}

inline schemas::HostCapabilityManifest manifest(const ManifestFields& s) {
  // schema_version and extensions are always left empty; namespaces, tools and authority are
  // filled in below.
  schemas::HostCapabilityManifest m{.authority = std::nullopt,
                                    .capabilities = s.capabilities,
                                    .extensions = {},
                                    .host_id = schemas::NonEmptyString::from_str(s.host_id).value(),
                                    .namespaces = {},
                                    .roles = s.roles,
                                    .schema_version = {},
                                    .tools = {}};
  // An authority is set only when a scope key is given; otherwise it stays nullopt.
  if (s.scope_key) {
    m.authority = schemas::HostCapabilityManifestAuthority{schemas::NonEmptyString::from_str(*s.scope_key).value()};
  }
  // Each namespace is converted to a KeyString, keeping the given order.
  for (const auto& ns : s.namespaces) m.namespaces.push_back(schemas::KeyString::from_str(ns).value());
  for (const auto& [id, description] : s.tools) m.tools.push_back(tool(id, description));
  return m;
}

// Pairs the given id with a manifest built from the fields.
inline ConnectedPeer peer(std::string id, const ManifestFields& s) { return ConnectedPeer{std::move(id), manifest(s)}; }

}  // namespace korva::connect::remote::testing
