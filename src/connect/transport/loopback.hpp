// The in-memory loopback pair: two Transport ends connected inside one
// process, with no carrier (two hosts talking end to end in one process).
//
// - The client end sends into channel 0 and receives from channel 1; the
//   server end the other way round. Each channel is a first-in first-out
//   message queue without a bound, plus a first-in first-out queue of
//   waiting receivers, under one lock ("loopback channel lock").
// - Messages from one end arrive at the other end's recv in the order in
//   which the sends took the channel lock; waiting receivers are served in
//   the order in which they started waiting. A send never waits.
// - A receiver whose wait was given up (its task aborted, or a time-out
//   around it expired) leaves the waiter queue at once: the message goes to
//   the next waiter or to the queue, never to the abandoned one, and what
//   gave up costs nothing later (neither memory nor time of the next send).
// - close() on either end closes the whole connection for good: queued
//   messages are discarded, every waiting recv fails with Closed, and later
//   sends and receives on both ends fail with Closed. A send that races
//   with close() either delivers its message or fails with Closed; a recv
//   that races with it ends (with a message or Closed), never waits for
//   ever (the closed flag is tested again under the channel lock).
// - Dropping an end does not close the connection. Dropping both ends (and
//   every operation made from them that has not started yet) does: nobody
//   can send any more, so every receive still waiting ends with Closed and
//   the connection's memory is released.
#pragma once

#include <memory>
#include <utility>

#include "connect/transport/transport.hpp"

namespace korva::connect::remote {

namespace detail {
struct LoopbackConnection;
}

class LoopbackTransport final : public Transport {
 public:
  enum class Side { Client, Server };

  LoopbackTransport(std::shared_ptr<detail::LoopbackConnection> connection, Side side) noexcept
      : connection_(std::move(connection)), side_(side) {}

  rt::Async<Result<void, TransportError>> send(Bytes message) override;
  rt::Async<Result<Bytes, TransportError>> recv() override;
  rt::Async<Result<void, TransportError>> close() override;

  Side side() const noexcept { return side_; }

 private:
  std::shared_ptr<detail::LoopbackConnection> connection_;
  Side side_;
};

// A new connection with two empty, open channels: (client end, server end).
std::pair<std::shared_ptr<LoopbackTransport>, std::shared_ptr<LoopbackTransport>> loopback_transport_pair();

}  // namespace korva::connect::remote
