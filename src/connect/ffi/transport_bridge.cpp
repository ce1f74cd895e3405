#include "connect/ffi/transport_bridge.hpp"

#include <cxxabi.h>

#include <mutex>
#include <optional>
#include <utility>

#include "connect/ffi/value_codec.hpp"
#include "connect/runtime/run_blocking.hpp"
#include "connect/runtime/wait_queue.hpp"

namespace korva::ffi {

namespace {

constexpr std::string_view kInterface = "Transport";

Result<void, TransportError> settle_void(std::string_view method, CallStatus& status) {
  if (auto err = settle_host_status<TransportError>(method, status)) return unexpected(std::move(*err));
  return {};
}

rt::BlockingPool& pool_or_runtime(rt::BlockingPool* pool) {
  return pool != nullptr ? *pool : ffi_runtime().blocking_pool();
}

Unexpected<TransportError> failed_task(std::string_view prefix) {
  return unexpected(TransportError::io(std::string(prefix) + panic_payload_message(std::current_exception())));
}

// The coroutines own what they use (parameters by value). The pool job is
// built before the co_await, never as a temporary inside its operand: g++ 12
// mishandles lambda temporaries in a co_await expression (double release).
rt::Async<Result<void, TransportError>> send_on_pool(std::shared_ptr<TransportProxy> proxy, rt::BlockingPool* pool,
                                                     std::string message) {
  try {
    auto job = rt::run_blocking(pool_or_runtime(pool), [proxy = std::move(proxy), message = std::move(message)] {
      return proxy->send(message);
    });
    co_return co_await std::move(job);
  } catch (const rt::Aborted&) {
    throw;
  } catch (...) {
    co_return failed_task("send task failed: ");
  }
}

}  // namespace

using Received = Result<std::string, TransportError>;

// `pumping`: a receiving job is submitted or running; only it calls the
// host's `recv`. It hands each outcome to the oldest waiting receive, or,
// when none waits, keeps one message in `unread` and stops.
struct ForeignCallbackTransport::Receiver {
  Receiver(std::shared_ptr<TransportProxy> p, rt::BlockingPool* pl) : proxy(std::move(p)), pool(pl) {}

  const std::shared_ptr<TransportProxy> proxy;
  rt::BlockingPool* const pool;
  std::mutex mutex;
  std::optional<Received> unread;
  rt::WaitQueue<Received> waiters;
  bool pumping = false;
  bool ended = false;  // closed or dropped: nobody will read a message kept now
};

namespace {

using Receiver = ForeignCallbackTransport::Receiver;

// One host call, on the receiving thread; a fault ends only this call. A
// forced unwind (the host ended the thread inside its `recv`) passes.
Received receive_once(const TransportProxy& proxy) {
  try {
    return proxy.recv();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return failed_task("recv task failed: ");
  }
}

void keep_receiving(const std::shared_ptr<Receiver>& r) {
  for (;;) {
    std::size_t given_up;
    {
      std::lock_guard lock(r->mutex);
      given_up = r->waiters.given_up();
    }
    std::optional<Received> got;
    try {
      got.emplace(receive_once(*r->proxy));
    } catch (const abi::__forced_unwind&) {
      // The host's `recv` never returns: the waiting receives fail, the next
      // one starts a new loop.
      std::optional<rt::WaitQueue<Received>::TakenAll> waiting;
      {
        std::lock_guard lock(r->mutex);
        r->pumping = false;
        waiting.emplace(r->waiters.take_all());
      }
      try {
        std::move(*waiting).complete_each(
            unexpected(TransportError::io("recv task failed: the host's recv did not return (its thread ended)")));
      } catch (...) {
        // Out of memory for the text: nothing more can be done here.
      }
      throw;
    }
    rt::WaitQueue<Received>::Taken waiter;
    bool go_on = false;
    {
      std::lock_guard lock(r->mutex);
      waiter = r->waiters.pop();
      if (!waiter) {
        // Kept for the next receive, unless whoever it was received for is
        // gone: a message received that late is discarded.
        if (!r->ended && r->waiters.given_up() == given_up) r->unread = std::move(got);
        r->pumping = false;
        return;
      }
      go_on = got->ok() && !r->ended;
      if (!go_on) r->pumping = false;
    }
    {
      // The receive that this message wakes takes its next step here (a
      // host's block_on caller is woken on its own thread): waking a worker
      // for it would cost a thread hand-off. Its next receive only waits
      // for this loop (it is still pumping), so the host's `recv` is never
      // called from inside the step.
      rt::detail::Arrival here(pool_or_runtime(r->pool));
      std::move(waiter).complete(std::move(*got));
      here.run();
    }
    if (!go_on) return;
  }
}

// With the receiver's lock held: starts the receiving job. Throws when no
// thread can take it (then nothing is started).
void start_receiving(const std::shared_ptr<Receiver>& r) {
  pool_or_runtime(r->pool).submit_keeping_free([r] { keep_receiving(r); }, /*keep_free=*/1);
  r->pumping = true;
}

// With the receiver's lock held: the kept outcome, and the loop started
// again when the session goes on reading.
Received take_unread(const std::shared_ptr<Receiver>& r) {
  Received v = std::move(*r->unread);
  r->unread.reset();
  if (v.ok() && !r->ended) {
    try {
      start_receiving(r);
    } catch (...) {
      // The next receive tries again.
    }
  }
  return v;
}

rt::Async<Received> receive(std::shared_ptr<Receiver> r) {
  auto wait = r->waiters.wait([&r](rt::WaitQueue<Received>::Enqueue enqueue) -> std::optional<Received> {
    std::lock_guard lock(r->mutex);
    if (r->unread) return take_unread(r);
    if (!r->pumping) {
      try {
        start_receiving(r);
      } catch (...) {
        return failed_task("recv task failed: ");
      }
    }
    enqueue();
    return std::nullopt;
  });
  co_return co_await std::move(wait);
}

rt::Async<Result<void, TransportError>> close_on_pool(std::shared_ptr<TransportProxy> proxy, rt::BlockingPool* pool) {
  try {
    auto job = rt::run_blocking(pool_or_runtime(pool), [proxy = std::move(proxy)] { return proxy->close(); });
    co_return co_await std::move(job);
  } catch (const rt::Aborted&) {
    throw;
  } catch (...) {
    co_return failed_task("close task failed: ");
  }
}

}  // namespace

Result<void, TransportError> TransportProxy::send(std::string_view message) const {
  const auto send = host_slot("send", table(kInterface).send);
  ByteBuffer envelope = buffer_copy(write_whole<ty::Bytes>(std::string(message)));
  CallStatus status{kStatusOk, empty_buffer()};
  ByteBuffer placeholder = empty_buffer();
  send(handle(), envelope, &placeholder, &status);  // the host owns `envelope` now
  return settle_void("send", status);
}

Result<std::string, TransportError> TransportProxy::recv() const {
  const auto recv = host_slot("recv", table(kInterface).recv);
  CallStatus status{kStatusOk, empty_buffer()};
  ByteBuffer ret = empty_buffer();
  recv(handle(), &ret, &status);
  OwnedBuffer owned(ret);
  if (auto err = settle_host_status<TransportError>("recv", status)) return unexpected(std::move(*err));
  const std::string_view bytes = host_buffer_view("recv", "buffer", owned);
  try {
    return read_whole<ty::Bytes>(bytes);
  } catch (const LiftError& e) {
    throw std::runtime_error(std::string("host recv returned an unreadable buffer: ") + e.what());
  }
}

Result<void, TransportError> TransportProxy::close() const {
  const auto close = host_slot("close", table(kInterface).close);
  CallStatus status{kStatusOk, empty_buffer()};
  ByteBuffer placeholder = empty_buffer();
  close(handle(), &placeholder, &status);
  return settle_void("close", status);
}

rt::Async<Result<void, TransportError>> ForeignCallbackTransport::send(connect::remote::Bytes message) {
  return send_on_pool(proxy_, pool_, std::move(message));
}

ForeignCallbackTransport::ForeignCallbackTransport(std::shared_ptr<TransportProxy> proxy, rt::BlockingPool* pool)
    : proxy_(std::move(proxy)), pool_(pool), receiver_(std::make_shared<Receiver>(proxy_, pool)) {}

namespace {
void end_receiving(ForeignCallbackTransport::Receiver& r) {
  std::lock_guard lock(r.mutex);
  r.ended = true;
}
}  // namespace

ForeignCallbackTransport::~ForeignCallbackTransport() { end_receiving(*receiver_); }

rt::Async<Result<connect::remote::Bytes, TransportError>> ForeignCallbackTransport::recv() {
  return receive(receiver_);
}

rt::Async<Result<void, TransportError>> ForeignCallbackTransport::close() {
  end_receiving(*receiver_);
  return close_on_pool(proxy_, pool_);
}

}  // namespace korva::ffi
