// Peer selection: which one of the established peers serves an op. A pure
// function of the candidates, the op and the op's payload, so that the same
// registry and the same request always reach the same peer:
//   1. the capability the op needs (tool ops their own id, the core ops and
//      port ops by table; any other op is refused);
//   2. for scope queries that declare a viewpoint, "ke-ownership" as well;
//   3. the requested namespace and authority scope key, when the payload
//      names them;
//   4. a role preference for a few ops (never a refusal);
//   5. the lowest peer id by byte order.
// The one refusal is "CAPABILITY_PORT_MISSING" with details kind and
// wire_code "no_capable_peer".
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "connect/route/connected_peer.hpp"
#include "json/value.hpp"
#include "operations/result.hpp"

namespace korva::connect::remote {

// A candidate of the selection: the same shape as a snapshot element.
using SelectablePeer = ConnectedPeer;

// "CAPABILITY_PORT_MISSING", "no capable peer for {op}: {reason}", details
// {"kind": "no_capable_peer", "op": op, "wire_code": "no_capable_peer"}.
operations::KorvaReject no_capable_peer(std::string_view op, std::string reason);

// The chosen peer (a copy of its id and manifest), or the refusal of the first
// step that leaves no candidate. `peers` may come in any order. Of the payload
// only string members are read: "namespace" (else scope.namespace) and
// "scope_key" (else scope.scope_key) narrow the candidates; a declared
// viewpoint is judged as the serving side judges it, so the array form of a
// scope counts too.
operations::KorvaResult<SelectablePeer> select_peer_for_op(std::span<const SelectablePeer> peers, std::string_view op,
                                                           const json::Value& payload);

// The same decision over borrowed candidates: the chosen one of `peers`
// (none of them null), copying nothing. For callers that hold their
// candidates shared rather than by value.
operations::KorvaResult<const SelectablePeer*> choose_peer_for_op(std::span<const SelectablePeer* const> peers,
                                                                  std::string_view op, const json::Value& payload);

}  // namespace korva::connect::remote
