/*
 * Implements the router. register_peer and unregister_peer keep a map of entries by peer id beside
 * a registration order. Every routed call takes a fresh snapshot of the Established entries, lets
 * choose_peer_for_op pick one, looks that id's adapter up again under the peers lock, and forwards
 * the call from a coroutine helper. Each port method hands a shared_from_this pointer to such a
 * helper, which drops it once the adapter is chosen, so a running forwarded call keeps only its
 * adapter alive. The two manifest queries are answered from the snapshot through
 * aggregate_manifest, without contacting any peer.
 */
#include "connect/route/multi_peer_router.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "connect/core/scope_rules.hpp"
#include "connect/route/peer_selection.hpp"
#include "operations/ports/port_ops.hpp"
#include "operations/tools/capability_id.hpp"
#include "schemas/common/constrained.hpp"

namespace korva::connect::remote {

namespace {

using operations::ports::kOpKnowledgeGet;
using operations::ports::kOpKnowledgePut;
using operations::ports::kOpRelationGet;
using operations::ports::kOpRelationPut;
using operations::ports::kOpFindingPut;
using operations::ports::kOpRuleList;
using operations::KorvaResult;
using operations::ports::PortResult;

// The payload of ops whose selection reads nothing from it. An empty object gives payload_text
// neither "namespace" nor "scope_key", so those two steps never narrow the candidates.
json::Value empty_payload() { return json::Value(json::Object{}); }

// Wraps the scope as {"scope": ...}, the nested form that payload_text falls back to, so the
// scope's namespace and scope_key narrow the candidates.
json::Value scope_payload(const schemas::Scope& scope) {
  json::Object o;
  o.insert_or_assign("scope", schemas::to_value(scope));
  return json::Value(std::move(o));
}

// One routed call: select a peer for `op` (the router is released once the
// adapter is chosen), then forward `method` to it, once, and hand back its
// result unchanged. The adapter stays referenced until the call completes,
// whatever happens to the registry meanwhile.
template <class T, class Method, class... Args>
rt::Async<KorvaResult<T>> route(std::shared_ptr<const MultiPeerRouter> router, std::string_view op, json::Value payload,
                                Method method, Args... args) {
  // Selection returns a counted adapter taken from the registry, or the refusal that is handed
  // back unchanged.
  auto selected = router->select_for_op(op, payload);
  // The router pointer and the payload are released before the await, so the coroutine frame does
  // not keep the router or the payload alive during the forwarded call.
  router.reset();
  payload = json::Value();
  if (!selected) co_return unexpected(std::move(selected).error());
  std::shared_ptr<RoutedRemoteAdapter> adapter = std::move(selected).value();
  // Member-pointer call on the held adapter, with the by-value arguments moved in exactly once.
  // Its result or reject is returned as is, with no retry on another peer.
  co_return co_await (adapter.get()->*method)(std::move(args)...);
}

// Like route, but the capability id is itself the op. requirement_of maps any "tools." op to the
// capability of the same name, so only peers advertising that exact tool id qualify.
rt::Async<KorvaResult<json::Value>> route_tool(std::shared_ptr<const MultiPeerRouter> router, std::string capability_id,
                                               json::Value arguments) {
  // A malformed id fails with the parser's own error before any snapshot is taken, so the outcome
  // is the same with zero peers or many.
  if (auto parsed = operations::parse_tool_capability_id(capability_id); !parsed) {
    co_return unexpected(std::move(parsed).error());
  }
  auto selected = router->select_for_op(capability_id, empty_payload());
  router.reset();
  if (!selected) co_return unexpected(std::move(selected).error());
  std::shared_ptr<RoutedRemoteAdapter> adapter = std::move(selected).value();
  // The local shared pointer keeps the adapter alive until the invoke completes, even if the peer
  // is unregistered meanwhile.
  co_return co_await adapter->invoke_tool(std::move(capability_id), std::move(arguments));
}

// The frame's shared pointer keeps the router alive until own_manifest has run. There is no error
// branch: the aggregate converts into the success side.
rt::Async<KorvaResult<schemas::HostCapabilityManifest>> router_manifest(std::shared_ptr<const MultiPeerRouter> router) {
  co_return router->own_manifest();
}

rt::Async<KorvaResult<std::vector<schemas::HostCapabilityManifest>>> peer_manifests(
    std::shared_ptr<const MultiPeerRouter> router) {
  // connected_peers already returns independent copies, so each manifest is moved out instead of
  // copied again. The result is ordered by ascending peer id and is empty when no peer is
  // Established.
  std::vector<ConnectedPeer> peers = router->connected_peers();
  std::vector<schemas::HostCapabilityManifest> manifests;
  manifests.reserve(peers.size());
  for (ConnectedPeer& p : peers) manifests.push_back(std::move(p.manifest));
  co_return manifests;
}

// Appends each text of `list` to `out` the first time it is met.
template <class List>
void add_first_seen(const List& list, std::unordered_set<std::string_view>& seen, List& out) {
  for (const auto& item : list) {
    std::string_view text;
    // Plain strings are viewed directly; the constrained element types are read through as_str.
    if constexpr (std::is_same_v<std::decay_t<decltype(item)>, std::string>) {
      text = item;
    } else {
      text = item.as_str();
    }
    // The set holds views into the peers' lists, so those lists must outlive it. Because one set
    // per field is shared across all peers, a value listed by two peers is kept once, at its first
    // position. Example: [x, y] then [y, z] gives [x, y, z].
    if (seen.insert(text).second) out.push_back(item);
  }
}

}  // namespace

std::string_view to_text(RegisterPeerError error) noexcept {
  switch (error) {
    case RegisterPeerError::PeerIdUnavailable:
      return "registerPeer requires an adapter with an established connect session (verified remote peer id "
             "unavailable)";
    case RegisterPeerError::ManifestUnavailable:
      return "registerPeer requires an adapter with an established connect session (remote capability manifest "
             "unavailable)";
  }
  // Reached only for a value outside the two enumerators, which yields an empty text.
  return {};
}

// Builds pointers into `peers` and defers to the borrowed overload, so both overloads give the
// same manifest for the same order.
schemas::HostCapabilityManifest aggregate_manifest(std::string_view host_id, std::span<const ConnectedPeer> peers) {
  std::vector<const ConnectedPeer*> borrowed;
  borrowed.reserve(peers.size());
  for (const ConnectedPeer& p : peers) borrowed.push_back(&p);
  return aggregate_manifest(host_id, borrowed);
}

schemas::HostCapabilityManifest aggregate_manifest(std::string_view host_id,
                                                   std::span<const ConnectedPeer* const> peers) {
  // from_str fails on an empty id. Routers made by connect_multi_peer_router never have one,
  // because it substitutes the default; a direct caller passing "" gets a logic_error.
  auto id = schemas::NonEmptyString::from_str(host_id);
  if (!id) throw std::logic_error("router host_id is non-empty by construction");
  auto router_key = schemas::ExtensionsKey::from_str("router");
  if (!router_key) throw std::logic_error("'router' matches the extensions key pattern");

  schemas::HostCapabilityManifest m{.authority = std::nullopt,
                                    .capabilities = {},
                                    .extensions = {},
                                    .host_id = std::move(id).value(),
                                    .namespaces = {},
                                    .roles = {},
                                    .schema_version = schemas::NonZeroU64{1},
                                    .tools = {}};
  // Views into the peers' manifests, valid for this call because `peers` outlives it.
  std::unordered_set<std::string_view> capabilities, roles, namespaces, tool_ids;
  json::Array peer_ids;
  peer_ids.reserve(peers.size());
  for (const ConnectedPeer* p : peers) {
    add_first_seen(p->manifest.capabilities, capabilities, m.capabilities);
    add_first_seen(p->manifest.roles, roles, m.roles);
    add_first_seen(p->manifest.namespaces, namespaces, m.namespaces);
    for (const schemas::ToolDescriptor& tool : p->manifest.tools) {
      // The first descriptor of an id wins, even over a later one that
      // differs in its other fields.
      if (tool_ids.insert(tool.capability_id.as_str()).second) m.tools.push_back(tool);
    }
    // Every given peer id is listed in input order, including peers that contributed nothing new.
    peer_ids.emplace_back(p->peer_id);
  }
  // Only tools are sorted; capabilities, roles and namespaces keep first-seen order. Ids are
  // unique after deduplication, so the unstable std::sort still yields one deterministic order.
  std::sort(m.tools.begin(), m.tools.end(), [](const schemas::ToolDescriptor& a, const schemas::ToolDescriptor& b) {
    return a.capability_id.as_str() < b.capability_id.as_str();
  });
  json::Object router;
  router.insert_or_assign("peers", json::Value(std::move(peer_ids)));
  // The extensions map is empty up to here, so "router" is its only key.
  m.extensions.emplace(std::move(router_key).value(), std::move(router));
  return m;
}

MultiPeerRouter::MultiPeerRouter(Passkey, std::string host_id) : host_id_(std::move(host_id)) {}
MultiPeerRouter::~MultiPeerRouter() = default;

std::shared_ptr<MultiPeerRouter> connect_multi_peer_router(std::optional<std::string> host_id) {
  // An absent id and an empty id both become kDefaultRouterHostId; any other string is used as
  // given, which keeps aggregate_manifest's non-empty precondition.
  std::string id = host_id && !host_id->empty() ? std::move(*host_id) : std::string(kDefaultRouterHostId);
  // The passkey is private to the class and this friend, so a router only exists owned by a
  // shared_ptr. Every port method relies on that through shared_from_this.
  return std::make_shared<MultiPeerRouter>(MultiPeerRouter::Passkey{}, std::move(id));
}

namespace {
// The step of an owner without a record: the change alone.
constexpr auto kChangeAlone = [](std::string_view, auto&& change) { change(); };
}  // namespace

Result<std::string, RegisterPeerError> MultiPeerRouter::register_peer(std::shared_ptr<RoutedRemoteAdapter> adapter) {
  // With no owner record the step only runs the change, so both overloads share one code path.
  return register_peer(std::move(adapter), kChangeAlone);
}

void MultiPeerRouter::unregister_peer(std::string_view peer_id) { unregister_peer(peer_id, kChangeAlone); }

// A copy taken under the order lock. Registrations can change it as soon as it is returned.
std::vector<std::string> MultiPeerRouter::list_peers() const { return *order_.lock(); }

// Each adapter's current state is read under the peers lock. Entries share their ConnectedPeer, so
// the snapshot copies pointers, not manifests. A peer that leaves Established afterwards stays in
// a snapshot already taken.
MultiPeerRouter::Snapshot MultiPeerRouter::established() const {
  Snapshot snapshot;
  auto peers = peers_.lock();
  snapshot.reserve(peers->size());
  // The map walks in ascending byte order of the ids: the snapshot's order.
  for (const auto& [id, entry] : *peers) {
    if (entry.adapter->state() == RemoteAdapterState::Established) snapshot.push_back(entry.peer);
  }
  return snapshot;
}

namespace {
// Raw pointers into `snapshot`, valid only while it lives; each caller holds the snapshot in a
// local for the whole call.
std::vector<const ConnectedPeer*> borrow(const std::vector<std::shared_ptr<const ConnectedPeer>>& snapshot) {
  std::vector<const ConnectedPeer*> r;
  r.reserve(snapshot.size());
  for (const auto& p : snapshot) r.push_back(p.get());
  return r;
}
}  // namespace

std::vector<ConnectedPeer> MultiPeerRouter::connected_peers() const {
  const Snapshot snapshot = established();
  std::vector<ConnectedPeer> copies;
  copies.reserve(snapshot.size());
  // Deep copies, so callers can keep or move them without sharing the registry's entries.
  for (const auto& p : snapshot) copies.push_back(*p);
  return copies;
}

schemas::HostCapabilityManifest MultiPeerRouter::own_manifest() const {
  const Snapshot snapshot = established();
  // The snapshot local outlives aggregate_manifest, which reads through the borrowed pointers.
  return aggregate_manifest(host_id_, borrow(snapshot));
}

KorvaResult<std::shared_ptr<RoutedRemoteAdapter>> MultiPeerRouter::select_for_op(std::string_view op,
                                                                                 const json::Value& payload) const {
  const Snapshot snapshot = established();
  // Selection runs on the snapshot with no router lock held; the peers lock is taken only for the
  // lookup below.
  auto chosen = choose_peer_for_op(borrow(snapshot), op, payload);
  if (!chosen) return unexpected(std::move(chosen).error());
  const std::string& peer_id = (*chosen)->peer_id;
  {
    auto peers = peers_.lock();
    // The lookup is by id at this moment. If the peer was re-registered after the snapshot, the
    // adapter now registered under that id is returned.
    if (auto it = peers->find(peer_id); it != peers->end()) return it->second.adapter;
  }
  // The id left the registry between snapshot and lookup. The refusal has the same no_capable_peer
  // shape as a selection failure.
  return unexpected(no_capable_peer(op, "selected peer " + peer_id + " is no longer registered"));
}

// Get and put ops pass an empty payload, so no namespace or scope key narrows the candidates.
PortResult<schemas::KnowledgeEntry> MultiPeerRouter::get_knowledge_entry(std::string entry_id) {
  return route<schemas::KnowledgeEntry>(shared_from_this(), kOpKnowledgeGet, empty_payload(),
                                        &RoutedRemoteAdapter::get_knowledge_entry, std::move(entry_id));
}

PortResult<schemas::KnowledgeEntry> MultiPeerRouter::put_knowledge_entry(
    schemas::KnowledgeEntry entry, std::optional<std::uint64_t> expected_base_revision) {
  return route<schemas::KnowledgeEntry>(shared_from_this(), kOpKnowledgePut, empty_payload(),
                                        &RoutedRemoteAdapter::put_knowledge_entry, std::move(entry),
                                        expected_base_revision);
}

PortResult<schemas::Relation> MultiPeerRouter::get_relation(std::string relation_id) {
  return route<schemas::Relation>(shared_from_this(), kOpRelationGet, empty_payload(),
                                  &RoutedRemoteAdapter::get_relation, std::move(relation_id));
}

PortResult<schemas::Relation> MultiPeerRouter::put_relation(schemas::Relation relation,
                                                            std::optional<std::uint64_t> expected_base_revision) {
  return route<schemas::Relation>(shared_from_this(), kOpRelationPut, empty_payload(),
                                  &RoutedRemoteAdapter::put_relation, std::move(relation), expected_base_revision);
}

PortResult<std::vector<schemas::KnowledgeEntry>> MultiPeerRouter::list_knowledge_entries(schemas::Scope scope) {
  // The payload must be built from the scope before the scope is moved into the forwarded call;
  // otherwise selection would read a moved-from scope.
  json::Value payload = scope_payload(scope);
  return route<std::vector<schemas::KnowledgeEntry>>(shared_from_this(), core::kOpListKnowledgeEntries,
                                                     std::move(payload), &RoutedRemoteAdapter::list_knowledge_entries,
                                                     std::move(scope));
}

PortResult<std::vector<schemas::TimelineEvent>> MultiPeerRouter::list_timeline_events(schemas::Scope scope) {
  json::Value payload = scope_payload(scope);
  return route<std::vector<schemas::TimelineEvent>>(shared_from_this(), core::kOpListTimelineEvents, std::move(payload),
                                                    &RoutedRemoteAdapter::list_timeline_events, std::move(scope));
}

PortResult<std::vector<schemas::Finding>> MultiPeerRouter::put_findings(std::vector<schemas::Finding> findings) {
  return route<std::vector<schemas::Finding>>(shared_from_this(), kOpFindingPut, empty_payload(),
                                              &RoutedRemoteAdapter::put_findings, std::move(findings));
}

PortResult<std::vector<schemas::Rule>> MultiPeerRouter::list_rules(std::vector<std::string> rule_refs) {
  return route<std::vector<schemas::Rule>>(shared_from_this(), kOpRuleList, empty_payload(),
                                           &RoutedRemoteAdapter::list_rules, std::move(rule_refs));
}

rt::Async<KorvaResult<json::Value>> MultiPeerRouter::invoke_tool(std::string capability_id, json::Value arguments) {
  // route_tool validates the id before any selection.
  return route_tool(shared_from_this(), std::move(capability_id), std::move(arguments));
}

PortResult<schemas::HostCapabilityManifest> MultiPeerRouter::get_host_capability_manifest() {
  return router_manifest(shared_from_this());
}

PortResult<std::vector<schemas::HostCapabilityManifest>> MultiPeerRouter::list_peer_host_capability_manifests() {
  // Lists only Established peers, ascending by id, from the manifests read at registration.
  return peer_manifests(shared_from_this());
}

}  // namespace korva::connect::remote
