/*
 * Turns a host's dial request into a live RemoteAdapter and exposes that adapter's operations to
 * the host. connect_remote_adapter_ffi first checks the manifest JSON, seed and remote key. It
 * then places the host transport in a fresh HostGroup and blocks on the handshake. On success it
 * wraps the result in a RemoteAdapterFFI handle. Later calls either read state directly or parse
 * their JSON argument and block on a request through the with_json and request helpers. Both
 * helpers consult the connection's inherited flag, which is set after a fork.
 */
#include "connect/ffi/remote_adapter_ffi.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "connect/ffi/exports.hpp"
#include "connect/ffi/blocking_request.hpp"
#include "connect/ffi/facade.hpp"
#include "connect/ffi/result_mapping.hpp"
#include "connect/ffi/tool_handler_bridge.hpp"
#include "connect/ffi/transport_bridge.hpp"
#include "connect/dial/handshake.hpp"
#include "operations/tools/capability_id.hpp"
#include "schemas/engine/record.hpp"

namespace korva::ffi {

// Serialization errors are caught and reported as absent, so a manifest that cannot be written
// never makes a getter throw across the boundary.
std::optional<std::string> manifest_text(const std::optional<schemas::HostCapabilityManifest>& manifest) {
  if (!manifest) return std::nullopt;
  try {
    return schemas::to_compact(*manifest);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// connection is declared before routed in Held, so it receives a copy of adapter before
// routed_remote_adapter moves it. Swapping the declarations would hand routed_remote_adapter a
// moved-from pointer.
RemoteAdapterFFI::Held::Held(std::shared_ptr<connect::remote::RemoteAdapter> adapter,
                             std::shared_ptr<HostGroup> group, std::shared_ptr<connect::remote::Transport> transport)
    : connection(std::move(group), std::move(transport), adapter),
      routed(connect::remote::routed_remote_adapter(std::move(adapter))) {}

RemoteAdapterFFI::RemoteAdapterFFI(std::shared_ptr<connect::remote::RemoteAdapter> adapter,
                                   std::shared_ptr<HostGroup> group,
                                   std::shared_ptr<connect::remote::Transport> transport)
    : adapter_(adapter), held_(std::make_shared<Held>(std::move(adapter), std::move(group), std::move(transport))) {}

std::shared_ptr<connect::remote::RoutedRemoteAdapter> RemoteAdapterFFI::routed() const {
  // This uses the aliasing constructor. The returned pointer addresses routed but shares ownership
  // of the whole Held, so the router's copy keeps the connection alive as long as it holds the
  // adapter.
  return std::shared_ptr<connect::remote::RoutedRemoteAdapter>(held_, held_->routed.get());
}

namespace exports {

namespace {

using connect::remote::RemoteAdapter;
using connect::remote::RemoteAdapterError;
using Adapter = Ref<RemoteAdapterFFI>;
// Copies a byte string into a fixed array only when the lengths match exactly. For example, with N
// as the seed size, a 31-byte or 33-byte string gives nullopt and nothing is copied.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> exactly(const std::string& bytes) {
  if (bytes.size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Maps each adapter error kind to the kind string that FfiError::dial carries. For example,
// Timeout becomes "timeout".
std::string dial_kind(RemoteAdapterError::Kind kind) {
  switch (kind) {
    case RemoteAdapterError::Config: return "config";
    case RemoteAdapterError::Handshake: return "handshake";
    case RemoteAdapterError::ProtocolVersionMismatch: return "protocol_version_mismatch";
    case RemoteAdapterError::Timeout: return "timeout";
  }
  // Reached only for a value outside the listed enumerators, which is then reported as a handshake
  // failure.
  return "handshake";
}

// The text is parsed as T before start runs. Together with the inherited flag, the helper decides
// whether a request is started at all.
template <class T, class Start>
Result<std::string, FfiError> with_json(const Adapter& self, std::string_view text, std::string_view label,
                                        Start start) {
  return request_unless_inherited_with_json<T>(self->connection().inherited(), text, label, std::move(start));
}

// The same as with_json for requests that take no JSON argument.
template <class Start>
Result<std::string, FfiError> request(const Adapter& self, Start start) {
  return request_unless_inherited(self->connection().inherited(), std::move(start));
}

}  // namespace

Result<Adapter, FfiError> connect_remote_adapter_ffi(std::shared_ptr<TransportProxy> transport, std::string local_seed,
                                                     std::string local_manifest_json, std::string remote_pubkey,
                                                     std::vector<std::string> allowlist,
                                                     std::optional<std::uint64_t> invoke_timeout_ms) {
  // Every refusal below happens before anything is sent; the host transport
  // is released (its free slot called) when `transport` goes on return.
  auto manifest = schemas::from_text<schemas::HostCapabilityManifest>(local_manifest_json);
  // The manifest is checked first, so a bad manifest is reported ahead of any seed or key length
  // problem.
  if (!manifest.ok()) {
    return unexpected(FfiError::dial("config", "invalid local host manifest JSON: " + manifest.error().display()));
  }
  // Wrapping happens before the length checks. On a refusal, wrapped is dropped on return and the
  // host transport goes with it.
  auto wrapped = std::make_shared<ForeignCallbackTransport>(std::move(transport));
  const auto seed = exactly<connect::core::kEd25519SeedBytes>(local_seed);
  if (!seed) return unexpected(FfiError::dial("config", "local seed must be exactly 32 bytes"));
  const auto key = exactly<connect::core::kEd25519PublicKeyBytes>(remote_pubkey);
  if (!key) return unexpected(FfiError::dial("config", "remote public key must be exactly 32 bytes"));
  // Zeroes this function's copy of the seed once it has been copied into the fixed array.
  std::fill(local_seed.begin(), local_seed.end(), '\0');

  // From here on the transport is the connection's: a refused or failed
  // handshake closes it and releases it before the constructor returns.
  auto group = std::make_shared<HostGroup>();
  // The transport joins the group before the dial, so a failed dial can release it together with
  // the group.
  wrapped->join_group(group);
  // The call blocks the calling thread until the handshake finishes. The outer result carries a
  // boundary error, while the inner one carries the adapter's own RemoteAdapterError.
  auto dialed = ffi_block_on(connect::remote::connect_remote_adapter(wrapped, *seed, std::move(manifest).value(), *key,
                                                                     std::move(allowlist), invoke_timeout_ms,
                                                                     std::nullopt));
  if (!dialed.ok()) {
    // Both failure paths give the group and transport to this helper rather than just dropping
    // them.
    let_go_of_failed_connection(std::move(group), std::move(wrapped));
    return unexpected(std::move(dialed).error());
  }
  auto established = std::move(dialed).value();
  if (!established.ok()) {
    let_go_of_failed_connection(std::move(group), std::move(wrapped));
    RemoteAdapterError& e = established.error();
    // The adapter's error is re-expressed as a dial error through dial_kind, and its message is
    // moved into it.
    return unexpected(FfiError::dial(dial_kind(e.kind), std::move(e.message)));
  }
  // The handle takes the adapter together with the same group and transport, which then live as
  // long as the connection.
  return Adapter::make(std::move(established).value(), std::move(group), std::move(wrapped));
}

// Each getter passes the connection and the dereferenced adapter to the shared header templates.
std::string remoteadapterffi_state(Adapter self) { return state_of(self->connection(), *self->adapter()); }
std::optional<std::string> remoteadapterffi_session_id(Adapter self) {
  return session_id_of(self->connection(), *self->adapter());
}
std::optional<std::string> remoteadapterffi_remote_peer_id(Adapter self) {
  return remote_peer_id_of(self->connection(), *self->adapter());
}
std::optional<std::string> remoteadapterffi_remote_manifest(Adapter self) {
  return remote_manifest_of(self->connection(), *self->adapter());
}

Result<void, FfiError> remoteadapterffi_register_tool_handler(Adapter self, std::string capability_id,
                                                              std::shared_ptr<ToolHandlerProxy> handler) {
  // The adapter treats an id outside the grammar as a caller fault, so it is
  // checked here first; a refused handler is released on return.
  if (auto parsed = operations::parse_tool_capability_id(capability_id); !parsed.ok()) {
    return unexpected(map_korva_reject(std::move(parsed).error()));
  }
  // This check comes after the id check, so in a forked child a malformed id still reports its own
  // reject rather than the closed error.
  if (self->connection().inherited()) return unexpected(closed_in_child_error());
  // The handler joins the connection's host group before the adapter takes it over.
  handler->join_group(self->connection().group());
  self->adapter()->register_tool_handler(std::move(capability_id), into_remote_handler(std::move(handler)));
  return {};
}

Result<std::string, FfiError> remoteadapterffi_invoke_tool(Adapter self, std::string capability_id,
                                                           std::string arguments_json) {
  // The lambda captures by reference and runs only after the arguments parse. A parse failure
  // yields "INVALID_INPUT" with a message such as "invalid tool arguments JSON: …".
  return with_json<json::Value>(self, arguments_json, "tool arguments", [&](json::Value arguments) {
    return self->adapter()->invoke_tool(std::move(capability_id), std::move(arguments));
  });
}

Result<std::string, FfiError> remoteadapterffi_get_knowledge_entry(Adapter self, std::string entry_id) {
  // No argument needs parsing, so the entry id is moved straight into the adapter call.
  return request(self, [&] { return self->adapter()->get_knowledge_entry(std::move(entry_id)); });
}

Result<std::string, FfiError> remoteadapterffi_put_knowledge_entry(Adapter self, std::string entry_json,
                                                                   std::optional<std::uint64_t> expected_base_revision) {
  return with_json<schemas::KnowledgeEntry>(self, entry_json, "knowledge entry", [&](schemas::KnowledgeEntry entry) {
    // expected_base_revision is passed through unchanged, including when it is absent.
    return self->adapter()->put_knowledge_entry(std::move(entry), expected_base_revision);
  });
}

Result<std::string, FfiError> remoteadapterffi_get_relation(Adapter self, std::string relation_id) {
  return request(self, [&] { return self->adapter()->get_relation(std::move(relation_id)); });
}

Result<std::string, FfiError> remoteadapterffi_put_relation(Adapter self, std::string relation_json,
                                                            std::optional<std::uint64_t> expected_base_revision) {
  return with_json<schemas::Relation>(self, relation_json, "relation", [&](schemas::Relation relation) {
    return self->adapter()->put_relation(std::move(relation), expected_base_revision);
  });
}

Result<std::string, FfiError> remoteadapterffi_list_knowledge_entries(Adapter self, std::string scope_json) {
  return with_json<schemas::Scope>(self, scope_json, "scope", [&](schemas::Scope scope) {
    return self->adapter()->list_knowledge_entries(std::move(scope));
  });
}

Result<std::string, FfiError> remoteadapterffi_list_timeline_events(Adapter self, std::string scope_json) {
  return with_json<schemas::Scope>(self, scope_json, "scope", [&](schemas::Scope scope) {
    return self->adapter()->list_timeline_events(std::move(scope));
  });
}

Result<std::string, FfiError> remoteadapterffi_put_findings(Adapter self, std::string findings_json) {
  return with_json<std::vector<schemas::Finding>>(self, findings_json, "findings", [&](std::vector<schemas::Finding> f) {
    return self->adapter()->put_findings(std::move(f));
  });
}

Result<std::string, FfiError> remoteadapterffi_list_rules(Adapter self, std::vector<std::string> rule_refs) {
  // The rule refs list goes to the adapter as given, without any check here.
  return request(self, [&] { return self->adapter()->list_rules(std::move(rule_refs)); });
}

Result<std::string, FfiError> remoteadapterffi_get_host_capability_manifest(Adapter self) {
  return request(self, [&] { return self->adapter()->get_host_capability_manifest(); });
}

Result<std::string, FfiError> remoteadapterffi_list_peer_host_capability_manifests(Adapter self) {
  return request(self, [&] { return self->adapter()->list_peer_host_capability_manifests(); });
}

Result<std::string, FfiError> remoteadapterffi_list_fork_timeline_events(Adapter self, std::string scope_json) {
  return with_json<schemas::Scope>(self, scope_json, "scope", [&](schemas::Scope scope) {
    return self->adapter()->list_fork_timeline_events(std::move(scope));
  });
}

Result<std::string, FfiError> remoteadapterffi_compute(Adapter self, std::string compute_request_json) {
  return with_json<schemas::ComputeRequest>(self, compute_request_json, "compute request", [&](schemas::ComputeRequest r) {
    return self->adapter()->compute(std::move(r));
  });
}

Result<std::string, FfiError> remoteadapterffi_extract(Adapter self, std::string extract_request_json) {
  return with_json<schemas::ExtractRequest>(self, extract_request_json, "extract request", [&](schemas::ExtractRequest r) {
    return self->adapter()->extract(std::move(r));
  });
}

Result<std::string, FfiError> remoteadapterffi_project(Adapter self, std::string project_request_json) {
  return with_json<schemas::ProjectRequest>(self, project_request_json, "project request", [&](schemas::ProjectRequest r) {
    return self->adapter()->project(std::move(r));
  });
}

// Closing goes through the host's share of the connection rather than the adapter directly.
void remoteadapterffi_close(Adapter self) { self->connection().close(); }

}  // namespace exports
}  // namespace korva::ffi
