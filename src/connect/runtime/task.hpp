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

inline JoinError join_error_from_current() {
  try {
    throw;
  } catch (const rt::Aborted& e) {
    return JoinError{JoinError::Aborted, e.what(), nullptr};
  } catch (const std::exception& e) {
    return JoinError{JoinError::Faulted, e.what(), std::current_exception()};
  } catch (...) {
    return JoinError{JoinError::Faulted, "unknown fault", std::current_exception()};
  }
}

template <class T>
using JoinSender = OneshotSender<Result<T, JoinError>>;

template <class T>
Root run_task(TaskRef core, Async<T> body, JoinSender<T> done) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      core->set_finished();
      (void)done.send(Result<void, JoinError>());
    } else {
      T v = co_await std::move(body);
      core->set_finished();
      (void)done.send(Result<T, JoinError>(std::move(v)));
    }
  } catch (...) {
    core->set_finished();
    (void)done.send(korva::unexpected(join_error_from_current()));
  }
}

inline Root run_detached(TaskRef core, Async<void> body) {
  try {
    co_await std::move(body);
  } catch (...) {
    // A detached task's fault ends that task only.
  }
  core->set_finished();
}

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

  Task(detail::TaskRef core, OneshotReceiver<Result<T, JoinError>> done)
      : core_(std::move(core)), done_(std::move(done)) {}

  static Async<Result<T, JoinError>> join_impl(OneshotReceiver<Result<T, JoinError>> done) {
    auto r = co_await done.recv();
    if (!r.ok()) co_return korva::unexpected(JoinError{JoinError::Aborted, "task already joined", nullptr});
    co_return std::move(r).value();
  }

  detail::TaskRef core_;
  OneshotReceiver<Result<T, JoinError>> done_;
};

// Starts `body` as a new task on the runtime's workers.
template <class T>
Task<T> spawn(Async<T> body) {
  Runtime& rt = runtime();
  auto ch = oneshot<Result<T, JoinError>>();
  detail::TaskRef core = detail::make_task(rt.executor());
  detail::Root root = detail::run_task<T>(core, std::move(body), std::move(ch.first));
  core->wake(root.release());
  return Task<T>(std::move(core), std::move(ch.second));
}

// Like spawn, but the task's first step runs on the calling thread before
// spawn_now returns: by then the task has either finished or is suspended
// on its first wait (so, for example, a receive it makes is registered).
// Its later steps run on the workers.
template <class T>
Task<T> spawn_now(Async<T> body) {
  Runtime& rt = runtime();
  auto ch = oneshot<Result<T, JoinError>>();
  detail::TaskRef core = detail::make_task(rt.executor());
  detail::Root root = detail::run_task<T>(core, std::move(body), std::move(ch.first));
  core->run_now(root.release());
  return Task<T>(std::move(core), std::move(ch.second));
}

// Starts `body` as a task that nobody joins or aborts; its fault, if any,
// ends it silently.
inline void spawn_detached(Async<void> body) {
  Runtime& rt = runtime();
  detail::TaskRef core = detail::make_task(rt.executor());
  detail::Root root = detail::run_detached(core, std::move(body));
  core->wake(root.release());
}

}  // namespace korva::rt
