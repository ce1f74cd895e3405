// RoutedRemoteAdapter: what the multi-peer router needs of one dialing
// connection. The router holds every registered connection only through this
// face, so it never depends on RemoteAdapter itself.
//
// Fourteen operations: the three getters below, the ten baseline port
// operations (BaselinePorts, in its order) and invoke_tool. No computable,
// fork-timeline or extract operation: a router never routes those.
//
// What the router relies on:
//  - state() answers at once, takes no lock but the adapter's own and never
//    calls back into the router (the router asks while holding its peers
//    lock);
//  - remote_peer_id() is absent or empty until the connection is established
//    and then names the peer whose key the session verified; remote_manifest()
//    is absent until then; both keep their values after the session closes;
//  - every other operation talks to that one peer and returns its result
//    unchanged, success or reject.
// Implementations are shared objects usable from several threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "connect/session/adapter_state.hpp"
#include "connect/runtime/async.hpp"
#include "json/value.hpp"
#include "operations/ports/baseline_ports.hpp"
#include "operations/result.hpp"
#include "schemas/data/host_capability_manifest.hpp"

namespace korva::connect::remote {

class RemoteAdapter;

class RoutedRemoteAdapter : public operations::ports::BaselinePorts {
 public:
  ~RoutedRemoteAdapter() override = default;

  virtual RemoteAdapterState state() const = 0;
  virtual std::optional<std::string> remote_peer_id() const = 0;
  virtual std::optional<schemas::HostCapabilityManifest> remote_manifest() const = 0;

  // The peer's tool `capability_id` with its arguments; yields the tool's
  // result.
  virtual rt::Async<operations::KorvaResult<json::Value>> invoke_tool(std::string capability_id,
                                                                      json::Value arguments) = 0;
};

// The routed face of a dialing adapter: every operation forwards to the
// adapter's own (its getters, its port operations, RemoteAdapter::invoke_tool)
// and returns its answer unchanged; it adds no check, conversion, retry or
// time limit. The face and each pending operation hold the adapter.
std::shared_ptr<RoutedRemoteAdapter> routed_remote_adapter(std::shared_ptr<RemoteAdapter> adapter);

}  // namespace korva::connect::remote
