// WaitQueue<T>: the queue of tasks waiting for something (a lock, a message,
// a value). Every primitive that makes tasks wait in line uses it.
//
//   std::optional<Bytes> m = co_await queue.wait([&](WaitQueue<Bytes>::Enqueue enqueue) {
//     auto state = owner_lock.lock();           // the owner's own lock
//     if (!state->messages.empty()) return take_front(state->messages);
//     enqueue();                                  // wait behind the others
//     return std::optional<Bytes>();
//   });
//   ...
//   WaitQueue<Bytes>::Taken next;
//   { auto state = owner_lock.lock(); next = queue.pop(); ... }
//   if (next) std::move(next).complete(std::move(message));   // after unlocking
//
// - First in, first out. A waiter is a node inside its own awaiter, in the
//   waiting coroutine's frame: waiting allocates nothing.
// - A waiter that gives up (its task is aborted, or a time-out around it
//   expires) unlinks itself at once and wakes with rt::Aborted: what gave up
//   costs nothing later, neither memory nor time of the next pop.
// - A waiter that was taken out (pop, take_all) always gets its value, even
//   when its task is aborted in between: a completion wins over an abort.
// - Completing is two steps: take waiters out while holding the owner's
//   lock, so that the owner's state and the queue change together; then,
//   after unlocking, hand each its value (Taken::complete), which wakes its
//   task (never inline). A taken waiter must be completed.
// The queue has its own small lock for its links. Lock order: the owner's
// lock, then the queue's; the task lock, then the queue's.
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "connect/runtime/async.hpp"
#include "connect/runtime/task_core.hpp"

namespace korva::rt {

template <class T>
class WaitQueue {
  struct Node {
    enum State : unsigned char { Starting, Linked, Taken, GaveUp };
    Node* prev = nullptr;
    Node* next = nullptr;
    detail::TaskCore* task = nullptr;
    std::coroutine_handle<> handle;
    std::optional<T> value;
    State state = Starting;
  };

 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  // A waiter taken out of the queue, to be completed after unlocking.
  class Taken {
   public:
    Taken() noexcept = default;
    Taken(Taken&& o) noexcept : node_(std::exchange(o.node_, nullptr)) {}
    Taken& operator=(Taken&& o) noexcept {
      std::swap(node_, o.node_);
      return *this;
    }
    ~Taken() = default;
    explicit operator bool() const noexcept { return node_ != nullptr; }

    // Hands the waiter `v` and wakes its task.
    void complete(T v) && {
      Node* n = std::exchange(node_, nullptr);
      n->value.emplace(std::move(v));
      n->task->complete_wait(n->handle);  // the node may be gone from here on
    }

   private:
    friend class WaitQueue;
    explicit Taken(Node* n) noexcept : node_(n) {}
    Node* node_ = nullptr;
  };

  // Every waiter that was queued, oldest first; complete each after
  // unlocking.
  class TakenAll {
   public:
    TakenAll(TakenAll&& o) noexcept : head_(std::exchange(o.head_, nullptr)) {}
    TakenAll& operator=(TakenAll&&) = delete;
    ~TakenAll() = default;
    // Completes every waiter with a copy of `v`.
    void complete_each(const T& v) && {
      for (Node* n = std::exchange(head_, nullptr); n != nullptr;) {
        Node* next = n->next;  // read first: completing may free the node
        Taken(n).complete(T(v));
        n = next;
      }
    }

   private:
    friend class WaitQueue;
    explicit TakenAll(Node* head) noexcept : head_(head) {}
    Node* head_;
  };

  // Given to a wait's attempt: queues the waiter at the back, unless it has
  // already given up. Call it at most once, holding the owner's lock, and
  // then return std::nullopt.
  class Enqueue {
   public:
    void operator()() const noexcept {
      std::lock_guard lock(q_->mutex_);
      if (n_->state == Node::GaveUp) {
        ++q_->given_up_;
        return;
      }
      n_->state = Node::Linked;
      n_->prev = q_->tail_;
      n_->next = nullptr;
      if (q_->tail_ != nullptr) {
        q_->tail_->next = n_;
      } else {
        q_->head_ = n_;
      }
      q_->tail_ = n_;
      ++q_->size_;
      *linked_ = true;
    }

   private:
    friend class WaitQueue;
    Enqueue(WaitQueue* q, Node* n, bool* linked) noexcept : q_(q), n_(n), linked_(linked) {}
    WaitQueue* q_;
    Node* n_;
    bool* linked_;
  };

  template <class Attempt>
  class Wait final : public detail::CancellableWait {
   public:
    using leaf_wait = void;

    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
      static_assert(std::is_base_of_v<detail::PromiseBase, P>, "only rt coroutines can wait in a queue");
      detail::TaskCore* task = h.promise().task;
      node_.task = task;
      node_.handle = h;
      const bool armed = task->arm(this);
      if (!armed) node_.state = Node::GaveUp;  // not visible to anyone yet
      bool linked = false;
      std::optional<T> v = [&] {
        try {
          return attempt_(Enqueue(q_, &node_, &linked));
        } catch (...) {
          if (armed) task->disarm();
          throw;
        }
      }();
      // Once linked, the node belongs to the queue: this awaiter may already
      // be resumed on another thread, so nothing of it is touched again.
      if (linked) return true;
      if (armed) task->disarm();
      if (v) node_.value.emplace(std::move(*v));
      return false;
    }
    // The value, or Aborted when the wait was given up.
    T await_resume() {
      if (!node_.value) throw Aborted();
      return std::move(*node_.value);
    }

    std::coroutine_handle<> cancel_wait() noexcept override {
      std::lock_guard lock(q_->mutex_);
      switch (node_.state) {
        case Node::Starting:  // not queued yet: it will not be
          node_.state = Node::GaveUp;
          return {};
        case Node::Linked:
          q_->unlink(&node_);
          node_.state = Node::GaveUp;
          ++q_->given_up_;
          return node_.handle;
        case Node::Taken:  // its completer will wake it
        case Node::GaveUp:
          return {};
      }
      return {};
    }

   private:
    friend class WaitQueue;
    Wait(WaitQueue* q, Attempt attempt) : q_(q), attempt_(std::move(attempt)) {}
    WaitQueue* q_;
    Attempt attempt_;
    Node node_;
  };

  // The awaitable of one wait. `attempt(enqueue)` runs as the wait starts,
  // on the waiting task's thread: under the owner's lock it either returns a
  // value (the wait ends at once, without queueing) or calls `enqueue()` and
  // returns std::nullopt. A waiter that gave up, or whose task was aborted
  // before it could queue, throws Aborted (a value the attempt found wins).
  // The queue must outlive the wait.
  template <class Attempt>
  Wait<Attempt> wait(Attempt attempt) {
    return Wait<Attempt>(this, std::move(attempt));
  }

  // With the owner's lock held: takes the oldest waiter out (an empty Taken
  // when none waits).
  Taken pop() noexcept {
    std::lock_guard lock(mutex_);
    Node* n = head_;
    if (n == nullptr) return Taken();
    unlink(n);
    n->state = Node::Taken;
    return Taken(n);
  }
  // With the owner's lock held: takes every waiter out.
  TakenAll take_all() noexcept {
    std::lock_guard lock(mutex_);
    Node* all = head_;
    for (Node* n = head_; n != nullptr; n = n->next) n->state = Node::Taken;
    head_ = tail_ = nullptr;
    size_ = 0;
    return TakenAll(all);
  }
  // How many waits have given up so far (those that had queued, or were
  // about to). Lets an owner notice that its waiter left.
  std::size_t given_up() const noexcept {
    std::lock_guard lock(mutex_);
    return given_up_;
  }
  // The waiters queued now.
  std::size_t size() const noexcept {
    std::lock_guard lock(mutex_);
    return size_;
  }

 private:
  void unlink(Node* n) noexcept {  // with mutex_ held
    if (n->prev != nullptr) {
      n->prev->next = n->next;
    } else {
      head_ = n->next;
    }
    if (n->next != nullptr) {
      n->next->prev = n->prev;
    } else {
      tail_ = n->prev;
    }
    n->prev = n->next = nullptr;
    --size_;
  }

  mutable std::mutex mutex_;
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  std::size_t size_ = 0;
  std::size_t given_up_ = 0;
};

}  // namespace korva::rt
