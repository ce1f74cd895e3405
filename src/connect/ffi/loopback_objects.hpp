// The exported in-memory connection: LoopbackTransportPair and its two
// ffi::LoopbackTransport ends, each wrapping one end of the core loopback
// pair. send, recv and close block the calling host thread on the runtime
// (also when the caller is a host transport callback on a pool thread); a
// fault becomes TransportError::Io "internal panic: {}". Dropping an end or
// the pair never closes the connection.
#pragma once

#include <memory>
#include <utility>

#include "connect/ffi/handle.hpp"
#include "connect/transport/loopback.hpp"

namespace korva::ffi {

class LoopbackTransport final : public Exported {
 public:
  explicit LoopbackTransport(std::shared_ptr<connect::remote::LoopbackTransport> end)
      : end_(std::move(end)) {}
  const std::shared_ptr<connect::remote::LoopbackTransport>& end() const noexcept { return end_; }

 private:
  std::shared_ptr<connect::remote::LoopbackTransport> end_;
};

class LoopbackTransportPair final : public Exported {
 public:
  LoopbackTransportPair(Ref<LoopbackTransport> client, Ref<LoopbackTransport> server)
      : client_(std::move(client)), server_(std::move(server)) {}
  // Every call returns a new reference to the same end.
  Ref<LoopbackTransport> client() const noexcept { return client_.share(); }
  Ref<LoopbackTransport> server() const noexcept { return server_.share(); }

 private:
  Ref<LoopbackTransport> client_;
  Ref<LoopbackTransport> server_;
};

}  // namespace korva::ffi
