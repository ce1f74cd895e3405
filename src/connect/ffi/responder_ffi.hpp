// ConnectResponderFFI: the exported face of one serving connection
// (connect_responder_ffi). It holds a counted reference to the
// ConnectResponder and the host's share of the connection: when the last
// handle goes, the connection is closed and its host objects released
// before the call that let go returns (see host_connection.hpp).
#pragma once

#include <memory>

#include "connect/ffi/handle.hpp"
#include "connect/ffi/host_connection.hpp"
#include "connect/serve/responder.hpp"

namespace korva::ffi {

class ConnectResponderFFI final : public Exported {
 public:
  ConnectResponderFFI(std::shared_ptr<connect::remote::ConnectResponder> responder, std::shared_ptr<HostGroup> group,
                      std::shared_ptr<connect::remote::Transport> transport)
      : responder_(responder), connection_(std::move(group), std::move(transport), std::move(responder)) {}
  const std::shared_ptr<connect::remote::ConnectResponder>& responder() const noexcept { return responder_; }
  const HostConnection& connection() const noexcept { return connection_; }
  // In a forked child the connection reads as closed (its methods say so
  // themselves), and the free of a handle lets go of the child's copies of
  // its host objects (see host_connection.hpp).
  static constexpr bool kAnswersInChild = true;
  void let_go_in_child() const noexcept override { connection().let_go_if_inherited(); }

 private:
  std::shared_ptr<connect::remote::ConnectResponder> responder_;
  HostConnection connection_;
};

}  // namespace korva::ffi
