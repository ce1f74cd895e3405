// MultiPeerRouterFFI: the exported face of one MultiPeerRouter (host id
// "multi-peer-router"), which it owns: the router lives exactly as long as
// the object. The router keeps its own share of the connection of each
// registered RemoteAdapterFFI, so the host may free its adapter handle after
// registering it. Unregistering a peer or freeing the object closes a
// connection only when that was the last share of it (the host freed its
// adapter handles): then the call closes it and releases its host objects
// before it returns, as the last free of the adapter would.
#pragma once

#include <memory>

#include "connect/ffi/handle.hpp"
#include "connect/route/multi_peer_router.hpp"

namespace korva::ffi {

class MultiPeerRouterFFI final : public Exported {
 public:
  explicit MultiPeerRouterFFI(std::shared_ptr<connect::remote::MultiPeerRouter> router) noexcept
      : router_(std::move(router)) {}
  connect::remote::MultiPeerRouter& router() const noexcept { return *router_; }

 private:
  // Held only here; a routed call in progress keeps it alive until it ends.
  std::shared_ptr<connect::remote::MultiPeerRouter> router_;
};

}  // namespace korva::ffi
