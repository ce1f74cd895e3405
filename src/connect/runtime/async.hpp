// Async<T>: the coroutine type of all asynchronous code in the library.
//
//   rt::Async<int> answer() { co_return 42; }
//   rt::Async<void> caller() { int v = co_await answer(); ... }
//
// An Async is lazy: calling the coroutine function only creates it; its body
// runs when it is awaited (co_await, which runs it as part of the awaiting
// task), spawned (rt::spawn) or run from a host thread (rt::block_on). It is
// move-only and awaited at most once, as an rvalue. A fault (exception)
// inside it propagates to whoever awaits it.
//
// Rules for writing coroutines (a suspended coroutine may resume on another
// thread, and an abort or a time-out may abandon it):
//   - take parameters by value; borrow nothing across a co_await unless its
//     owner outlives the coroutine;
//   - never make a capturing lambda a coroutine;
//   - hold no lock (std::mutex, NamedMutex) across a co_await;
//   - never block the thread inside a task: blocking work goes to
//     rt::run_blocking;
//   - do not keep the thread's identity (std::this_thread::get_id(), the
//     address of a thread_local) across a co_await: the next step may run on
//     another thread, and the compiler may reuse a value read before the
//     suspension.
// Every co_await in an Async is a point where an abort of its task ends it
// (by throwing rt::Aborted); a wait whose result has already arrived returns
// it first. Only rt awaitables can be awaited.
#pragma once

#include <atomic>
#include <coroutine>
#include <concepts>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

#include "connect/runtime/task_core.hpp"

namespace korva::rt {

template <class T>
class Async;

namespace detail {

struct Unit {};
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;

// A wait on a primitive (an awaiter with `using leaf_wait = void;`) decides
// about an abort itself, under the primitive's lock: a result that is
// already there wins; otherwise the wait is given up and it throws Aborted.
template <class A>
concept LeafWait = requires { typename std::remove_cvref_t<A>::leaf_wait; };

// What every promise of a task's coroutines shares: the task it belongs to.
// Every other co_await of an aborted task throws before it starts anything.
struct PromiseBase {
  TaskCore* task = nullptr;

  template <class A>
  A&& await_transform(A&& awaitable) {
    if constexpr (!LeafWait<A>) {
      if (task->abort_requested()) throw Aborted();
    }
    return std::forward<A>(awaitable);
  }
};

// Handshake between a child coroutine and its awaiting parent: whichever of
// "parent has suspended" and "child is done" happens second resumes the
// parent. A child that completes synchronously therefore returns to its
// parent without growing the stack, whatever the compiler does with
// symmetric transfer.
enum : int { kChildRunning = 0, kParentSuspended = 1, kChildDone = 2 };

// How an operation ended: its value, its fault, or its abort (rt::Aborted
// thrown through it). The one holder of "value or error" in the runtime: a
// coroutine's promise keeps it, and tasks, time-outs and blocking jobs pass
// it on.
template <class T>
class Outcome {
 public:
  Outcome() = default;
  static Outcome value(Stored<T> v) {
    Outcome o;
    o.set_value(std::move(v));
    return o;
  }
  static Outcome fault(std::exception_ptr e) {
    Outcome o;
    o.v_.template emplace<2>(std::move(e));
    return o;
  }
  static Outcome aborted() {
    Outcome o;
    o.v_.template emplace<3>();
    return o;
  }
  // The exception being handled, as an abort or a fault.
  static Outcome from_current_exception() {
    Outcome o;
    o.set_current_exception();
    return o;
  }
  template <class U>
  void set_value(U&& v) {
    v_.template emplace<1>(std::forward<U>(v));
  }
  void set_current_exception() {
    try {
      throw;
    } catch (const Aborted&) {
      v_.template emplace<3>();
    } catch (...) {
      v_.template emplace<2>(std::current_exception());
    }
  }
  bool has_value() const noexcept { return v_.index() == 1; }
  bool is_fault() const noexcept { return v_.index() == 2; }
  bool is_aborted() const noexcept { return v_.index() == 3; }
  Stored<T>& stored() { return std::get<1>(v_); }
  const std::exception_ptr& fault_ptr() const { return std::get<2>(v_); }

  // The value, or the fault rethrown, or Aborted thrown.
  T get() {
    if (is_fault()) std::rethrow_exception(fault_ptr());
    if (is_aborted()) throw Aborted();
    if constexpr (!std::is_void_v<T>) return std::move(stored());
  }

 private:
  struct AbortedTag {};
  std::variant<std::monostate, Stored<T>, std::exception_ptr, AbortedTag> v_;
};

template <class T>
class AsyncPromise;

template <class T>
struct AsyncFinal {
  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<AsyncPromise<T>> h) noexcept;
  void await_resume() const noexcept {}
};

template <class T>
class AsyncPromiseStorage : public PromiseBase {
 public:
  template <class U>
  void return_value(U&& v) {
    outcome.set_value(std::forward<U>(v));
  }
  Outcome<T> outcome;
};

template <>
class AsyncPromiseStorage<void> : public PromiseBase {
 public:
  void return_void() { outcome.set_value(Unit{}); }
  Outcome<void> outcome;
};

template <class T>
class AsyncPromise : public AsyncPromiseStorage<T> {
 public:
  Async<T> get_return_object() noexcept;
  std::suspend_always initial_suspend() const noexcept { return {}; }
  AsyncFinal<T> final_suspend() const noexcept { return {}; }
  void unhandled_exception() { this->outcome.set_current_exception(); }

  std::coroutine_handle<> continuation;
  std::atomic<int> handshake{kChildRunning};
};

template <class T>
std::coroutine_handle<> AsyncFinal<T>::await_suspend(std::coroutine_handle<AsyncPromise<T>> h) noexcept {
  AsyncPromise<T>& p = h.promise();
  if (p.handshake.exchange(kChildDone, std::memory_order_acq_rel) == kParentSuspended) return p.continuation;
  return std::noop_coroutine();
}

// Runs `child` as part of the task of `parent`: its first step now, on this
// thread. True when the parent must suspend (the child has not finished; it
// resumes the parent when it does).
template <class T, class P>
bool start_child(std::coroutine_handle<AsyncPromise<T>> child, std::coroutine_handle<P> parent) noexcept {
  static_assert(std::is_base_of_v<PromiseBase, P>, "only rt coroutines can await an Async");
  AsyncPromise<T>& cp = child.promise();
  cp.task = parent.promise().task;
  cp.continuation = parent;
  child.resume();
  return cp.handshake.exchange(kParentSuspended, std::memory_order_acq_rel) != kChildDone;
}

}  // namespace detail

template <class T>
class [[nodiscard]] Async {
 public:
  using promise_type = detail::AsyncPromise<T>;
  using value_type = T;

  Async(Async&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Async& operator=(Async o) noexcept {
    std::swap(h_, o.h_);
    return *this;
  }
  ~Async() {
    if (h_) h_.destroy();
  }

  struct Awaiter {
    std::coroutine_handle<promise_type> child;

    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> parent) noexcept {
      return detail::start_child(child, parent);
    }
    T await_resume() { return child.promise().outcome.get(); }
  };
  Awaiter operator co_await() && noexcept { return Awaiter{h_}; }
  void operator co_await() & = delete;

  // Internal: the coroutine, which stays owned by this Async.
  std::coroutine_handle<promise_type> handle() const noexcept { return h_; }

 private:
  friend class detail::AsyncPromise<T>;
  explicit Async(std::coroutine_handle<promise_type> h) noexcept : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

template <class T>
Async<T> detail::AsyncPromise<T>::get_return_object() noexcept {
  return Async<T>(std::coroutine_handle<AsyncPromise<T>>::from_promise(*this));
}

namespace detail {

// The outermost coroutine of a task. It starts suspended; the first run of
// the task resumes it, and it frees itself when it ends. Its body catches
// everything: nothing escapes a task.
class Root {
 public:
  class promise_type : public PromiseBase {
   public:
    // The task core is the root coroutine's first parameter.
    template <class... A>
    explicit promise_type(const TaskRef& core, A&&...) noexcept {
      task = core.get();
    }
    Root get_return_object() noexcept { return Root(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    std::suspend_never final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    void unhandled_exception() const noexcept {}
  };

  Root(Root&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  ~Root() {
    if (h_) h_.destroy();
  }
  // Hands the suspended coroutine over to whoever starts it.
  std::coroutine_handle<> release() noexcept { return std::exchange(h_, {}); }

 private:
  explicit Root(std::coroutine_handle<promise_type> h) noexcept : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

// Awaits `op` and yields how it ended, without throwing. It starts `op` even
// in an aborted task (the operation's own suspension points then end it), so
// every ending becomes an Outcome.
template <class T>
struct Capture {
  using leaf_wait = void;
  Async<T> op;

  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> parent) noexcept {
    return start_child(op.handle(), parent);
  }
  Outcome<T> await_resume() noexcept { return std::move(op.handle().promise().outcome); }
};

template <class T>
Capture<T> capture(Async<T> op) noexcept {
  return Capture<T>{std::move(op)};
}

// The outermost coroutine of every task (spawned, detached, or block_on's):
// runs `body`, marks the task finished and hands how it ended to `done`.
template <class T, class Done>
Root run_root(TaskRef core, Async<T> body, Done done) {
  Outcome<T> out = co_await capture(std::move(body));
  core->set_finished();
  done(std::move(out));
}

}  // namespace detail
}  // namespace korva::rt
