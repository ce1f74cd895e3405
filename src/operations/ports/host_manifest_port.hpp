// Host capability manifests: the manifest of the host behind the port (never
// carried on the wire) and the manifests of its peers
// ("port.host.list_peer_manifests").
#pragma once

#include <vector>

#include "operations/ports/port_result.hpp"
#include "schemas/data/host_capability_manifest.hpp"

namespace korva::operations::ports {

class HostManifestPort {
 public:
  virtual ~HostManifestPort() = default;

  virtual PortResult<schemas::HostCapabilityManifest> get_host_capability_manifest() = 0;
  virtual PortResult<std::vector<schemas::HostCapabilityManifest>> list_peer_host_capability_manifests() = 0;
};

}  // namespace korva::operations::ports
