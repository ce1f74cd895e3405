#include "connect/ffi/router_ffi.hpp"

#include <utility>

#include "connect/ffi/blocking_request.hpp"
#include "connect/ffi/exports.hpp"
#include "connect/ffi/remote_adapter_ffi.hpp"
#include "connect/route/routed_remote_adapter.hpp"

namespace korva::ffi {

Result<std::string, connect::remote::RegisterPeerError> MultiPeerRouterFFI::register_peer(
    const RemoteAdapterFFI& adapter) {
  const std::shared_ptr<HostGroup>& group = adapter.connection().group();
  return router_->register_peer(adapter.routed(), [&](std::string_view peer_id, auto&& change) {
    // The record's entry is made first, where it can still fail (no
    // memory) with nothing changed, and put back as it was if the router's
    // change fails: either both change or neither.
    std::lock_guard members(detail::members_lock());
    auto [entry, added] = groups_.try_emplace(std::string(peer_id));
    std::weak_ptr<HostGroup> earlier = std::exchange(entry->second, group);
    try {
      change();
    } catch (...) {
      if (added) {
        groups_.erase(entry);
      } else {
        entry->second = std::move(earlier);
      }
      throw;
    }
  });
}

void MultiPeerRouterFFI::unregister_peer(std::string_view peer_id) {
  // The record's entry goes with the router's; what the router let go of
  // is dropped after the lock (a last share closes its connection, which
  // takes the lock again).
  router_->unregister_peer(peer_id, [&](std::string_view id, auto&& change) {
    std::lock_guard members(detail::members_lock());
    change();
    if (auto it = groups_.find(id); it != groups_.end()) groups_.erase(it);
  });
}

std::vector<std::string> MultiPeerRouterFFI::recorded_peer_ids() const {
  std::vector<std::string> ids;
  std::lock_guard members(detail::members_lock());
  ids.reserve(groups_.size());
  for (const auto& entry : groups_) ids.push_back(entry.first);
  return ids;
}

void MultiPeerRouterFFI::let_go_in_child() const noexcept {
  Groups taken;
  {
    std::lock_guard members(detail::members_lock());
    taken.swap(groups_);
  }
  for (const auto& [peer_id, weak] : taken) {
    if (auto group = weak.lock()) group->let_go_in_child();
  }
}

namespace exports {

namespace {
using Router = Ref<MultiPeerRouterFFI>;
using Text = Result<std::string, FfiError>;

// Every call of a router made in the parent process is refused at once.
template <class Start>
Text routed(const Router& self, Start start) {
  return request_unless_inherited(self->made_in_parent(), std::move(start));
}
template <class T, class Start>
Text routed_with_json(const Router& self, std::string_view text, std::string_view label, Start start) {
  return request_unless_inherited_with_json<T>(self->made_in_parent(), text, label, std::move(start));
}
}  // namespace

Router new_multi_peer_router_ffi() {
  return Router::make(connect::remote::connect_multi_peer_router(std::nullopt));
}

Text multipeerrouterffi_get_host_capability_manifest(Router self) {
  return routed(self, [&] { return self->router().get_host_capability_manifest(); });
}

Text multipeerrouterffi_get_knowledge_entry(Router self, std::string entry_id) {
  return routed(self, [&] { return self->router().get_knowledge_entry(std::move(entry_id)); });
}

Text multipeerrouterffi_get_relation(Router self, std::string relation_id) {
  return routed(self, [&] { return self->router().get_relation(std::move(relation_id)); });
}

Text multipeerrouterffi_invoke_tool(Router self, std::string capability_id, std::string arguments_json) {
  // The arguments are read before the router examines the id.
  return routed_with_json<json::Value>(self, arguments_json, "tool arguments", [&](json::Value arguments) {
    return self->router().invoke_tool(std::move(capability_id), std::move(arguments));
  });
}

Text multipeerrouterffi_list_knowledge_entries(Router self, std::string scope_json) {
  return routed_with_json<schemas::Scope>(self, scope_json, "scope", [&](schemas::Scope scope) {
    return self->router().list_knowledge_entries(std::move(scope));
  });
}

std::vector<std::string> multipeerrouterffi_list_peers(Router self) {
  if (self->made_in_parent()) return {};
  return self->router().list_peers();
}

Text multipeerrouterffi_list_peer_host_capability_manifests(Router self) {
  return routed(self, [&] { return self->router().list_peer_host_capability_manifests(); });
}

Text multipeerrouterffi_list_rules(Router self, std::vector<std::string> rule_refs) {
  return routed(self, [&] { return self->router().list_rules(std::move(rule_refs)); });
}

Text multipeerrouterffi_list_timeline_events(Router self, std::string scope_json) {
  return routed_with_json<schemas::Scope>(self, scope_json, "scope", [&](schemas::Scope scope) {
    return self->router().list_timeline_events(std::move(scope));
  });
}

Text multipeerrouterffi_put_findings(Router self, std::string findings_json) {
  return routed_with_json<std::vector<schemas::Finding>>(
      self, findings_json, "findings",
      [&](std::vector<schemas::Finding> findings) { return self->router().put_findings(std::move(findings)); });
}

Text multipeerrouterffi_put_knowledge_entry(Router self, std::string entry_json,
                                            std::optional<std::uint64_t> expected_base_revision) {
  return routed_with_json<schemas::KnowledgeEntry>(
      self, entry_json, "knowledge entry", [&](schemas::KnowledgeEntry entry) {
        return self->router().put_knowledge_entry(std::move(entry), expected_base_revision);
      });
}

Text multipeerrouterffi_put_relation(Router self, std::string relation_json,
                                     std::optional<std::uint64_t> expected_base_revision) {
  return routed_with_json<schemas::Relation>(self, relation_json, "relation", [&](schemas::Relation relation) {
    return self->router().put_relation(std::move(relation), expected_base_revision);
  });
}

Text multipeerrouterffi_register_peer(Router self, Ref<RemoteAdapterFFI> adapter) {
  // The router holds a share of the adapter's connection (the connection is
  // closed when the last share goes); the exported wrapper's reference taken
  // over here is given up on return. An adapter made in the parent process
  // is refused as any of its own calls is (its peer id and manifest sit
  // behind locks that threads of the parent may hold).
  if (self->made_in_parent() || adapter->connection().inherited()) return unexpected(closed_in_child_error());
  auto registered = self->register_peer(*adapter);
  if (!registered.ok()) {
    return unexpected(FfiError::rejected("INVALID_INPUT", std::string(connect::remote::to_text(registered.error()))));
  }
  return std::move(registered).value();
}

void multipeerrouterffi_unregister_peer(Router self, std::string peer_id) {
  if (self->made_in_parent()) return;
  self->unregister_peer(peer_id);
}

}  // namespace exports
}  // namespace korva::ffi
