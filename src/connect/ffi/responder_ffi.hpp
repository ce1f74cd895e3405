// ConnectResponderFFI: the exported face of one serving connection
// (connect_responder_ffi). It holds one counted reference to the
// ConnectResponder and nothing else: the responder's own tasks hold further
// references, so freeing the object leaves an established session serving
// until close.
#pragma once

#include <memory>

#include "connect/ffi/handle.hpp"
#include "connect/serve/responder.hpp"

namespace korva::ffi {

class ConnectResponderFFI final : public Exported {
 public:
  explicit ConnectResponderFFI(std::shared_ptr<connect::remote::ConnectResponder> responder) noexcept
      : responder_(std::move(responder)) {}
  const std::shared_ptr<connect::remote::ConnectResponder>& responder() const noexcept { return responder_; }

 private:
  std::shared_ptr<connect::remote::ConnectResponder> responder_;
};

}  // namespace korva::ffi
