#include "connect/runtime/async_mutex.hpp"

#include <mutex>
#include <utility>

#include "connect/runtime/wait_queue.hpp"

namespace korva::rt {

struct AsyncMutex::Guard::State {
  std::mutex mutex;
  bool locked = false;      // guarded by mutex; false only while nobody waits
  WaitQueue<bool> waiters;  // each is handed the lock (true)

  // Passes the lock to the oldest waiter, or frees it.
  static void release(const std::shared_ptr<State>& self) noexcept {
    WaitQueue<bool>::Taken next;
    {
      std::lock_guard lock(self->mutex);
      next = self->waiters.pop();
      if (!next) self->locked = false;
    }
    if (next) std::move(next).complete(true);
  }

  // The attempt of a lock() wait: the lock now, or a place in the queue.
  struct Attempt {
    State* s;
    std::optional<bool> operator()(WaitQueue<bool>::Enqueue enqueue) const {
      std::lock_guard lock(s->mutex);
      if (!s->locked) {
        s->locked = true;
        return true;
      }
      enqueue();
      return std::nullopt;
    }
  };
};

AsyncMutex::Guard::Guard(Guard&& o) noexcept : state_(std::move(o.state_)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    state_ = std::move(o.state_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() noexcept {
  if (std::shared_ptr<State> s = std::move(state_)) State::release(s);
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<Guard::State>()) {}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

Async<AsyncMutex::Guard> AsyncMutex::lock() { return lock_slow(state_); }

Async<AsyncMutex::Guard> AsyncMutex::lock_slow(std::shared_ptr<Guard::State> state) {
  (void)co_await state->waiters.wait(Guard::State::Attempt{state.get()});
  co_return Guard(std::move(state));
}

std::size_t AsyncMutex::queued() const { return state_->waiters.size(); }

}  // namespace korva::rt
