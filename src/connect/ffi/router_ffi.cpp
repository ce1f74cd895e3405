#include "connect/ffi/router_ffi.hpp"

#include <utility>

#include "connect/ffi/blocking_request.hpp"
#include "connect/ffi/exports.hpp"
#include "connect/ffi/remote_adapter_ffi.hpp"
#include "connect/route/routed_remote_adapter.hpp"

namespace korva::ffi::exports {

namespace {
using Router = Ref<MultiPeerRouterFFI>;
using Text = Result<std::string, FfiError>;
}  // namespace

Router new_multi_peer_router_ffi() {
  return Router::make(connect::remote::connect_multi_peer_router(std::nullopt));
}

Text multipeerrouterffi_get_host_capability_manifest(Router self) {
  return blocking_request(self->router().get_host_capability_manifest());
}

Text multipeerrouterffi_get_knowledge_entry(Router self, std::string entry_id) {
  return blocking_request(self->router().get_knowledge_entry(std::move(entry_id)));
}

Text multipeerrouterffi_get_relation(Router self, std::string relation_id) {
  return blocking_request(self->router().get_relation(std::move(relation_id)));
}

Text multipeerrouterffi_invoke_tool(Router self, std::string capability_id, std::string arguments_json) {
  // The arguments are read before the router examines the id.
  return blocking_request_with_json<json::Value>(arguments_json, "tool arguments", [&](json::Value arguments) {
    return self->router().invoke_tool(std::move(capability_id), std::move(arguments));
  });
}

Text multipeerrouterffi_list_knowledge_entries(Router self, std::string scope_json) {
  return blocking_request_with_json<schemas::Scope>(scope_json, "scope", [&](schemas::Scope scope) {
    return self->router().list_knowledge_entries(std::move(scope));
  });
}

std::vector<std::string> multipeerrouterffi_list_peers(Router self) { return self->router().list_peers(); }

Text multipeerrouterffi_list_peer_host_capability_manifests(Router self) {
  return blocking_request(self->router().list_peer_host_capability_manifests());
}

Text multipeerrouterffi_list_rules(Router self, std::vector<std::string> rule_refs) {
  return blocking_request(self->router().list_rules(std::move(rule_refs)));
}

Text multipeerrouterffi_list_timeline_events(Router self, std::string scope_json) {
  return blocking_request_with_json<schemas::Scope>(scope_json, "scope", [&](schemas::Scope scope) {
    return self->router().list_timeline_events(std::move(scope));
  });
}

Text multipeerrouterffi_put_findings(Router self, std::string findings_json) {
  return blocking_request_with_json<std::vector<schemas::Finding>>(
      findings_json, "findings",
      [&](std::vector<schemas::Finding> findings) { return self->router().put_findings(std::move(findings)); });
}

Text multipeerrouterffi_put_knowledge_entry(Router self, std::string entry_json,
                                            std::optional<std::uint64_t> expected_base_revision) {
  return blocking_request_with_json<schemas::KnowledgeEntry>(
      entry_json, "knowledge entry", [&](schemas::KnowledgeEntry entry) {
        return self->router().put_knowledge_entry(std::move(entry), expected_base_revision);
      });
}

Text multipeerrouterffi_put_relation(Router self, std::string relation_json,
                                     std::optional<std::uint64_t> expected_base_revision) {
  return blocking_request_with_json<schemas::Relation>(relation_json, "relation", [&](schemas::Relation relation) {
    return self->router().put_relation(std::move(relation), expected_base_revision);
  });
}

Text multipeerrouterffi_register_peer(Router self, Ref<RemoteAdapterFFI> adapter) {
  // The router holds a share of the adapter's connection (the connection is
  // closed when the last share goes); the exported wrapper's reference taken
  // over here is given up on return. An adapter made in the parent process
  // is refused as any of its own calls is (its peer id and manifest sit
  // behind locks that threads of the parent may hold).
  if (adapter->connection().inherited()) return unexpected(closed_in_child_error());
  auto registered = self->router().register_peer(adapter->routed());
  if (!registered.ok()) {
    return unexpected(FfiError::rejected("INVALID_INPUT", std::string(connect::remote::to_text(registered.error()))));
  }
  return std::move(registered).value();
}

void multipeerrouterffi_unregister_peer(Router self, std::string peer_id) { self->router().unregister_peer(peer_id); }

}  // namespace korva::ffi::exports
