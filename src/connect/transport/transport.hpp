// Transport: the message-oriented connection a session runs over. The host
// supplies it (framing, addressing and security of the carrier are its
// business); the library's own implementation is the in-memory loopback
// pair (loopback.hpp).
//
// Callers share one transport among the tasks of a session
// (std::shared_ptr<Transport>) and call it from any thread, concurrently.
// Each operation returns an rt::Async that does its work when awaited.
// Implementations keep alive whatever a started operation needs, so the
// operation stays valid even if every caller drops its reference to the
// transport before it finishes (an aborted or timed-out caller may leave it
// running).
#pragma once

#include <string>

#include "common/result.hpp"
#include "connect/transport/transport_error.hpp"
#include "connect/runtime/async.hpp"

namespace korva::connect::remote {

// The bytes of one whole message. Held in a std::string so that JSON text
// moves in and out without a copy; any byte values are allowed.
using Bytes = std::string;

class Transport {
 public:
  virtual ~Transport() = default;

  // Hands over one whole message; completes when the transport has accepted
  // it (not when the peer has read it). Fails with Closed once the
  // connection has closed.
  virtual rt::Async<Result<void, TransportError>> send(Bytes message) = 0;
  // The next inbound message, waiting as long as none is there. Once the
  // connection has closed it fails with Closed promptly, also when it was
  // already waiting.
  virtual rt::Async<Result<Bytes, TransportError>> recv() = 0;
  // Releases the connection; calling it again does nothing and succeeds.
  virtual rt::Async<Result<void, TransportError>> close() = 0;
};

}  // namespace korva::connect::remote
