#include "connect/transport/loopback.hpp"

#include <atomic>
#include <deque>
#include <memory>
#include <optional>

#include "connect/runtime/named_mutex.hpp"
#include "connect/runtime/wait_queue.hpp"

namespace korva::connect::remote {

namespace detail {

class LoopbackChannel {
  using Waiters = rt::WaitQueue<std::optional<Bytes>>;  // a message, or nullopt once closed

 public:
  Result<void, TransportError> push(Bytes message) {
    if (closed_.load(std::memory_order_acquire)) return unexpected(TransportError::closed());
    Waiters::Taken waiter;
    {
      auto q = messages_.lock();
      // Tested again under the lock: a close that set the flag after our
      // first look may already have emptied the queues, and the message
      // would be queued but never delivered.
      if (closed_.load(std::memory_order_acquire)) return unexpected(TransportError::closed());
      waiter = waiters_.pop();
      if (!waiter) q->push_back(std::move(message));
    }
    if (waiter) std::move(waiter).complete(std::move(message));
    return {};
  }

  // The wait of a receive. `claim` is the receive's hold on the connection's
  // ends (in its frame): released as the receive starts, so that a waiting
  // receive keeps no end alive.
  auto pop(std::shared_ptr<LoopbackConnection>* claim) { return waiters_.wait(PopAttempt{this, claim}); }

  void close() {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    std::deque<Bytes> discarded;  // released after the lock
    Waiters::TakenAll waiting = [&] {
      auto q = messages_.lock();
      discarded.swap(*q);
      return waiters_.take_all();
    }();
    std::move(waiting).complete_each(std::nullopt);  // each waiting receive fails with Closed
  }

 private:
  struct PopAttempt {
    LoopbackChannel* channel;
    std::shared_ptr<LoopbackConnection>* claim;

    std::optional<std::optional<Bytes>> operator()(Waiters::Enqueue enqueue) const {
      // Dropped on return, after the lock: if it is the last hold on the
      // ends, nobody can send any more and the close it makes ends this
      // very wait with Closed.
      std::shared_ptr<LoopbackConnection> released = std::move(*claim);
      if (channel->closed_.load(std::memory_order_acquire)) return std::optional<Bytes>();
      auto q = channel->messages_.lock();
      // Tested again under the lock: a close that set the flag after our
      // first look may already have taken the waiters, and would never see
      // ours.
      if (channel->closed_.load(std::memory_order_acquire)) return std::optional<Bytes>();
      if (!q->empty()) {
        std::optional<Bytes> m(std::move(q->front()));
        q->pop_front();
        return m;
      }
      enqueue();
      return std::nullopt;
    }
  };

  rt::NamedMutex<std::deque<Bytes>> messages_{"loopback channel lock"};
  Waiters waiters_;  // changed together with messages_, under its lock
  std::atomic<bool> closed_{false};
};

// The memory of a connection: kept by its ends and by every receive that
// waits on it.
struct LoopbackChannels {
  LoopbackChannel channels[2];
};

}  // namespace detail

// What the two ends (and operations not yet started) share. When the last of
// them is gone nobody can send any more: the connection closes, every
// receive still waiting ends with Closed, and the memory goes with it.
struct detail::LoopbackConnection {
  std::shared_ptr<LoopbackChannels> shared = std::make_shared<LoopbackChannels>();

  LoopbackConnection() = default;
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;
  ~LoopbackConnection() {
    for (LoopbackChannel& c : shared->channels) {
      try {
        c.close();
      } catch (...) {
        // A poisoned channel lock: that channel's state cannot be trusted,
        // and its waiters are left as they are.
      }
    }
  }
};

namespace {

using Connection = std::shared_ptr<detail::LoopbackConnection>;

int send_channel(LoopbackTransport::Side side) { return side == LoopbackTransport::Side::Client ? 0 : 1; }
int recv_channel(LoopbackTransport::Side side) { return side == LoopbackTransport::Side::Client ? 1 : 0; }

rt::Async<Result<void, TransportError>> loopback_send(Connection c, int channel, Bytes message) {
  co_return c->shared->channels[channel].push(std::move(message));
}

rt::Async<Result<Bytes, TransportError>> loopback_recv(Connection c, int channel) {
  std::shared_ptr<detail::LoopbackChannels> shared = c->shared;
  std::optional<Bytes> m = co_await shared->channels[channel].pop(&c);
  if (!m) co_return unexpected(TransportError::closed());
  co_return std::move(*m);
}

rt::Async<Result<void, TransportError>> loopback_close(Connection c) {
  c->shared->channels[0].close();
  c->shared->channels[1].close();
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
  auto connection = std::make_shared<detail::LoopbackConnection>();
  return {std::make_shared<LoopbackTransport>(connection, LoopbackTransport::Side::Client),
          std::make_shared<LoopbackTransport>(connection, LoopbackTransport::Side::Server)};
}

}  // namespace korva::connect::remote
