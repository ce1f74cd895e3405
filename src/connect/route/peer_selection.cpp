/*
 * Implements the selection steps. requirement_of maps an op to its capability and preferred role.
 * choose_peer_for_op narrows a list of candidate pointers step by step, refuses with
 * no_capable_peer as soon as a step empties it, and otherwise returns the lowest peer id.
 * select_peer_for_op is a by-value front end that borrows the span and copies the winner. Nothing
 * is cached between calls, so the outcome depends only on the candidates, the op and the payload.
 */
#include "connect/route/peer_selection.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "connect/core/dispatch.hpp"
#include "connect/core/scope_rules.hpp"
#include "operations/ports/port_ops.hpp"

namespace korva::connect::remote {

namespace ports = operations::ports;

namespace {

using operations::KorvaRejectCode;

// Used as both the "kind" and the "wire_code" detail of every refusal.
constexpr std::string_view kNoCapablePeer = "no_capable_peer";

struct OpRequirement {
  std::string_view capability;
  std::string_view preferred_role;  // empty: no preference
};

// The capability (and preferred role) of every op a router may be asked to
// route. "port.host.list_peer_manifests" has no row: a router answers the
// manifest queries itself.
std::optional<OpRequirement> requirement_of(std::string_view op) {
  // Checked first: a tool op requires a capability spelled exactly like the op, with no role
  // preference.
  if (op.starts_with("tools.")) return OpRequirement{op, {}};
  if (op == "check") return OpRequirement{core::kCapabilityBaseline, "checker"};
  if (op == "upsert" || op == "relate" || op == "promote") {
    return OpRequirement{core::kCapabilityBaseline, {}};
  }
  if (op == "assemble") return OpRequirement{core::kCapabilityBaseline, "assembler"};
  if (op == "project" || op == "compute") {
    // Project and compute also prefer peers whose roles list the computable capability string
    // itself.
    return OpRequirement{core::kCapabilityComputable, core::kCapabilityComputable};
  }
  if (op == "extract") return OpRequirement{core::kCapabilityExtraction, {}};
  // The checks run in order and the first match decides, so an op matching an earlier row never
  // reaches this one.
  if (op == ports::kOpKnowledgeGet || op == ports::kOpKnowledgePut || op == ports::kOpRelationGet ||
      op == ports::kOpRelationPut || op == core::kOpListKnowledgeEntries || op == core::kOpListTimelineEvents ||
      op == ports::kOpFindingPut || op == ports::kOpRuleList) {
    return OpRequirement{core::kCapabilityBaseline, {}};
  }
  if (op == ports::kOpComputableProject || op == ports::kOpComputableCompute) {
    return OpRequirement{core::kCapabilityComputable, {}};
  }
  if (op == core::kOpListForkTimelineEvents) return OpRequirement{core::kCapabilityFork, {}};
  // Every op not matched above, the manifest queries included, gets no requirement and is refused
  // by choose_peer_for_op.
  return std::nullopt;
}

template <class List>
bool lists(const List& list, std::string_view s) {
  // True when some element equals `s`; an empty list never matches.
  return std::any_of(list.begin(), list.end(), [s](const auto& e) {
    if constexpr (std::is_same_v<std::decay_t<decltype(e)>, std::string>) {
      return e == s;
    } else {
      return e.as_str() == s;
    }
  });
}

// The payload's own string member, else the same member of its "scope"
// object, else none.
std::optional<std::string_view> payload_text(const json::Value& payload, std::string_view key) {
  // A top-level string wins. A non-string top-level value is skipped and the scope's member is
  // tried, so {"namespace": 5, "scope": {"namespace": "a"}} yields "a".
  if (const json::Value* v = payload.get(key)) {
    if (auto s = v->if_string()) return s;
  }
  if (const json::Value* scope = payload.get("scope")) {
    if (const json::Value* v = scope->get(key)) {
      if (auto s = v->if_string()) return s;
    }
  }
  return std::nullopt;
}

// quoted("no peer advertises namespace ", "a") gives: no peer advertises namespace "a".
std::string quoted(std::string_view prefix, std::string_view text) {
  std::string r(prefix);
  r += '"';
  r += text;
  r += '"';
  return r;
}

using Candidates = std::vector<const SelectablePeer*>;

// Keeps the candidates that satisfy `keep`, in their order.
template <class Pred>
void narrow(Candidates& c, Pred keep) {
  // remove_if keeps the surviving candidates in their relative order.
  c.erase(std::remove_if(c.begin(), c.end(), [&](const SelectablePeer* p) { return !keep(*p); }), c.end());
}

}  // namespace

operations::KorvaReject no_capable_peer(std::string_view op, std::string reason) {
  std::string message = "no capable peer for ";
  message += op;
  message += ": ";
  message += reason;
  json::Object details;
  details.insert_or_assign("kind", kNoCapablePeer);
  details.insert_or_assign("op", op);
  details.insert_or_assign("wire_code", kNoCapablePeer);
  // The message reads "no capable peer for {op}: {reason}".
  return operations::KorvaReject{KorvaRejectCode::CapabilityPortMissing, std::move(message), std::move(details)};
}

operations::KorvaResult<SelectablePeer> select_peer_for_op(std::span<const SelectablePeer> peers, std::string_view op,
                                                           const json::Value& payload) {
  Candidates all;
  all.reserve(peers.size());
  // Pointers into `peers`, valid for this call only, which is why the winner is copied before
  // returning.
  for (const SelectablePeer& p : peers) all.push_back(&p);
  auto chosen = choose_peer_for_op(all, op, payload);
  if (!chosen) return unexpected(std::move(chosen).error());
  return SelectablePeer(**chosen);
}

operations::KorvaResult<const SelectablePeer*> choose_peer_for_op(std::span<const SelectablePeer* const> peers,
                                                                  std::string_view op, const json::Value& payload) {
  auto refuse = [op](std::string reason) { return unexpected(no_capable_peer(op, std::move(reason))); };
  // An empty span is refused before the op is looked up, so with zero peers even an unknown op
  // gets this reason.
  if (peers.empty()) return refuse("no established peer registered");
  const std::optional<OpRequirement> req = requirement_of(op);
  if (!req) return refuse(quoted("no capability mapping for unknown op ", op));

  Candidates c;
  c.reserve(peers.size());
  for (const SelectablePeer* p : peers) {
    if (lists(p->manifest.capabilities, req->capability)) c.push_back(p);
  }
  if (c.empty()) return refuse(quoted("no peer advertises capability ", req->capability));

  // Ownership is required on top of the op's capability only when
  // core::requires_ownership_capability says so for this op and payload.
  if (core::requires_ownership_capability(op, payload)) {
    narrow(c, [](const SelectablePeer& p) { return lists(p.manifest.capabilities, core::kCapabilityOwnership); });
    if (c.empty()) return refuse(quoted("no peer advertises capability ", core::kCapabilityOwnership));
  }

  if (const auto ns = payload_text(payload, "namespace")) {
    narrow(c, [ns](const SelectablePeer& p) { return lists(p.manifest.namespaces, *ns); });
    if (c.empty()) return refuse(quoted("no peer advertises namespace ", *ns));
  }

  if (const auto key = payload_text(payload, "scope_key")) {
    narrow(c, [key](const SelectablePeer& p) {
      // A peer without an authority stays a candidate; only an authority with a different scope
      // key excludes it.
      return !p.manifest.authority || p.manifest.authority->scope_key.as_str() == *key;
    });
    if (c.empty()) return refuse(quoted("no peer authority scope key matches ", *key));
  }

  if (!req->preferred_role.empty()) {
    const std::string_view role = req->preferred_role;
    auto has_role = [role](const SelectablePeer* p) { return lists(p->manifest.roles, role); };
    // The set is narrowed only when some candidate has the role, so the preference never empties
    // it. The final min_element therefore always has a candidate, since every earlier step refuses
    // on empty.
    if (std::any_of(c.begin(), c.end(), has_role)) {
      narrow(c, [&](const SelectablePeer& p) { return has_role(&p); });
    }
  }

  // std::string orders by unsigned bytes, a proper prefix first.
  return *std::min_element(c.begin(), c.end(),
                           [](const SelectablePeer* a, const SelectablePeer* b) { return a->peer_id < b->peer_id; });
}

}  // namespace korva::connect::remote
