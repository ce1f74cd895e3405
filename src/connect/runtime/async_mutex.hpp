// AsyncMutex: a lock that a task may hold across suspension points (the send
// lock that keeps outbound sequence order equal to send order).
//
//   rt::AsyncMutex::Guard g = co_await send_lock.lock();
//   ... co_await transport->send(...) ...
//   // released when `g` is destroyed (or g.unlock())
//
// - First in, first out: waiters get the lock in the order they asked, and a
//   new locker never overtakes a waiter.
// - A waiter that gives up (its task is aborted, or a time-out around the
//   lock() expires) leaves the queue at once; the lock passes to the next
//   waiter, never to the abandoned one, and what gave up costs nothing
//   later.
// - Unlocking hands the lock directly to the next waiter and wakes its task
//   (never inline).
// Guards share ownership of the mutex's state, so a guard may outlive the
// AsyncMutex object itself.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "connect/runtime/async.hpp"

namespace korva::rt {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept;
    Guard& operator=(Guard&& o) noexcept;
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // Releases the lock now (the destructor then does nothing).
    void unlock() noexcept;
    bool owns_lock() const noexcept { return state_ != nullptr; }

    struct State;

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock (a suspension point).
  Async<Guard> lock();
  // The lock if it is free and nobody waits for it.
  std::optional<Guard> try_lock();
  // Waiters queued now; for diagnostics and tests.
  std::size_t queued() const;

 private:
  static Async<Guard> lock_slow(std::shared_ptr<Guard::State> state);
  std::shared_ptr<Guard::State> state_;
};

}  // namespace korva::rt
