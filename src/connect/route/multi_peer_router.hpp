// MultiPeerRouter: a registry of established dialing connections, keyed by
// the verified peer id of each remote host, that routes every baseline port
// operation and every tool invoke to one capable peer and presents the union
// of its connected peers' manifests as its own.
//
//   auto router = connect_multi_peer_router("hub");
//   router->register_peer(routed_remote_adapter(adapter));   // adapter established elsewhere
//   auto entry = co_await router->get_knowledge_entry("ke-1");  // one peer, chosen by selection
//
// The router dials, establishes and closes nothing: it keeps one counted
// reference per registered adapter and never closes a connection, not when a
// peer is replaced or unregistered nor when the router goes away.
//
// Routing: each call takes a fresh snapshot of the registered peers whose
// adapters are Established, chooses one with select_peer_for_op and forwards
// the call to it, once; the peer's result or reject comes back unchanged.
// No router lock is held while a forwarded call runs, and a forwarded call
// keeps its adapter until it completes, so unregistering a peer lets its
// running calls finish. The two manifest operations are answered from the
// registered manifests without contacting any peer.
//
// Locks: "peers lock" (the registry) before "order lock" (the registration
// order) whenever both are held; an adapter's state is read under the peers
// lock. A registration step's own lock (see register_peer) is taken before
// both. After every completed register_peer and unregister_peer the
// registered ids and the registration order hold the same set of ids.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "connect/route/connected_peer.hpp"
#include "connect/route/routed_remote_adapter.hpp"
#include "connect/runtime/named_mutex.hpp"
#include "json/value.hpp"
#include "operations/ports/baseline_ports.hpp"
#include "operations/result.hpp"
#include "schemas/data/host_capability_manifest.hpp"

namespace korva::connect::remote {

// Why an adapter cannot be registered (it has no established session yet).
enum class RegisterPeerError : std::uint8_t {
  PeerIdUnavailable,
  ManifestUnavailable,
};

// "registerPeer requires an adapter with an established connect session
// (verified remote peer id unavailable)", resp. "(remote capability manifest
// unavailable)".
std::string_view to_text(RegisterPeerError error) noexcept;

// The host id of a router given none (or an empty one).
inline constexpr std::string_view kDefaultRouterHostId = "multi-peer-router";

// The router's own manifest over a snapshot of connected peers (ascending by
// peer id): the first-seen unions of their capabilities, roles and
// namespaces; one tool descriptor per capability id (the first seen), sorted
// by capability id; no authority; schema_version 1; and the one extension
// "router": {"peers": [the peer ids in snapshot order]}. `host_id` must not be
// empty (a fault otherwise).
schemas::HostCapabilityManifest aggregate_manifest(std::string_view host_id, std::span<const ConnectedPeer> peers);
// The same over borrowed peers (none of them null).
schemas::HostCapabilityManifest aggregate_manifest(std::string_view host_id,
                                                   std::span<const ConnectedPeer* const> peers);

class MultiPeerRouter final : public operations::ports::BaselinePorts,
                              public std::enable_shared_from_this<MultiPeerRouter> {
  struct Passkey {};
  friend std::shared_ptr<MultiPeerRouter> connect_multi_peer_router(std::optional<std::string> host_id);

 public:
  // Use connect_multi_peer_router: routed calls keep the router alive.
  MultiPeerRouter(Passkey, std::string host_id);
  ~MultiPeerRouter() override;

  const std::string& host_id() const noexcept { return host_id_; }

  // Registers the adapter under its verified remote peer id with a copy of
  // its remote manifest, whatever its current state. A new id goes to the
  // end of the registration order; a known id keeps its place and its entry
  // is replaced (the manifest refreshed, the earlier adapter released but not
  // closed). Fails, changing nothing, when the adapter reports no (or an
  // empty) peer id, or no manifest.
  Result<std::string, RegisterPeerError> register_peer(std::shared_ptr<RoutedRemoteAdapter> adapter);
  // Removes the peer, if registered, from the registry and the order.
  void unregister_peer(std::string_view peer_id);

  // The same, for an owner that keeps a record of its own beside the
  // registrations and needs both to change in one step: the router calls
  // `step(peer_id, change)` once (not when registering fails, and whether or
  // not an unregistered id is registered), and the step calls `change()`
  // exactly once, under its own lock, beside its record's change. No router
  // lock is held when the step is called; `change` takes them. The adapter
  // is asked for its id and manifest before the step, and a replaced or
  // removed adapter is let go of after it returns, so neither happens under
  // the step's lock. A fault inside `change` (a poisoned lock, no memory)
  // changes no peer's adapter, and poisons the router's locks as any fault
  // under them does.
  template <class Step>
  Result<std::string, RegisterPeerError> register_peer(std::shared_ptr<RoutedRemoteAdapter> adapter, Step&& step);
  template <class Step>
  void unregister_peer(std::string_view peer_id, Step&& step);

  // Every registered peer id in registration order, established or not.
  std::vector<std::string> list_peers() const;
  // The registered peers whose adapters are Established, ascending by peer
  // id (UTF-8 bytes), each with a copy of the manifest registered for it.
  std::vector<ConnectedPeer> connected_peers() const;
  // The router's own manifest: aggregate_manifest over connected_peers().
  schemas::HostCapabilityManifest own_manifest() const;

  // The adapter of the peer that serves `op` with `payload`, chosen over a
  // fresh snapshot; or the no_capable_peer refusal, also when the chosen peer
  // was unregistered before its adapter was looked up ("selected peer {} is
  // no longer registered").
  operations::KorvaResult<std::shared_ptr<RoutedRemoteAdapter>> select_for_op(std::string_view op,
                                                                              const json::Value& payload) const;

  // Forwarded to one selected peer.
  operations::ports::PortResult<schemas::KnowledgeEntry> get_knowledge_entry(std::string entry_id) override;
  operations::ports::PortResult<schemas::KnowledgeEntry> put_knowledge_entry(
      schemas::KnowledgeEntry entry, std::optional<std::uint64_t> expected_base_revision) override;
  operations::ports::PortResult<schemas::Relation> get_relation(std::string relation_id) override;
  operations::ports::PortResult<schemas::Relation> put_relation(
      schemas::Relation relation, std::optional<std::uint64_t> expected_base_revision) override;
  operations::ports::PortResult<std::vector<schemas::KnowledgeEntry>> list_knowledge_entries(
      schemas::Scope scope) override;
  operations::ports::PortResult<std::vector<schemas::TimelineEvent>> list_timeline_events(
      schemas::Scope scope) override;
  operations::ports::PortResult<std::vector<schemas::Finding>> put_findings(
      std::vector<schemas::Finding> findings) override;
  operations::ports::PortResult<std::vector<schemas::Rule>> list_rules(std::vector<std::string> rule_refs) override;
  // The tool id is checked against the tool capability grammar before any
  // selection (an "INVALID_INPUT" reject, also on a router without peers).
  rt::Async<operations::KorvaResult<json::Value>> invoke_tool(std::string capability_id, json::Value arguments);

  // Answered by the router itself; never fail.
  operations::ports::PortResult<schemas::HostCapabilityManifest> get_host_capability_manifest() override;
  operations::ports::PortResult<std::vector<schemas::HostCapabilityManifest>> list_peer_host_capability_manifests()
      override;

 private:
  struct RegisteredPeer {
    // The id with the manifest as read at registration, never changed
    // afterwards (registering again puts a new one in place), so snapshots
    // share it instead of copying every manifest on every routed call.
    std::shared_ptr<const ConnectedPeer> peer;
    std::shared_ptr<RoutedRemoteAdapter> adapter;
  };
  using Snapshot = std::vector<std::shared_ptr<const ConnectedPeer>>;

  // The registered peers whose adapters are Established, ascending by id.
  Snapshot established() const;
  // Ordered by the ids' bytes, so a walk is already the snapshot's order.
  using PeerMap = std::map<std::string, RegisteredPeer, std::less<>>;

  std::string host_id_;
  mutable rt::NamedMutex<PeerMap> peers_{"peers lock"};
  mutable rt::NamedMutex<std::vector<std::string>> order_{"order lock"};
};

template <class Step>
Result<std::string, RegisterPeerError> MultiPeerRouter::register_peer(std::shared_ptr<RoutedRemoteAdapter> adapter,
                                                                      Step&& step) {
  // Both questions go to the adapter before the step and any router lock.
  std::optional<std::string> peer_id = adapter->remote_peer_id();
  if (!peer_id || peer_id->empty()) return unexpected(RegisterPeerError::PeerIdUnavailable);
  std::optional<schemas::HostCapabilityManifest> manifest = adapter->remote_manifest();
  if (!manifest) return unexpected(RegisterPeerError::ManifestUnavailable);

  auto entry = std::make_shared<const ConnectedPeer>(ConnectedPeer{*peer_id, std::move(*manifest)});
  std::optional<RegisteredPeer> replaced;  // released after the step, never inside it
  step(std::string_view(*peer_id), [&] {
    auto peers = peers_.lock();
    auto it = peers->find(*peer_id);
    if (it == peers->end()) {
      auto order = order_.lock();
      order->push_back(*peer_id);
      peers->emplace(*peer_id, RegisteredPeer{std::move(entry), std::move(adapter)});
    } else {
      replaced = std::exchange(it->second, RegisteredPeer{std::move(entry), std::move(adapter)});
    }
  });
  return std::move(*peer_id);
}

template <class Step>
void MultiPeerRouter::unregister_peer(std::string_view peer_id, Step&& step) {
  std::optional<RegisteredPeer> removed;  // released after the step
  step(peer_id, [&] {
    // Both locks together (peers, then order): taken one after the other, a
    // concurrent unregister/register/unregister of one id could leave it
    // routable but missing from the order, or listed but gone.
    auto peers = peers_.lock();
    auto order = order_.lock();
    if (auto it = peers->find(peer_id); it != peers->end()) {
      removed = std::move(it->second);
      peers->erase(it);
    }
    std::erase(*order, peer_id);
  });
}

// A new, empty router; an absent or empty host id becomes "multi-peer-router".
std::shared_ptr<MultiPeerRouter> connect_multi_peer_router(std::optional<std::string> host_id);

}  // namespace korva::connect::remote
