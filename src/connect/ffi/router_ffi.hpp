// MultiPeerRouterFFI: the exported face of one MultiPeerRouter (host id
// "multi-peer-router"), which it owns: the router lives exactly as long as
// the object. The router keeps its own share of the connection of each
// registered RemoteAdapterFFI, so the host may free its adapter handle after
// registering it. Unregistering a peer or freeing the object closes a
// connection only when that was the last share of it (the host freed its
// adapter handles): then the call closes it and releases its host objects
// before it returns, as the last free of the adapter would.
//
// In a process forked after the router was made, the router is closed as
// its connections are: none of its locks is taken (a thread of the parent
// may have held one at the fork). list_peers is empty, unregister_peer does
// nothing, and every other method is refused as a closed connection's call
// (closed_in_child_error). The free of any of its handles lets go of the
// host objects of exactly the connections the router held at the fork, by
// the connection rule (host_connection.hpp). For that the object keeps its
// own record of them, under the lock that the fork handlers hold across
// fork, and changes it in one step with the router's registrations: the
// router's change is made inside that lock (register_peer's step), so no
// fork and no concurrent registration of the same id can come between the
// two.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "connect/ffi/handle.hpp"
#include "connect/ffi/releases.hpp"
#include "connect/route/multi_peer_router.hpp"

namespace korva::ffi {

class RemoteAdapterFFI;

class MultiPeerRouterFFI final : public Exported {
 public:
  explicit MultiPeerRouterFFI(std::shared_ptr<connect::remote::MultiPeerRouter> router)
      : router_(std::move(router)) {}
  connect::remote::MultiPeerRouter& router() const noexcept { return *router_; }

  static constexpr bool kAnswersInChild = true;
  void let_go_in_child() const noexcept override;

  // The router's register_peer and unregister_peer, with the record above
  // changed in the same step (a peer id registered again replaces its
  // connection, as in the router).
  Result<std::string, connect::remote::RegisterPeerError> register_peer(const RemoteAdapterFFI& adapter);
  void unregister_peer(std::string_view peer_id);

  // The peer ids of the record, in byte order: whose host objects a forked
  // child's free would let go of. For tests.
  std::vector<std::string> recorded_peer_ids() const;

 private:
  using Groups = std::map<std::string, std::weak_ptr<HostGroup>, std::less<>>;
  // Held only here; a routed call in progress keeps it alive until it ends.
  std::shared_ptr<connect::remote::MultiPeerRouter> router_;
  // Peer id to the host objects of its connection; under the members lock
  // (taken whole by let_go_in_child).
  mutable Groups groups_;
};

}  // namespace korva::ffi
