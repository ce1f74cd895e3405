/*
 * Implements the task control block's abort, scope and wake steps, each under the task mutex
 * except the wake itself. abort and abort_scope set the flags, then give up the armed wait. enter
 * and leave keep the chain of scopes. arm refuses once an abort flag is set, which covers an abort
 * that lands before a wait is armed.
 */
#include "connect/runtime/task_core.hpp"

namespace korva::rt::detail {

void TaskCore::give_up_wait(std::unique_lock<std::mutex>& lock) noexcept {
  std::coroutine_handle<> h;
  // cancel_wait runs under the task lock, but the waiter it hands back is rescheduled only after
  // unlocking.
  if (armed_ != nullptr) h = std::exchange(armed_, nullptr)->cancel_wait();
  lock.unlock();
  if (h) wake(h);
}

void TaskCore::abort() noexcept {
  std::unique_lock lock(mutex_);
  task_aborted_ = true;
  abort_.store(true, std::memory_order_release);
  give_up_wait(lock);
}

std::uint64_t TaskCore::enter(AbortScope& scope) noexcept {
  std::lock_guard lock(mutex_);
  scope.id = ++scope_seq_;
  scope.outer = innermost_;
  scope.aborted = false;
  innermost_ = &scope;
  return scope.id;
}

bool TaskCore::leave(AbortScope& scope) noexcept {
  std::lock_guard lock(mutex_);
  innermost_ = scope.outer;
  bool around = task_aborted_;
  // abort_ stays set while the task or any enclosing scope is still aborted. For example, leaving
  // an aborted inner scope inside an aborted outer one keeps abort_ true and returns false.
  for (const AbortScope* s = innermost_; s != nullptr && !around; s = s->outer) around = s->aborted;
  abort_.store(around, std::memory_order_release);
  return scope.aborted && !around;
}

void TaskCore::abort_scope(std::uint64_t id) noexcept {
  std::unique_lock lock(mutex_);
  AbortScope* s = innermost_;
  while (s != nullptr && s->id != id) s = s->outer;
  if (s == nullptr || s->aborted) return;
  s->aborted = true;
  abort_.store(true, std::memory_order_release);
  give_up_wait(lock);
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
  // The executor adopts this reference, so the core outlives the queued step.
  retain();
  executor_->enqueue(this);
}

namespace {
// How many tasks run inline (run_now) on this thread now, inside whatever
// step called them.
thread_local unsigned t_inline __attribute__((tls_model("initial-exec"))) = 0;
}  // namespace

void TaskCore::run_now(std::coroutine_handle<> h) noexcept {
  resume_ = h;
  // A counter rather than a flag, so nested inline starts keep running_inline() true until the
  // outermost one returns.
  ++t_inline;
  h.resume();
  --t_inline;
}

bool running_inline() noexcept { return t_inline != 0; }

}  // namespace korva::rt::detail
