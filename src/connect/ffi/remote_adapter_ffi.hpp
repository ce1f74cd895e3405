// RemoteAdapterFFI: the exported face of one established dialing
// connection (connect_remote_adapter_ffi). It holds one counted reference to
// the RemoteAdapter and nothing else: freeing it neither closes the session
// nor the transport (the receive loop keeps the adapter while the session
// runs), so a host closes before it frees. The router takes the adapter
// itself from it at registration.
//
// The implementations behind the exports are in remote_adapter_ffi.cpp:
// getters and register_tool_handler run on the calling thread; every method
// that talks to the peer reads its JSON argument first (nothing is sent when
// it cannot be read) and then blocks the calling thread on the runtime.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "connect/ffi/handle.hpp"
#include "connect/session/adapter_state.hpp"
#include "connect/dial/remote_adapter.hpp"
#include "schemas/data/host_capability_manifest.hpp"

namespace korva::ffi {

class RemoteAdapterFFI final : public Exported {
 public:
  explicit RemoteAdapterFFI(std::shared_ptr<connect::remote::RemoteAdapter> adapter) noexcept
      : adapter_(std::move(adapter)) {}
  const std::shared_ptr<connect::remote::RemoteAdapter>& adapter() const noexcept { return adapter_; }

 private:
  std::shared_ptr<connect::remote::RemoteAdapter> adapter_;
};

// Shared by the adapter and responder objects: a state's exported text, and
// a cached manifest as compact JSON (absent when it cannot be written).
std::string state_text(connect::remote::RemoteAdapterState state);
std::optional<std::string> manifest_text(const std::optional<schemas::HostCapabilityManifest>& manifest);

}  // namespace korva::ffi
