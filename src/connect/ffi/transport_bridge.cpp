#include "connect/ffi/transport_bridge.hpp"

#include <cxxabi.h>

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "connect/ffi/value_codec.hpp"
#include "connect/ffi/releases.hpp"
#include "connect/runtime/oneshot.hpp"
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

}  // namespace

using Received = Result<std::string, TransportError>;

// `pumping`: a receiving job is submitted or running; only it calls the
// host's `recv`, and only while a receive waits. It hands each outcome to
// the oldest waiting receive, or, when that receive gave up meanwhile,
// drops it. `ended`: the transport began to close or was dropped; no host
// `send` or `recv` starts from then on. The first close calls the host's
// `close`; later ones wait for it.
struct ForeignCallbackTransport::Receiver {
  Receiver(std::shared_ptr<TransportProxy> p, rt::BlockingPool* pl) : proxy(std::move(p)), pool(pl) {}

  bool is_ended() {
    std::lock_guard lock(mutex);
    return ended;
  }

  const std::shared_ptr<TransportProxy> proxy;
  rt::BlockingPool* const pool;
  std::mutex mutex;
  std::optional<Received> unread;
  rt::WaitQueue<Received> waiters;
  bool pumping = false;
  bool ended = false;
  bool close_started = false;
  std::optional<Result<void, TransportError>> closed_with;
  std::vector<rt::OneshotSender<Result<void, TransportError>>> close_waiters;
};

namespace {

using Receiver = ForeignCallbackTransport::Receiver;

// The transport whose host `close` runs on this thread. A host may let go of
// the connection inside that `close` (close a clone, free the last handle it
// kept): the close that call makes must not wait for the `close` it is
// running inside. Initial-exec, as in releases.cpp.
__attribute__((tls_model("initial-exec"))) thread_local const Receiver* t_closing_here = nullptr;

class ClosingHere {
 public:
  explicit ClosingHere(const Receiver* r) noexcept : outer_(t_closing_here) { t_closing_here = r; }
  ClosingHere(const ClosingHere&) = delete;
  ClosingHere& operator=(const ClosingHere&) = delete;
  ~ClosingHere() { t_closing_here = outer_; }

 private:
  const Receiver* outer_;
};

// The coroutines own what they use (parameters by value). The pool job is
// built before the co_await, never as a temporary inside its operand: g++ 12
// mishandles lambda temporaries in a co_await expression (double release).
// Each job drops its own reference inside its release scope, so that a
// release it causes is made before the job ends, on its thread.
rt::Async<Result<void, TransportError>> send_on_pool(std::shared_ptr<Receiver> r, std::string message) {
  if (r->is_ended()) co_return unexpected(TransportError::closed());
  try {
    rt::BlockingPool& pool = pool_or_runtime(r->pool);
    auto job = rt::run_blocking(pool, [r = std::move(r), message = std::move(message)]() mutable {
      return in_job_scope_holding(r, [&](const auto& held) -> Result<void, TransportError> {
        if (held->is_ended()) return unexpected(TransportError::closed());
        return held->proxy->send(message);
      });
    });
    co_return co_await std::move(job);
  } catch (const rt::Aborted&) {
    throw;
  } catch (...) {
    co_return failed_task("send task failed: ");
  }
}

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
    std::size_t given_up = 0;
    std::optional<rt::WaitQueue<Received>::TakenAll> closing;
    {
      // The host's `recv` is called only for a receive that waits, and
      // never once the transport began to close: the receives still
      // waiting then fail with Closed.
      std::lock_guard lock(r->mutex);
      if (r->ended) {
        r->pumping = false;
        closing.emplace(r->waiters.take_all());
      } else if (r->waiters.size() == 0) {
        r->pumping = false;
        return;
      } else {
        given_up = r->waiters.given_up();
      }
    }
    if (closing) {
      std::move(*closing).complete_each(unexpected(TransportError::closed()));
      return;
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
    }
    {
      // The receive that this message wakes takes its next step here (a
      // host's block_on caller is woken on its own thread): waking a worker
      // for it would cost a thread hand-off. Its next receive only waits
      // for this loop (it is still pumping), so the host's `recv` is never
      // called from inside the step; the loop goes on when it waits.
      rt::detail::Arrival here(pool_or_runtime(r->pool));
      std::move(waiter).complete(std::move(*got));
      here.run();
    }
  }
}

// With the receiver's lock held: starts the receiving job. Throws when no
// thread can take it (then nothing is started).
void start_receiving(const std::shared_ptr<Receiver>& r) {
  pool_or_runtime(r->pool).submit_keeping_free(
      [owned = r]() mutable { in_job_scope_holding(owned, [](const auto& held) { keep_receiving(held); }); },
      /*keep_free=*/1);
  r->pumping = true;
}

// With the receiver's lock held: the kept outcome (the next receive starts
// the loop again).
Received take_unread(const std::shared_ptr<Receiver>& r) {
  Received v = std::move(*r->unread);
  r->unread.reset();
  return v;
}

rt::Async<Received> receive(std::shared_ptr<Receiver> r) {
  auto wait = r->waiters.wait([&r](rt::WaitQueue<Received>::Enqueue enqueue) -> std::optional<Received> {
    std::lock_guard lock(r->mutex);
    if (r->ended) return unexpected(TransportError::closed());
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

rt::Async<Result<void, TransportError>> close_on_pool(std::shared_ptr<Receiver> r) {
  try {
    rt::BlockingPool& pool = pool_or_runtime(r->pool);
    auto job = rt::run_blocking(pool, [r = std::move(r)]() mutable {
      return in_job_scope_holding(r, [](const auto& held) {
        const ClosingHere here(held.get());
        return held->proxy->close();
      });
    });
    co_return co_await std::move(job);
  } catch (const rt::Aborted&) {
    throw;
  } catch (...) {
    co_return failed_task("close task failed: ");
  }
}

// The first close: no host call but this one starts from here on (the
// connection's other host objects included), and the host's `close` runs
// on the pool while the closer waits. Later closes wait for the first, but
// for one made inside the host's `close` itself (`inside_own_close`), which
// returns at once.
rt::Async<Result<void, TransportError>> close_once(std::shared_ptr<Receiver> r, bool inside_own_close) {
  std::optional<rt::OneshotReceiver<Result<void, TransportError>>> first_close;
  std::optional<rt::WaitQueue<Received>::TakenAll> receiving;
  {
    std::lock_guard lock(r->mutex);
    r->ended = true;
    // Without a receiving loop to fail them, the receives still waiting
    // fail here.
    if (!r->pumping) receiving.emplace(r->waiters.take_all());
  }
  if (receiving) std::move(*receiving).complete_each(unexpected(TransportError::closed()));
  {
    std::lock_guard lock(r->mutex);
    if (r->closed_with) co_return *r->closed_with;
    if (r->close_started && inside_own_close) co_return Result<void, TransportError>{};
    if (r->close_started) {
      auto [tx, rx] = rt::oneshot<Result<void, TransportError>>();
      r->close_waiters.push_back(std::move(tx));
      first_close.emplace(std::move(rx));
    }
    r->close_started = true;
  }
  if (first_close) {
    auto got = co_await first_close->recv();
    if (!got.ok()) co_return unexpected(TransportError::closed());
    co_return std::move(*got);
  }
  if (const auto& group = r->proxy->group()) group->close();
  auto op = close_on_pool(r);
  Result<void, TransportError> result = co_await std::move(op);
  std::vector<rt::OneshotSender<Result<void, TransportError>>> waiting;
  {
    std::lock_guard lock(r->mutex);
    r->closed_with = result;
    waiting.swap(r->close_waiters);
  }
  for (auto& tx : waiting) (void)tx.send(result);
  co_return result;
}

}  // namespace

Result<void, TransportError> TransportProxy::send(std::string_view message) const {
  const auto send = host_slot("send", table(kInterface).send);
  ByteBuffer envelope = buffer_copy(write_whole<ty::Bytes>(std::string(message)));
  CallStatus status{kStatusOk, empty_buffer()};
  ByteBuffer placeholder = empty_buffer();
  {
    const HostCall call = start_call();
    if (!call) {
      buffer_release(envelope);
      return unexpected(TransportError::closed());
    }
    send(handle(), envelope, &placeholder, &status);  // the host owns `envelope` now
  }
  return settle_void("send", status);
}

Result<std::string, TransportError> TransportProxy::recv() const {
  const auto recv = host_slot("recv", table(kInterface).recv);
  CallStatus status{kStatusOk, empty_buffer()};
  ByteBuffer ret = empty_buffer();
  {
    const HostCall call = start_call();
    if (!call) return unexpected(TransportError::closed());
    recv(handle(), &ret, &status);
  }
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
  // Called once the connection began to close: no HostCall (the close is
  // what the others wait behind).
  const auto close = host_slot("close", table(kInterface).close);
  CallStatus status{kStatusOk, empty_buffer()};
  ByteBuffer placeholder = empty_buffer();
  close(handle(), &placeholder, &status);
  return settle_void("close", status);
}

rt::Async<Result<void, TransportError>> ForeignCallbackTransport::send(connect::remote::Bytes message) {
  return send_on_pool(receiver_, std::move(message));
}

ForeignCallbackTransport::ForeignCallbackTransport(std::shared_ptr<TransportProxy> proxy, rt::BlockingPool* pool)
    : receiver_(std::make_shared<Receiver>(std::move(proxy), pool)) {}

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
  // Read here, on the thread that asks, before the operation runs anywhere.
  return close_once(receiver_, t_closing_here == receiver_.get());
}

void ForeignCallbackTransport::join_group(std::shared_ptr<HostGroup> group) noexcept {
  receiver_->proxy->join_group(std::move(group));
}

}  // namespace korva::ffi
