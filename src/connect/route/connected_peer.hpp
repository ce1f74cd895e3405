// ConnectedPeer: one registered peer whose connection is established, as the
// router's snapshot hands it out: the registry key and an independent copy of
// the manifest registered for it. Peer selection works on these snapshots.
#pragma once

#include <string>

#include "schemas/data/host_capability_manifest.hpp"

namespace korva::connect::remote {

struct ConnectedPeer {
  std::string peer_id;
  schemas::HostCapabilityManifest manifest;
  bool operator==(const ConnectedPeer&) const = default;
};

}  // namespace korva::connect::remote
