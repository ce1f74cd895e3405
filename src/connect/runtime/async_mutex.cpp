#include "connect/runtime/async_mutex.hpp"

#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "connect/runtime/oneshot.hpp"

namespace korva::rt {

struct AsyncMutex::Guard::State {
  std::mutex mutex;
  bool locked = false;
  std::deque<OneshotSender<Guard>> waiters;

  // Passes the lock to the oldest waiter still waiting, or frees it.
  static void release(const std::shared_ptr<State>& self) noexcept {
    std::deque<OneshotSender<Guard>> abandoned;  // dropped after the lock
    std::lock_guard lock(self->mutex);
    while (!self->waiters.empty()) {
      OneshotSender<Guard> next = std::move(self->waiters.front());
      self->waiters.pop_front();
      std::optional<Guard> back = next.send(Guard(self));
      if (!back) return;
      // That waiter gave up: take our guard back without unlocking.
      back->state_.reset();
      abandoned.push_back(std::move(next));
    }
    self->locked = false;
  }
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
  if (state_->locked || !state_->waiters.empty()) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

Async<AsyncMutex::Guard> AsyncMutex::lock() { return lock_slow(state_); }

Async<AsyncMutex::Guard> AsyncMutex::lock_slow(std::shared_ptr<Guard::State> state) {
  std::optional<OneshotReceiver<Guard>> rx;
  {
    std::lock_guard lock(state->mutex);
    if (!state->locked && state->waiters.empty()) {
      state->locked = true;
      co_return Guard(state);
    }
    auto ch = oneshot<Guard>();
    state->waiters.push_back(std::move(ch.first));
    rx.emplace(std::move(ch.second));
  }
  auto r = co_await rx->recv();
  if (!r.ok()) throw std::logic_error("async mutex waiter dropped");
  co_return std::move(*r);
}

std::size_t AsyncMutex::queued() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace korva::rt
