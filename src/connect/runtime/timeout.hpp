// with_timeout: an operation bounded by a time limit.
//
//   auto r = co_await rt::with_timeout(std::chrono::milliseconds(5000), transport->recv());
//   if (!r.ok()) { /* rt::Elapsed: the limit passed first */ }
//
// The operation runs as a task of its own, started at once on the calling
// thread (its first step runs before the timer is even set, so an operation
// that completes without waiting always wins, even with a zero limit). When
// the limit passes, the operation is aborted at its suspension point; if it
// had completed by then (its wait was already satisfied) its value still
// wins, so nothing that was delivered to it is lost. Otherwise the result is
// Elapsed. Awaiting the operation's abort costs no more than its next
// scheduling step: every rt wait gives up at once, and a blocking job keeps
// running on its pool thread with its result dropped.
//
// A fault of the operation is rethrown. An abort of the awaiting task aborts
// the operation too, without waiting for it. The operation may outlive the
// caller's frame after an abort, so it must own what it uses.
#pragma once

#include <chrono>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "common/result.hpp"
#include "connect/runtime/async.hpp"
#include "connect/runtime/oneshot.hpp"
#include "connect/runtime/runtime.hpp"
#include "connect/runtime/sleep.hpp"
#include "connect/runtime/task_core.hpp"

namespace korva::rt {

// The time limit passed before the operation completed.
struct Elapsed {
  bool operator==(const Elapsed&) const = default;
};

namespace detail {

// Nobody can abort this task before its first step (it runs at once), so
// the await always starts, and capture() turns every ending into an Outcome.
template <class T>
Root run_bounded(TaskRef core, Async<T> op, OneshotSender<Outcome<T>> tx) {
  Outcome<T> out = co_await capture(std::move(op));
  core->set_finished();
  (void)tx.send(std::move(out));
}

struct AbortOnExit {
  TaskRef task;
  ~AbortOnExit() {
    if (task) task->abort();
  }
};

}  // namespace detail

template <class T>
Async<Result<T, Elapsed>> with_timeout(std::chrono::nanoseconds limit, Async<T> op) {
  const Clock::time_point deadline = detail::deadline_after(limit);
  auto ch = oneshot<detail::Outcome<T>>();
  detail::AbortOnExit child{detail::make_task(runtime().executor())};
  {
    detail::Root root = detail::run_bounded<T>(child.task, std::move(op), std::move(ch.first));
    child.task->run_now(root.release());
  }
  detail::Timer timer(deadline, [task = child.task] { task->abort(); });
  auto r = co_await ch.second.recv();
  if (!r.ok()) throw std::logic_error("bounded operation ended without an outcome");
  detail::Outcome<T>& out = *r;
  if (out.is_fault()) std::rethrow_exception(out.fault_ptr());
  if (out.is_aborted()) co_return korva::unexpected(Elapsed{});
  if constexpr (std::is_void_v<T>) {
    co_return Result<void, Elapsed>();
  } else {
    co_return Result<T, Elapsed>(std::move(out.stored()));
  }
}

}  // namespace korva::rt
