#include "connect/runtime/runtime.hpp"

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "connect/runtime/os_thread.hpp"
#include "connect/runtime/processors.hpp"

namespace korva::rt {

namespace {

// Hand-offs through a worker's next slot before the chain yields to the
// shared queue (so two tasks bouncing between each other cannot starve it).
constexpr unsigned kSlotBudget = 16;

struct Worker {
  detail::RuntimeCore* core = nullptr;
  detail::TaskCore* slot = nullptr;  // the next task to run on this worker
};

// The worker that the calling thread is, if any.
thread_local Worker* t_worker = nullptr;

}  // namespace

class detail::RuntimeCore final : public detail::Executor {
 public:
  explicit RuntimeCore(const Runtime::Settings& s) : pool(s.blocking) {}

  void enqueue(detail::TaskCore* task) noexcept override {
    if (Worker* w = t_worker; w != nullptr && w->core == this) {
      if (detail::TaskCore* older = std::exchange(w->slot, task)) push_shared(older);
      return;
    }
    push_shared(task);
  }

  // `yielding`: the calling worker is about to take from the queue itself,
  // so an idle worker is woken only when others wait ahead of the task (an
  // empty queue hands it straight back to the caller, with no migration).
  void push_shared(detail::TaskCore* task, bool yielding = false) noexcept {
    bool wake;
    {
      std::lock_guard lock(mutex);
      task->next = nullptr;
      const bool was_empty = tail == nullptr;
      if (!was_empty) {
        tail->next = task;
      } else {
        head = task;
      }
      tail = task;
      wake = idle > 0 && !(yielding && was_empty);
    }
    if (wake) cv.notify_one();
  }

  detail::TaskCore* pop_shared() noexcept {  // with the lock held
    detail::TaskCore* t = head;
    if (t != nullptr) {
      head = t->next;
      if (head == nullptr) tail = nullptr;
      t->next = nullptr;
    }
    return t;
  }

  // Runs `t`, then whatever it and its successors hand to this worker's slot.
  void run_chain(Worker& w, detail::TaskCore* t) noexcept {
    unsigned budget = kSlotBudget;
    for (;;) {
      t->run();
      t->release();
      t = std::exchange(w.slot, nullptr);
      if (t == nullptr) return;
      if (--budget == 0) {
        push_shared(t, /*yielding=*/true);
        return;
      }
    }
  }

  void fire_timers(std::unique_lock<std::mutex>& lock, Worker& w) {
    std::vector<detail::UniqueFunction<void()>> due;
    const auto now = Clock::now();
    while (!timers.empty() && timers.begin()->first.at <= now) {
      due.push_back(std::move(timers.begin()->second));
      timers.erase(timers.begin());
    }
    lock.unlock();
    for (auto& action : due) {
      try {
        action();
      } catch (...) {
        // A timer action's fault ends only that action.
      }
    }
    due.clear();
    if (detail::TaskCore* t = std::exchange(w.slot, nullptr)) run_chain(w, t);
    lock.lock();
  }

  void worker_main(Worker& w) {
    t_worker = &w;
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (!timers.empty() && timers.begin()->first.at <= Clock::now()) {
        fire_timers(lock, w);
        continue;
      }
      if (detail::TaskCore* t = pop_shared()) {
        lock.unlock();
        run_chain(w, t);
        lock.lock();
        continue;
      }
      ++idle;
      if (timers.empty()) {
        cv.wait(lock);
      } else {
        // A copy: wait_until reads its deadline again after waking, and the
        // timer may have been cancelled (its node freed) in between.
        const Clock::time_point next = timers.begin()->first.at;
        cv.wait_until(lock, next);
      }
      --idle;
    }
    t_worker = nullptr;
  }

  detail::TimerKey add_timer(Clock::time_point at, detail::UniqueFunction<void()> action) {
    detail::TimerKey key;
    bool wake;
    {
      std::lock_guard lock(mutex);
      key = detail::TimerKey{at, ++timer_seq};
      timers.emplace(key, std::move(action));
      // A new earliest deadline: the idle workers' timed waits are too long.
      wake = idle > 0 && timers.begin()->first == key;
    }
    if (wake) cv.notify_all();
    return key;
  }

  bool cancel_timer(const detail::TimerKey& key) noexcept {
    detail::UniqueFunction<void()> action;  // released after the lock
    {
      std::lock_guard lock(mutex);
      auto it = timers.find(key);
      if (it == timers.end()) return false;
      action = std::move(it->second);
      timers.erase(it);
    }
    return true;
  }

  // Only for a build that fails half-way: the process runtime never stops.
  void stop_and_join() noexcept {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    cv.notify_all();
    for (pthread_t t : threads) pthread_join(t, nullptr);
    threads.clear();
  }

  std::mutex mutex;
  std::condition_variable cv;
  detail::TaskCore* head = nullptr;  // the shared queue
  detail::TaskCore* tail = nullptr;
  std::size_t idle = 0;
  bool stopping = false;
  std::map<detail::TimerKey, detail::UniqueFunction<void()>> timers;
  std::uint64_t timer_seq = 0;
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<pthread_t> threads;
  BlockingPool pool;
};

Runtime::Settings Runtime::process_settings() {
  Settings s;
  s.workers = available_processors();
  s.stack_size = detail::kThreadStackSize;
  s.blocking = BlockingPool::Settings{};  // 512 threads, 10 s idle, 2 MiB
  return s;
}

Runtime::Runtime(const Settings& settings) : core_(std::make_unique<detail::RuntimeCore>(settings)) {
  const std::size_t n = settings.workers == 0 ? 1 : settings.workers;
  detail::RuntimeCore* core = core_.get();
  try {
    for (std::size_t i = 0; i < n; ++i) {
      auto w = std::make_unique<Worker>();
      w->core = core;
      Worker* wp = w.get();
      core->workers.push_back(std::move(w));
      core->threads.push_back(
          detail::start_thread(settings.stack_size, [core, wp] { core->worker_main(*wp); }, /*detached=*/false));
    }
  } catch (...) {
    core->stop_and_join();
    throw;
  }
}

Runtime::~Runtime() = default;

std::size_t Runtime::worker_count() const noexcept { return core_->workers.size(); }
BlockingPool& Runtime::blocking_pool() noexcept { return core_->pool; }
bool Runtime::on_worker_thread() noexcept { return t_worker != nullptr; }
detail::Executor& Runtime::executor() noexcept { return *core_; }

Runtime& runtime() {
  return detail::built_once([]() -> Runtime* {
    try {
      return new Runtime(Runtime::process_settings());
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("building the runtime failed: ") + e.what());
    } catch (...) {
      throw std::runtime_error("building the runtime failed: unknown error");
    }
  });
}

namespace detail {

TimerKey add_timer(Clock::time_point at, UniqueFunction<void()> action) {
  return runtime().core().add_timer(at, std::move(action));
}

bool cancel_timer(const TimerKey& key) noexcept { return runtime().core().cancel_timer(key); }

}  // namespace detail
}  // namespace korva::rt
