// MultiPeerRouterFFI: the exported face of one MultiPeerRouter (host id
// "multi-peer-router"), which it owns: the router lives exactly as long as
// the object. The router keeps its own reference to the adapter inside each
// registered RemoteAdapterFFI, so the host may free its adapter handle after
// registering it. Freeing the object closes no connection.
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
