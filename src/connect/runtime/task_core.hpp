// The control block of one task: how the task is scheduled, woken and
// aborted. Internal to the runtime; the rest of the code uses Task, spawn and
// the primitives built on this.
//
// A task is a chain of coroutines (each awaiting the next) that is suspended
// on at most one wait at a time. The protocol every wait follows:
//   1. `arm(wait)` under the task lock; it fails once an abort was requested,
//      and the wait then does not suspend (the awaiter throws Aborted);
//   2. the wait publishes its waiter under its own lock, unless it finds the
//      wait already satisfied, or given up by an abort (`cancel_wait` ran in
//      between), in which case it disarms and does not suspend;
//   3. exactly one party takes the published waiter out: the completer, who
//      then calls `complete_wait`, or `abort`, which calls `cancel_wait` under
//      the task lock and resumes the task itself. Neither resumes inline: the
//      task is handed to its executor.
// Lock order: task lock, then a wait's lock, then the executor's lock; a
// completer releases the wait's lock before it takes the task lock.
//
// An abort ends the whole task, or only the work inside one abort scope (the
// operation of a with_timeout, which runs in the awaiting task itself): the
// scope's waits give up and its suspension points throw Aborted until the
// scope is left, after which the task goes on normally. Scopes nest.
#pragma once

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>

namespace korva::rt {

// Thrown inside an aborted task at its next suspension point. It unwinds the
// task, releasing whatever the task holds; the task's joiner sees
// JoinError::Aborted. Code may observe it in a catch block but cannot stop
// the abort: every later suspension point throws it again.
class Aborted : public std::exception {
 public:
  const char* what() const noexcept override { return "task aborted"; }
};

namespace detail {

class TaskCore;

// Where a task's coroutine runs: the runtime's workers, or a thread inside
// block_on.
class Executor {
 public:
  // Takes over one reference of `task` and runs it once (TaskCore::run).
  virtual void enqueue(TaskCore* task) noexcept = 0;

 protected:
  ~Executor() = default;
};

// The state of a wait that an abort can give up (see the protocol above).
class CancellableWait {
 public:
  // Called under the task lock. Marks the wait as given up, so that a waiter
  // not yet published will not suspend, and takes out a published waiter
  // that nobody has completed yet, returning its handle (else a null one).
  virtual std::coroutine_handle<> cancel_wait() noexcept = 0;

 protected:
  ~CancellableWait() = default;
};

// A region of a task's work that can be aborted on its own. It lives in the
// frame of whoever entered it, which leaves it before that frame ends.
struct AbortScope {
  std::uint64_t id = 0;
  AbortScope* outer = nullptr;
  bool aborted = false;
};

class TaskCore {
 public:
  explicit TaskCore(Executor& executor) noexcept : executor_(&executor) {}
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // True while the task, or a scope it is in, has been aborted.
  bool abort_requested() const noexcept { return abort_.load(std::memory_order_acquire); }
  // Requests the abort and gives up the current wait, if any. Any thread.
  void abort() noexcept;

  // Enters `scope` (the innermost from now on) and returns its id. Called
  // by the task itself.
  std::uint64_t enter(AbortScope& scope) noexcept;
  // Leaves the innermost scope, `scope`. Returns true when an abort of this
  // scope, and of nothing around it, is what ended its work.
  bool leave(AbortScope& scope) noexcept;
  // Aborts the scope `id` if the task is still in it, giving up its current
  // wait. Any thread; a scope already left is not touched.
  void abort_scope(std::uint64_t id) noexcept;

  bool arm(CancellableWait* wait) noexcept;
  void disarm() noexcept;
  // The completer of the published waiter `h` hands the task back to its
  // executor.
  void complete_wait(std::coroutine_handle<> h) noexcept;

  // Schedules `h` (a coroutine of this task) on the executor.
  void wake(std::coroutine_handle<> h) noexcept;
  // Resumes `h` on the calling thread, now (a task's first step).
  void run_now(std::coroutine_handle<> h) noexcept;
  // Called by the executor for each enqueue.
  void run() noexcept { resume_.resume(); }

  bool finished() const noexcept { return finished_.load(std::memory_order_acquire); }
  void set_finished() noexcept { finished_.store(true, std::memory_order_release); }

  TaskCore* next = nullptr;  // the executor's queue link

 private:
  ~TaskCore() = default;

  std::atomic<std::size_t> refs_{1};
  Executor* executor_;
  std::mutex mutex_;
  void give_up_wait(std::unique_lock<std::mutex>& lock) noexcept;

  std::atomic<bool> abort_{false};  // the task or one of its scopes is aborted
  std::atomic<bool> finished_{false};
  bool task_aborted_ = false;         // guarded by mutex_
  AbortScope* innermost_ = nullptr;   // guarded by mutex_
  std::uint64_t scope_seq_ = 0;       // guarded by mutex_
  CancellableWait* armed_ = nullptr;  // guarded by mutex_
  std::coroutine_handle<> resume_;    // written before each enqueue
};

// A counted reference to a TaskCore.
// True while a task started by run_now (spawn_now, block_on) runs on this
// thread inside the step or call that started it: that caller goes on
// once the task suspends.
bool running_inline() noexcept;

class TaskRef {
 public:
  TaskRef() noexcept = default;
  // Adopts one reference.
  static TaskRef adopt(TaskCore* core) noexcept {
    TaskRef r;
    r.core_ = core;
    return r;
  }
  // Takes a reference of its own.
  static TaskRef share(TaskCore* core) noexcept {
    core->retain();
    return adopt(core);
  }
  TaskRef(const TaskRef& o) noexcept : core_(o.core_) {
    if (core_) core_->retain();
  }
  TaskRef(TaskRef&& o) noexcept : core_(std::exchange(o.core_, nullptr)) {}
  TaskRef& operator=(TaskRef o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~TaskRef() {
    if (core_) core_->release();
  }
  TaskCore* get() const noexcept { return core_; }
  TaskCore* operator->() const noexcept { return core_; }
  explicit operator bool() const noexcept { return core_ != nullptr; }

 private:
  TaskCore* core_ = nullptr;
};

// A new task core on `executor`.
inline TaskRef make_task(Executor& executor) { return TaskRef::adopt(new TaskCore(executor)); }

}  // namespace detail
}  // namespace korva::rt
