/*
 * Joins two loopback transports through two one-way in-memory channels. The client sends on
 * channel 0 and receives on channel 1, and the server does the reverse, so each send reaches the
 * other side's recv. A push hands its message straight to the oldest receive still waiting, or
 * queues it if none waits. A pop takes the oldest queued message, or registers a oneshot to wait
 * on. Closing either transport closes both channels: queued messages are discarded, and every
 * waiting receive fails with Closed.
 */
#include "connect/remote/loopback.hpp"

#include <atomic>
#include <deque>
#include <optional>

#include "connect/runtime/named_mutex.hpp"
#include "connect/runtime/oneshot.hpp"

namespace korva::connect::remote {

namespace detail {

class LoopbackChannel {
 public:
  Result<void, TransportError> push(Bytes message) {
    // The flag is read once without the lock as a fast refusal, and again under the lock, because
    // a close may have drained the queues in between.
    if (closed_.load(std::memory_order_acquire)) return unexpected(TransportError::closed());
    std::deque<rt::OneshotSender<Bytes>> abandoned;  // released after the lock
    // The guard is declared after abandoned, so it is destroyed first and the abandoned senders
    // are dropped outside the lock.
    auto q = queues_.lock();
    if (closed_.load(std::memory_order_acquire)) return unexpected(TransportError::closed());
    while (!q->waiters.empty()) {
      rt::OneshotSender<Bytes> waiter = std::move(q->waiters.front());
      q->waiters.pop_front();
      // A sender whose receiver gave up hands the message back, so it goes to the next waiter, or
      // to the queue if no waiter takes it.
      std::optional<Bytes> back = waiter.send(std::move(message));
      if (!back) return {};
      message = std::move(*back);  // that receiver gave up: try the next
      abandoned.push_back(std::move(waiter));
    }
    q->messages.push_back(std::move(message));
    return {};
  }

  // The receiving half of pop(): the next message now, or a registered wait.
  struct Popped {
    std::optional<Bytes> message;
    std::optional<rt::OneshotReceiver<Bytes>> wait;
  };
  Result<Popped, TransportError> begin_pop() {
    if (closed_.load(std::memory_order_acquire)) return unexpected(TransportError::closed());
    auto q = queues_.lock();
    // Tested again under the lock: a close that set the flag after our first
    // look may already have drained the waiters, and would never see ours.
    if (closed_.load(std::memory_order_acquire)) return unexpected(TransportError::closed());
    Popped p;
    if (!q->messages.empty()) {
      p.message.emplace(std::move(q->messages.front()));
      q->messages.pop_front();
      return p;
    }
    auto ch = rt::oneshot<Bytes>();
    q->waiters.push_back(std::move(ch.first));
    p.wait.emplace(std::move(ch.second));
    return p;
  }

  void close() {
    // The exchange lets only the first close drain the channel; later closes return at once.
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    std::deque<Bytes> messages;
    std::deque<rt::OneshotSender<Bytes>> waiters;  // dropping them fails each waiting recv with Closed
    {
      // Both queues are swapped out under the lock, and their contents are destroyed after it is
      // released, when the function returns.
      auto q = queues_.lock();
      messages.swap(q->messages);
      waiters.swap(q->waiters);
    }
  }

 private:
  struct Queues {
    std::deque<Bytes> messages;
    std::deque<rt::OneshotSender<Bytes>> waiters;
  };
  rt::NamedMutex<Queues> queues_{"loopback channel lock"};
  std::atomic<bool> closed_{false};
};

}  // namespace detail

struct detail::LoopbackConnection {
  LoopbackChannel channels[2];
};

namespace {

using Connection = std::shared_ptr<detail::LoopbackConnection>;

// The client sends on channel 0 and the server on channel 1.
int send_channel(LoopbackTransport::Side side) { return side == LoopbackTransport::Side::Client ? 0 : 1; }
// Each side receives on the channel that the other side sends on.
int recv_channel(LoopbackTransport::Side side) { return side == LoopbackTransport::Side::Client ? 1 : 0; }

rt::Async<Result<void, TransportError>> loopback_send(Connection c, int channel, Bytes message) {
  co_return c->channels[channel].push(std::move(message));
}

rt::Async<Result<Bytes, TransportError>> loopback_recv(Connection c, int channel) {
  auto begun = c->channels[channel].begin_pop();
  if (!begun.ok()) co_return unexpected(std::move(begun).error());
  detail::LoopbackChannel::Popped& p = *begun;
  if (p.message) co_return std::move(*p.message);
  auto r = co_await p.wait->recv();
  // The wait fails only when its sender was dropped, which close does when it drains the waiters.
  if (!r.ok()) co_return unexpected(TransportError::closed());  // dropped by close
  co_return std::move(*r);
}

// Either side closes both directions, so the peer's sends and receives fail with Closed too.
rt::Async<Result<void, TransportError>> loopback_close(Connection c) {
  c->channels[0].close();
  c->channels[1].close();
  co_return Result<void, TransportError>();
}

}  // namespace

rt::Async<Result<void, TransportError>> LoopbackTransport::send(Bytes message) {
  return loopback_send(connection_, send_channel(side_), std::move(message));
}

rt::Async<Result<Bytes, TransportError>> LoopbackTransport::recv() {
  return loopback_recv(connection_, recv_channel(side_));
}

rt::Async<Result<void, TransportError>> LoopbackTransport::close() { return loopback_close(connection_); }

std::pair<std::shared_ptr<LoopbackTransport>, std::shared_ptr<LoopbackTransport>> loopback_transport_pair() {
  // Both ends share one connection, which lives until both transports and every running operation
  // let go of it.
  auto connection = std::make_shared<detail::LoopbackConnection>();
  return {std::make_shared<LoopbackTransport>(connection, LoopbackTransport::Side::Client),
          std::make_shared<LoopbackTransport>(connection, LoopbackTransport::Side::Server)};
}

}  // namespace korva::connect::remote
