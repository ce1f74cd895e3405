/*
 * Starts a serving connection for the host and exposes its getters, handler registration and tool
 * invocation. connect_responder_ffi checks the manifest and each peer key, then wraps the
 * transport and checks the seed. The transport and the optional ports handler are put in a shared
 * HostGroup. start_responder is then run on the runtime. The result is wrapped in a
 * ConnectResponderFFI handle, and later calls read through that handle's connection and responder.
 */
#include "connect/ffi/responder_ffi.hpp"

#include <algorithm>
#include <utility>

#include "connect/ffi/blocking_request.hpp"
#include "connect/ffi/exports.hpp"
#include "connect/ffi/facade.hpp"
#include "connect/ffi/ports_handler_bridge.hpp"
#include "connect/ffi/remote_adapter_ffi.hpp"
#include "connect/ffi/tool_handler_bridge.hpp"
#include "connect/ffi/transport_bridge.hpp"
#include "operations/tools/capability_id.hpp"
#include "schemas/engine/record.hpp"

namespace korva::ffi::exports {

namespace {

using connect::remote::ConnectResponder;
using Responder = Ref<ConnectResponderFFI>;

// connect_responder spawns the handshake task, so it runs inside the
// runtime's context; it returns at once.
rt::Async<std::shared_ptr<ConnectResponder>> start_responder(
    std::shared_ptr<connect::remote::Transport> transport, connect::remote::Seed seed,
    schemas::HostCapabilityManifest manifest, std::vector<std::string> allowlist, connect::remote::PeerKeys peer_keys,
    std::shared_ptr<connect::remote::RemoteServePorts> ports, std::optional<std::uint64_t> invoke_timeout_ms) {
  // Because the function is a coroutine, connect_responder runs inside the runtime once
  // ffi_block_on drives it, rather than on the caller's stack.
  co_return connect::remote::connect_responder(std::move(transport), seed, std::move(manifest), std::move(allowlist),
                                               std::move(peer_keys), std::move(ports), invoke_timeout_ms);
}

}  // namespace

Result<Responder, FfiError> connect_responder_ffi(std::shared_ptr<TransportProxy> transport, std::string seed,
                                                  std::string manifest_json, std::vector<std::string> allowlist,
                                                  std::map<std::string, std::string> peer_keys,
                                                  std::optional<std::shared_ptr<PortsHandlerProxy>> ports,
                                                  std::optional<std::uint64_t> invoke_timeout_ms) {
  // Every refusal below starts nothing; the host transport and ports handler
  // are released (their free slots called) when their references go on
  // return.
  auto manifest = schemas::from_text<schemas::HostCapabilityManifest>(manifest_json);
  if (!manifest.ok()) {
    return unexpected(FfiError::dial("config", "invalid host manifest JSON: " + manifest.error().display()));
  }
  connect::remote::PeerKeys keys;
  for (const auto& [peer_id, key] : peer_keys) {  // in the map's (sorted) order
    // The first wrong-length key in sorted order stops the loop and is reported by name. For peers
    // "a" and "b", a bad key for "a" is reported even if "b" is also bad.
    if (key.size() != connect::core::kEd25519PublicKeyBytes) {
      return unexpected(FfiError::dial("config", "peer key for " + peer_id + " must be exactly 32 bytes"));
    }
    connect::core::PublicKeyBytes bytes{};
    std::copy(key.begin(), key.end(), bytes.begin());
    keys.emplace(peer_id, bytes);
  }
  // As in the dialing path, a later seed refusal drops wrapped and releases the host transport.
  auto wrapped = std::make_shared<ForeignCallbackTransport>(std::move(transport));
  if (seed.size() != connect::core::kEd25519SeedBytes) {
    return unexpected(FfiError::dial("config", "local seed must be exactly 32 bytes"));
  }
  connect::remote::Seed local_seed{};
  std::copy(seed.begin(), seed.end(), local_seed.begin());
  // The caller's string copy is zeroed once the seed sits in the fixed array.
  std::fill(seed.begin(), seed.end(), '\0');
  auto group = std::make_shared<HostGroup>();
  wrapped->join_group(group);
  // served stays null when the host gave no ports handler, and that null is what the responder
  // receives.
  std::shared_ptr<connect::remote::RemoteServePorts> served;
  if (ports) {
    (*ports)->join_group(group);
    served = into_remote_serve_ports(std::move(*ports));
  }
  // Drops the optional's now moved-from entry, so the host's reference is not held until the
  // function returns.
  ports.reset();

  auto started = ffi_block_on(start_responder(wrapped, local_seed, std::move(manifest).value(), std::move(allowlist),
                                              std::move(keys), std::move(served), invoke_timeout_ms));
  // The local seed copy is zeroed after the start attempt whether it succeeded or failed.
  std::fill(local_seed.begin(), local_seed.end(), std::uint8_t{0});
  if (!started.ok()) {
    // The group and transport are released through the same helper the dialing path uses.
    let_go_of_failed_connection(std::move(group), std::move(wrapped));
    return unexpected(std::move(started).error());
  }
  return Responder::make(std::move(started).value(), std::move(group), std::move(wrapped));
}

std::string connectresponderffi_state(Responder self) { return state_of(self->connection(), *self->responder()); }
std::optional<std::string> connectresponderffi_session_id(Responder self) {
  return session_id_of(self->connection(), *self->responder());
}
std::optional<std::string> connectresponderffi_remote_peer_id(Responder self) {
  return remote_peer_id_of(self->connection(), *self->responder());
}
std::optional<std::string> connectresponderffi_remote_manifest(Responder self) {
  return remote_manifest_of(self->connection(), *self->responder());
}

Result<void, FfiError> connectresponderffi_register_tool_handler(Responder self, std::string capability_id,
                                                                 std::shared_ptr<ToolHandlerProxy> handler) {
  // A refused handler is released on return.
  if (auto parsed = operations::parse_tool_capability_id(capability_id); !parsed.ok()) {
    return unexpected(map_korva_reject(std::move(parsed).error()));
  }
  if (self->connection().inherited()) return unexpected(closed_in_child_error());
  handler->join_group(self->connection().group());
  (void)self->responder()->register_tool_handler(capability_id, into_remote_handler(std::move(handler)));
  return {};
}

Result<std::string, FfiError> connectresponderffi_invoke_tool(Responder self, std::string capability_id,
                                                              std::string arguments_json) {
  // The same parse-then-request pattern as the adapter's invoke_tool, written out inline.
  return request_unless_inherited_with_json<json::Value>(
      self->connection().inherited(), arguments_json, "tool arguments", [&](json::Value arguments) {
        return self->responder()->invoke_tool(std::move(capability_id), std::move(arguments));
      });
}

void connectresponderffi_close(Responder self) { self->connection().close(); }

}  // namespace korva::ffi::exports
