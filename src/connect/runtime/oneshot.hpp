// Oneshot<T>: a channel that carries at most one value from any of its
// senders to its one receiver.
//
//   auto [tx, rx] = rt::oneshot<int>();
//   tx.send(7);                                      // any thread; never waits
//   rt::Result<int, rt::Closed> r = co_await rx.recv();
//
// - Senders are copyable; the first successful send wins. send() fails,
//   handing the value back, once a value was sent, the receiver is gone, or
//   the receiver's wait was given up by an abort.
// - When every sender is gone without a send, recv() yields Closed.
// - recv() waits in the calling task; an abort of the task gives the wait
//   up (the receiver is then closed, so a later send fails and keeps its
//   value). A value that arrived before the abort is still delivered: an
//   accepted send is never lost to an abort of the waiting task.
// - Completing a waiter never resumes it inline: the waiting task is handed
//   to its executor.
#pragma once

#include <coroutine>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "common/result.hpp"
#include "connect/runtime/async.hpp"
#include "connect/runtime/task_core.hpp"

namespace korva::rt {

using korva::Result;

// Every sender went away without sending (or the value was already taken).
struct Closed {
  bool operator==(const Closed&) const = default;
};

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace detail {

template <class T>
class OneshotState final : public CancellableWait {
 public:
  std::coroutine_handle<> cancel_wait() noexcept override {
    std::lock_guard lock(mutex);
    cancelled = true;
    receiver_closed = true;
    waiter_task = nullptr;
    return std::exchange(waiter, {});
  }

  // Takes the published waiter out; call with the lock held.
  std::pair<TaskCore*, std::coroutine_handle<>> take_waiter() noexcept {
    return {std::exchange(waiter_task, nullptr), std::exchange(waiter, {})};
  }

  std::mutex mutex;
  std::optional<T> value;
  std::size_t senders = 1;
  bool sent = false;             // a send succeeded
  bool receiver_closed = false;  // the receiver is gone or gave up its wait
  bool cancelled = false;        // the receiver's wait was given up by an abort
  TaskCore* waiter_task = nullptr;
  std::coroutine_handle<> waiter;
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender(const OneshotSender& o) noexcept : st_(o.st_) {
    if (st_) {
      std::lock_guard lock(st_->mutex);
      ++st_->senders;
    }
  }
  OneshotSender(OneshotSender&& o) noexcept = default;
  OneshotSender& operator=(const OneshotSender& o) {
    OneshotSender copy(o);
    return *this = std::move(copy);
  }
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Delivers `v` and returns nothing, or returns `v` back when the channel
  // no longer takes a value.
  std::optional<T> send(T v) {
    if (!st_) return std::optional<T>(std::move(v));
    detail::TaskCore* task = nullptr;
    std::coroutine_handle<> h;
    {
      std::lock_guard lock(st_->mutex);
      if (st_->sent || st_->receiver_closed) return std::optional<T>(std::move(v));
      st_->sent = true;
      st_->value.emplace(std::move(v));
      std::tie(task, h) = st_->take_waiter();
    }
    if (h) task->complete_wait(h);
    return std::nullopt;
  }

  // True once a send can no longer succeed.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mutex);
    return st_->sent || st_->receiver_closed;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) noexcept : st_(std::move(st)) {}

  void drop() noexcept {
    if (!st_) return;
    detail::TaskCore* task = nullptr;
    std::coroutine_handle<> h;
    {
      std::lock_guard lock(st_->mutex);
      if (--st_->senders == 0 && !st_->sent) std::tie(task, h) = st_->take_waiter();
    }
    if (h) task->complete_wait(h);
    st_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotReceiver() { close(); }

  class RecvAwaiter {
   public:
    using leaf_wait = void;

    bool await_ready() {
      if (!st_) return true;
      std::lock_guard lock(st_->mutex);
      return ready_locked();
    }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
      static_assert(std::is_base_of_v<detail::PromiseBase, P>, "only rt coroutines can wait on a oneshot");
      detail::TaskCore* task = h.promise().task;
      const bool armed = task->arm(st_);
      std::unique_lock lock(st_->mutex);
      if (ready_locked()) {  // satisfied, or given up by an abort just now
        lock.unlock();
        if (armed) task->disarm();
        return false;
      }
      if (!armed) {  // the task is being aborted: give the wait up
        st_->cancelled = true;
        st_->receiver_closed = true;
        return false;
      }
      st_->waiter_task = task;
      st_->waiter = h;
      return true;
    }
    Result<T, Closed> await_resume() {
      if (!st_) return korva::unexpected(Closed{});
      std::optional<T> v;
      {
        std::lock_guard lock(st_->mutex);
        if (!st_->value) {
          if (st_->cancelled) throw Aborted();
          return korva::unexpected(Closed{});
        }
        v.emplace(std::move(*st_->value));
        st_->value.reset();
      }
      return std::move(*v);
    }

   private:
    friend class OneshotReceiver;
    explicit RecvAwaiter(detail::OneshotState<T>* st) noexcept : st_(st) {}
    bool ready_locked() const noexcept {
      return st_->value.has_value() || st_->cancelled || st_->sent || st_->senders == 0;
    }
    detail::OneshotState<T>* st_;
  };

  // Waits for the value; Closed when every sender is gone without sending
  // (or the value was already received). The receiver must outlive the wait.
  RecvAwaiter recv() noexcept { return RecvAwaiter(st_.get()); }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) noexcept : st_(std::move(st)) {}

  void close() noexcept {
    if (!st_) return;
    std::optional<T> dropped;  // destroyed after the lock is released
    {
      std::lock_guard lock(st_->mutex);
      st_->receiver_closed = true;
      if (st_->value) {
        dropped.emplace(std::move(*st_->value));
        st_->value.reset();
      }
    }
    st_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> st_;
};

// A new channel: one sender (copy it for more) and its receiver.
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace korva::rt
