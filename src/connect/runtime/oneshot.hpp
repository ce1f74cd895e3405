// Oneshot<T>: a channel that carries at most one value from any of its
// senders to its one receiver.
//
//   auto [tx, rx] = rt::oneshot<int>();
//   tx.send(7);                                      // any thread; never waits
//   rt::Result<int, rt::Closed> r = co_await rx.recv();
//
// - Senders are copyable; the first successful send wins. send() fails,
//   handing the value back, once a value was sent, the receiver is gone, or
//   the receiver's wait was given up (until its next wait starts).
// - When every sender is gone without a send, recv() yields Closed.
// - recv() waits in the calling task; an abort of the task, or a time-out
//   around the wait, gives the wait up. A value that arrived before that is
//   still delivered, and a send after it fails and keeps its value: an
//   accepted send is never lost to a wait that gave up. A later recv() on
//   the same receiver waits again normally.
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
#include "connect/runtime/wait_queue.hpp"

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
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  std::size_t senders = 1;
  bool sent = false;             // a send succeeded
  bool receiver_closed = false;  // the receiver is gone
  std::size_t given_up_seen = 0;  // waiter.given_up() when the last wait started
  WaitQueue<std::optional<T>> waiter;  // the receiver's wait: a value, or nullopt for Closed

  bool accepts() const noexcept {  // with the lock held
    return !sent && !receiver_closed && waiter.given_up() == given_up_seen;
  }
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
    typename WaitQueue<std::optional<T>>::Taken waiter;
    {
      std::lock_guard lock(st_->mutex);
      if (st_->sent || st_->receiver_closed) return std::optional<T>(std::move(v));
      // A queued waiter has not given up; without one, a wait that gave up
      // since the last one started (even while we look) refuses the value.
      waiter = st_->waiter.pop();
      if (!waiter && !st_->accepts()) return std::optional<T>(std::move(v));
      st_->sent = true;
      if (!waiter) st_->value.emplace(std::move(v));
    }
    if (waiter) std::move(waiter).complete(std::optional<T>(std::move(v)));
    return std::nullopt;
  }

  // True while a send would fail.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mutex);
    return !st_->accepts();
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) noexcept : st_(std::move(st)) {}

  void drop() noexcept {
    if (!st_) return;
    typename WaitQueue<std::optional<T>>::Taken waiter;
    {
      std::lock_guard lock(st_->mutex);
      if (--st_->senders == 0 && !st_->sent) waiter = st_->waiter.pop();
    }
    if (waiter) std::move(waiter).complete(std::nullopt);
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

  // The wait of recv(): the value, or Closed.
  class RecvAwaiter {
    struct Attempt {
      detail::OneshotState<T>* st;
      std::optional<std::optional<T>> operator()(typename WaitQueue<std::optional<T>>::Enqueue enqueue) const {
        std::lock_guard lock(st->mutex);
        st->given_up_seen = st->waiter.given_up();  // a new wait: values are welcome again
        if (st->value) {
          std::optional<T> v(std::move(*st->value));
          st->value.reset();
          return v;
        }
        if (st->sent || st->senders == 0) return std::optional<T>();  // Closed
        enqueue();
        return std::nullopt;
      }
    };
    using Wait = typename WaitQueue<std::optional<T>>::template Wait<Attempt>;

   public:
    using leaf_wait = void;

    bool await_ready() const noexcept { return !wait_; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
      return wait_->await_suspend(h);
    }
    Result<T, Closed> await_resume() {
      if (!wait_) return korva::unexpected(Closed{});
      std::optional<T> v = wait_->await_resume();
      if (!v) return korva::unexpected(Closed{});
      return std::move(*v);
    }

   private:
    friend class OneshotReceiver;
    explicit RecvAwaiter(detail::OneshotState<T>* st) {
      if (st != nullptr) wait_.emplace(st->waiter.wait(Attempt{st}));
    }
    std::optional<Wait> wait_;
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
