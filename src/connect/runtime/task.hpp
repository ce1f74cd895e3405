// Spawning tasks on the runtime, and the Task handle.
//
//   rt::Task<int> t = rt::spawn(compute(args));   // runs on the workers
//   t.abort();                                     // any thread, any time
//   rt::Result<int, rt::JoinError> r = co_await t.join();
//
// - A task runs until its body ends. abort() ends it at its next suspension
//   point (the wait it is in, or its next co_await) by throwing rt::Aborted
//   through it, which releases everything it holds; its joiner then sees
//   JoinError::Aborted. A wait whose result had already arrived still
//   returns it (nothing handed to the task is lost); the abort then takes
//   effect at the following co_await. Aborting a finished task changes
//   nothing.
// - A fault (exception) inside a task ends that task only; its joiner sees
//   JoinError::Faulted carrying the fault.
// - Dropping the Task handle does not stop the task (it runs on, detached).
#pragma once

#include <coroutine>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "common/result.hpp"
#include "connect/runtime/async.hpp"
#include "connect/runtime/oneshot.hpp"
#include "connect/runtime/runtime.hpp"
#include "connect/runtime/task_core.hpp"

namespace korva::rt {

// How a joined task failed to produce its value.
struct JoinError {
  enum Kind : std::uint8_t {
    Aborted,  // ended by abort()
    Faulted,  // ended by a fault
  };
  Kind kind = Aborted;
  std::string message;       // "task aborted", or the fault's what() ("unknown fault" if none)
  std::exception_ptr fault;  // Faulted only
};

namespace detail {

// The join result of a task that ended with `out`.
template <class T>
Result<T, JoinError> join_result(Outcome<T>&& out) {
  if (out.is_aborted()) return korva::unexpected(JoinError{JoinError::Aborted, Aborted().what(), nullptr});
  if (out.is_fault()) {
    std::string message = "unknown fault";
    try {
      std::rethrow_exception(out.fault_ptr());
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
    return korva::unexpected(JoinError{JoinError::Faulted, std::move(message), out.fault_ptr()});
  }
  if constexpr (std::is_void_v<T>) {
    return Result<void, JoinError>();
  } else {
    return Result<T, JoinError>(std::move(out.stored()));
  }
}

// Hands a spawned task's ending to its Task handle.
template <class T>
struct SendToJoiner {
  OneshotSender<Outcome<T>> tx;
  void operator()(Outcome<T> out) { (void)tx.send(std::move(out)); }
};

// A detached task's ending, fault included, goes nowhere.
struct Discard {
  void operator()(Outcome<void>) const noexcept {}
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;

  // Ends the task at its next suspension point. Any thread; idempotent.
  void abort() const noexcept {
    if (core_) core_->abort();
  }
  bool is_finished() const noexcept { return !core_ || core_->finished(); }

  // Waits for the task's end: its value, or how it failed. Call once: the
  // handle gives its result up to the returned operation (a second join
  // yields JoinError::Aborted with "task already joined").
  Async<Result<T, JoinError>> join() { return join_impl(std::move(done_)); }

 private:
  template <class U>
  friend Task<U> spawn(Async<U> body);
  template <class U>
  friend Task<U> spawn_now(Async<U> body);

  Task(detail::TaskRef core, OneshotReceiver<detail::Outcome<T>> done)
      : core_(std::move(core)), done_(std::move(done)) {}

  static Async<Result<T, JoinError>> join_impl(OneshotReceiver<detail::Outcome<T>> done) {
    auto r = co_await done.recv();
    if (!r.ok()) co_return korva::unexpected(JoinError{JoinError::Aborted, "task already joined", nullptr});
    co_return detail::join_result(std::move(*r));
  }

  detail::TaskRef core_;
  OneshotReceiver<detail::Outcome<T>> done_;
};

namespace detail {
// A new task on the runtime running `body`, not yet started.
template <class T, class Done>
std::pair<TaskRef, std::coroutine_handle<>> make_runtime_task(Async<T> body, Done done) {
  TaskRef core = make_task(runtime().executor());
  Root root = run_root<T>(core, std::move(body), std::move(done));
  return {std::move(core), root.release()};
}
}  // namespace detail

// Starts `body` as a new task on the runtime's workers.
template <class T>
Task<T> spawn(Async<T> body) {
  auto ch = oneshot<detail::Outcome<T>>();
  auto [core, start] = detail::make_runtime_task(std::move(body), detail::SendToJoiner<T>{std::move(ch.first)});
  core->wake(start);
  return Task<T>(std::move(core), std::move(ch.second));
}

// Like spawn, but the task's first step runs on the calling thread before
// spawn_now returns: by then the task has either finished or is suspended
// on its first wait (so, for example, a receive it makes is registered).
// Its later steps run on the workers.
template <class T>
Task<T> spawn_now(Async<T> body) {
  auto ch = oneshot<detail::Outcome<T>>();
  auto [core, start] = detail::make_runtime_task(std::move(body), detail::SendToJoiner<T>{std::move(ch.first)});
  core->run_now(start);
  return Task<T>(std::move(core), std::move(ch.second));
}

// Starts `body` as a task that nobody joins or aborts; its fault, if any,
// ends it silently.
inline void spawn_detached(Async<void> body) {
  auto [core, start] = detail::make_runtime_task(std::move(body), detail::Discard{});
  core->wake(start);
}

}  // namespace korva::rt
