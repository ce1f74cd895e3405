// block_on: runs an Async to completion from a host thread.
//
//   int v = rt::block_on(compute(args));
//
// The operation itself runs on the calling thread, which sleeps whenever it
// waits; the tasks it spawns run on the workers. Its value is returned and
// its fault rethrown. Building the runtime (on first use) may fail with a
// fault. Calling block_on on a runtime worker thread, or inside a task's
// step that runs on a blocking-pool thread (after a job's result, see
// run_blocking), is a fault (std::logic_error, "block_on called on a
// runtime worker thread"): such a thread must never sleep on a task. It may
// be called from any other thread, including blocking-pool threads inside
// their jobs (no job is ever kept waiting for a thread that blocks).
#pragma once

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "connect/runtime/async.hpp"
#include "connect/runtime/task_core.hpp"

namespace korva::rt {

namespace detail {

// Runs the one task of a block_on call on the calling thread.
class CallerExecutor final : public Executor {
 public:
  // Called by whoever wakes the task. The waker touches nothing of this
  // object after its unlock, so the caller may end the call right away.
  void enqueue(TaskCore* task) noexcept override {
    std::lock_guard lock(mutex_);
    pending_ = task;
    cv_.notify_one();
  }
  // Sleeps until the task is woken, then returns it (with its reference).
  TaskCore* wait() noexcept {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return pending_ != nullptr; });
    return std::exchange(pending_, nullptr);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  TaskCore* pending_ = nullptr;
};

// Checks the calling thread and builds the runtime if needed.
void prepare_block_on();

// Keeps block_on's outcome in the caller's frame.
template <class T>
struct StoreOutcome {
  std::optional<Outcome<T>>* slot;
  void operator()(Outcome<T> out) const { slot->emplace(std::move(out)); }
};

}  // namespace detail

template <class T>
T block_on(Async<T> op) {
  detail::prepare_block_on();
  detail::CallerExecutor executor;
  std::optional<detail::Outcome<T>> out;
  {
    detail::TaskRef core = detail::make_task(executor);
    detail::Root root = detail::run_root<T>(core, std::move(op), detail::StoreOutcome<T>{&out});
    core->run_now(root.release());
    while (!out) {
      detail::TaskCore* t = executor.wait();
      t->run();
      t->release();
    }
  }
  // An Aborted here was thrown by the operation itself: nothing aborts this task.
  return out->get();
}

}  // namespace korva::rt
