// with_timeout: an operation bounded by a time limit.
//
//   auto r = co_await rt::with_timeout(std::chrono::milliseconds(5000), transport->recv());
//   if (!r.ok()) { /* rt::Elapsed: the limit passed first */ }
//
// The operation runs in place, as part of the awaiting task, on its thread
// (inside block_on: on the host thread). Its first step runs before the
// timer is even set, so an operation that completes without waiting costs no
// timer and always wins, even with a zero limit. When the limit passes, the
// operation alone is aborted at its suspension point (its wait gives up and
// rt::Aborted unwinds it); the awaiting task then goes on with Elapsed. If
// the operation's wait had been satisfied by then, its value still wins, so
// nothing that was delivered to it is lost. Ending the operation costs no
// more than its next scheduling step: every rt wait gives up at once, and a
// blocking job keeps running on its pool thread with its result dropped.
//
// A fault of the operation is rethrown. An abort of the awaiting task ends
// the operation as well (the abort is rethrown). The operation must own what
// it uses beyond its own frame (take receivers and buffers by value).
#pragma once

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "common/result.hpp"
#include "connect/runtime/async.hpp"
#include "connect/runtime/runtime.hpp"
#include "connect/runtime/sleep.hpp"
#include "connect/runtime/task_core.hpp"

namespace korva::rt {

// The time limit passed before the operation completed.
struct Elapsed {
  bool operator==(const Elapsed&) const = default;
};

namespace detail {

// Runs `op` in the awaiting task, inside an abort scope that a timer aborts
// at `deadline`.
template <class T>
class Bounded {
 public:
  Bounded(Async<T> op, Clock::time_point deadline) noexcept : op_(std::move(op)), deadline_(deadline) {}

  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> parent) noexcept {
    task_ = parent.promise().task;
    const std::uint64_t scope = task_->enter(scope_);
    AsyncPromise<T>& op = op_.handle().promise();
    op.task = task_;
    op.continuation = parent;
    op_.handle().resume();  // its first step
    if (op.handshake.load(std::memory_order_acquire) == kChildDone) return false;
    // The operation waits: from here on it may go on on another thread, so
    // only the timer is set before the parent publishes its suspension.
    try {
      timer_ = Timer(deadline_, [task = TaskRef::share(task_), scope] { task->abort_scope(scope); });
    } catch (...) {
      task_->abort_scope(scope);  // no timer to be had: the limit counts as passed
    }
    return op.handshake.exchange(kParentSuspended, std::memory_order_acq_rel) != kChildDone;
  }

  Result<T, Elapsed> await_resume() {
    timer_.cancel();
    const bool elapsed = task_->leave(scope_);
    Outcome<T>& out = op_.handle().promise().outcome;
    if (out.is_aborted() && elapsed) return korva::unexpected(Elapsed{});
    if constexpr (std::is_void_v<T>) {
      out.get();
      return Result<void, Elapsed>();
    } else {
      return Result<T, Elapsed>(out.get());
    }
  }

 private:
  Async<T> op_;
  Clock::time_point deadline_;
  TaskCore* task_ = nullptr;
  AbortScope scope_;
  Timer timer_;
};

}  // namespace detail

template <class T>
Async<Result<T, Elapsed>> with_timeout(std::chrono::nanoseconds limit, Async<T> op) {
  co_return co_await detail::Bounded<T>(std::move(op), detail::deadline_after(limit));
}

}  // namespace korva::rt
