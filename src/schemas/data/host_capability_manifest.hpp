// The stored host capability manifest: the manifest a host keeps of itself
// and of each peer. It has exactly the shape, checks and texts of the manifest
// a hello carries, so it is that same type; converting between the two is a
// copy. What the stored side adds: lists of manifests (the answer of
// "port.host.list_peer_manifests", and what a host's ports handler returns)
// and an explicit deep copy for holders that hand manifests out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "json/error.hpp"
#include "json/value.hpp"
#include "schemas/connect/host_capability_manifest.hpp"
#include "schemas/connect/tool_descriptor.hpp"
#include "schemas/engine/codec.hpp"

namespace korva::schemas {

using HostCapabilityManifestList = std::vector<HostCapabilityManifest>;

// A complete copy that shares nothing with its source: every string, list,
// map, extension object, the authority and each tool descriptor are owned
// values, so the copy constructor already copies them all.
inline HostCapabilityManifest clone(const HostCapabilityManifest& manifest) { return manifest; }

// Lists of manifests are JSON arrays read element by element; the first
// element that fails ends the read with that element's own text (its index
// is not named). A value that is not an array fails expecting "a sequence".
inline Result<HostCapabilityManifestList, json::Error> manifest_list_from_text(std::string_view text) {
  return from_text<HostCapabilityManifestList>(text);
}
inline Result<HostCapabilityManifestList, json::Error> manifest_list_from_bytes(std::string_view bytes) {
  return from_bytes<HostCapabilityManifestList>(bytes);
}
inline Result<HostCapabilityManifestList, json::Error> manifest_list_from_value(const json::Value& value) {
  return from_value<HostCapabilityManifestList>(value);
}

// A JSON array of the manifests in list order ("[]" when empty).
inline void write_manifest_list(const HostCapabilityManifestList& list, std::string& out) {
  write_compact(list, out);
}
inline json::Value manifest_list_to_value(const HostCapabilityManifestList& list) { return to_value(list); }

}  // namespace korva::schemas
