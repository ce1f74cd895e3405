/*
 * Implements the exported loopback functions: the pair constructor wraps each core loopback end in
 * its own LoopbackTransport handle, the pair's client and server return new references to those
 * handles, and send, recv and close forward to the wrapped core end through
 * ffi_block_on_transport.
 */
#include "connect/ffi/loopback_objects.hpp"

#include "connect/ffi/exports.hpp"
#include "connect/ffi/transport_bridge.hpp"

namespace korva::ffi::exports {

// One core pair yields two ends; the client and server are moved into their handles.
Ref<LoopbackTransportPair> loopback_transport_pair() {
  auto [client, server] = connect::remote::loopback_transport_pair();
  return Ref<LoopbackTransportPair>::make(Ref<LoopbackTransport>::make(std::move(client)),
                                          Ref<LoopbackTransport>::make(std::move(server)));
}

Ref<LoopbackTransport> loopbacktransportpair_client(Ref<LoopbackTransportPair> self) { return self->client(); }
Ref<LoopbackTransport> loopbacktransportpair_server(Ref<LoopbackTransportPair> self) { return self->server(); }

Result<void, TransportError> loopbacktransport_send(Ref<LoopbackTransport> self, std::string envelope) {
  return ffi_block_on_transport(self->end()->send(std::move(envelope)));
}

Result<std::string, TransportError> loopbacktransport_recv(Ref<LoopbackTransport> self) {
  return ffi_block_on_transport(self->end()->recv());
}

Result<void, TransportError> loopbacktransport_close(Ref<LoopbackTransport> self) {
  return ffi_block_on_transport(self->end()->close());
}

}  // namespace korva::ffi::exports
