// RemoteAdapterFFI: the exported face of one established dialing
// connection (connect_remote_adapter_ffi). It holds a counted reference to
// the RemoteAdapter and the host's share of the connection (HostConnection,
// also held by the router for an adapter registered with it): when the last
// of those goes, the connection is closed and its host objects released
// before the call that let go returns.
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
#include "connect/ffi/host_connection.hpp"
#include "connect/route/routed_remote_adapter.hpp"
#include "connect/session/adapter_state.hpp"
#include "connect/dial/remote_adapter.hpp"
#include "schemas/data/host_capability_manifest.hpp"

namespace korva::ffi {

class RemoteAdapterFFI final : public Exported {
 public:
  RemoteAdapterFFI(std::shared_ptr<connect::remote::RemoteAdapter> adapter, std::shared_ptr<HostGroup> group,
                   std::shared_ptr<connect::remote::Transport> transport);
  const std::shared_ptr<connect::remote::RemoteAdapter>& adapter() const noexcept { return adapter_; }
  const HostConnection& connection() const noexcept { return held_->connection; }
  // In a forked child the connection reads as closed (its methods say so
  // themselves), and the free of a handle lets go of the child's copies of
  // its host objects (see host_connection.hpp).
  static constexpr bool kAnswersInChild = true;
  void let_go_in_child() const noexcept override { connection().let_go_if_inherited(); }
  // The adapter as the router holds it: a share of the connection.
  std::shared_ptr<connect::remote::RoutedRemoteAdapter> routed() const;

 private:
  struct Held {
    Held(std::shared_ptr<connect::remote::RemoteAdapter> adapter, std::shared_ptr<HostGroup> group,
         std::shared_ptr<connect::remote::Transport> transport);
    HostConnection connection;
    const std::shared_ptr<connect::remote::RoutedRemoteAdapter> routed;
  };
  std::shared_ptr<connect::remote::RemoteAdapter> adapter_;
  std::shared_ptr<Held> held_;
};

// A cached manifest as compact JSON (absent when it cannot be written).
std::optional<std::string> manifest_text(const std::optional<schemas::HostCapabilityManifest>& manifest);

// The getters the adapter and responder objects share, over `connection`
// and its endpoint. A connection made in the parent process reads Closed,
// with nothing to tell of its session: the endpoint is not asked (its locks
// may be held by threads that are not in this process).
template <class Endpoint>
std::string state_of(const HostConnection& connection, const Endpoint& endpoint) {
  return std::string(connect::remote::to_text(connection.inherited() ? connect::remote::RemoteAdapterState::Closed
                                                                     : endpoint.state()));
}
template <class Endpoint>
std::optional<std::string> session_id_of(const HostConnection& connection, const Endpoint& endpoint) {
  if (connection.inherited()) return std::nullopt;
  return endpoint.session_id();
}
template <class Endpoint>
std::optional<std::string> remote_peer_id_of(const HostConnection& connection, const Endpoint& endpoint) {
  if (connection.inherited()) return std::nullopt;
  return endpoint.remote_peer_id();
}
template <class Endpoint>
std::optional<std::string> remote_manifest_of(const HostConnection& connection, const Endpoint& endpoint) {
  if (connection.inherited()) return std::nullopt;
  return manifest_text(endpoint.remote_manifest());
}

}  // namespace korva::ffi
