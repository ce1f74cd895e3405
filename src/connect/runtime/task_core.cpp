#include "connect/runtime/task_core.hpp"

namespace korva::rt::detail {

void TaskCore::abort() noexcept {
  std::coroutine_handle<> h;
  {
    std::lock_guard lock(mutex_);
    abort_.store(true, std::memory_order_release);
    if (armed_ != nullptr) h = std::exchange(armed_, nullptr)->cancel_wait();
  }
  if (h) wake(h);
}

bool TaskCore::arm(CancellableWait* wait) noexcept {
  std::lock_guard lock(mutex_);
  if (abort_.load(std::memory_order_relaxed)) return false;
  armed_ = wait;
  return true;
}

void TaskCore::disarm() noexcept {
  std::lock_guard lock(mutex_);
  armed_ = nullptr;
}

void TaskCore::complete_wait(std::coroutine_handle<> h) noexcept {
  disarm();
  wake(h);
}

void TaskCore::wake(std::coroutine_handle<> h) noexcept {
  resume_ = h;
  retain();
  executor_->enqueue(this);
}

void TaskCore::run_now(std::coroutine_handle<> h) noexcept {
  resume_ = h;
  h.resume();
}

}  // namespace korva::rt::detail
