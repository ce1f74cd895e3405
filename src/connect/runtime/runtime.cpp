#include "connect/runtime/runtime.hpp"

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "connect/runtime/os_thread.hpp"
#include "connect/runtime/processors.hpp"

namespace korva::rt {

namespace {

// Hand-offs through a worker's next slot before the chain yields to the
// shared queue (so two tasks bouncing between each other cannot starve it).
constexpr unsigned kSlotBudget = 16;

// How often the slot watcher (see RuntimeCore) looks at the other workers'
// slots: a task waits in a slot at most about two of these while a worker
// sleeps. Long enough that a chain of hand-offs on one worker costs the
// watcher only a wake-up now and then, short beside any step worth
// running in parallel.
constexpr auto kSlotWatchPeriod = std::chrono::microseconds(200);
// Looks in a row that see no hand-off at all, after which the watcher
// sleeps until woken (and hand-offs wake a sleeper again).
constexpr unsigned kQuietLooks = 16;

struct Worker {
  detail::RuntimeCore* core = nullptr;
  // The next task to run on this worker. Idle workers take it too, so that
  // it never waits long behind a long step of the task that woke it.
  std::atomic<detail::TaskCore*> slot{nullptr};
  // Counts the tasks put in the slot (written by this worker only, before
  // the slot), so the watcher can tell a task that waited since its last
  // look from one that just arrived.
  std::atomic<std::uint64_t> fills{0};
  std::uint64_t fills_seen = 0;  // the watcher's last look, under the core lock
  // Running timer actions, after which this worker runs its slot at once:
  // nobody needs waking for it. Touched by this worker's thread only.
  bool firing = false;
};

// The worker that the calling thread is, if any, and where a task woken on
// this (pool) thread waits to run here, if anywhere. Initial-exec: read on
// every wake-up, each costs one load from the thread pointer instead of a
// call to __tls_get_addr (the library is loaded with dlopen, where the
// default model is the general-dynamic one); sixteen bytes fit in the static
// TLS that the C library keeps for such modules.
thread_local Worker* t_worker __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local detail::TaskCore** t_arrival __attribute__((tls_model("initial-exec"))) = nullptr;

}  // namespace

// Scheduling state, under `mutex`: the shared queue, the timers and the
// sleeping workers. A sleeping worker waits on `work_cv`, except at most one,
// the timer watcher, which waits on `timer_cv` until the earliest deadline.
// So a new earliest timer wakes the watcher alone (or one sleeper to become
// it), and every wake-up is a notify_one.
class detail::RuntimeCore final : public detail::Executor {
 public:
  explicit RuntimeCore(const Runtime::Settings& s) : pool(s.blocking) {}

  void enqueue(detail::TaskCore* task) noexcept override {
    if (Worker* w = t_worker; w != nullptr && w->core == this) {
      w->fills.store(w->fills.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      if (detail::TaskCore* older = w->slot.exchange(task)) {
        push_shared(older);
        return;
      }
      // Mostly the task that woke this one suspends soon and this worker
      // runs it next, so waking a sleeper would buy nothing. The slot
      // watcher, when one sleeps, takes it if it waits too long; without
      // one, a sleeper is woken to take it if this worker keeps running,
      // unless one is already on its way (it looks at every slot). (The
      // slot is written before the flags are read; the watcher clears its
      // flag, and a worker going to sleep counts itself, before looking at
      // the slots.)
      if (!w->firing && sleepers.load() > 0 && !slots_watched.load() && !searching.exchange(true)) {
        std::lock_guard lock(mutex);
        wake_one();
      }
      return;
    }
    if (detail::TaskCore** here = t_arrival; here != nullptr && *here == nullptr) {
      *here = task;
      return;
    }
    push_shared(task);
  }

  // `yielding`: the calling worker is about to take from the queue itself,
  // so a sleeper is woken only when others wait ahead of the task (an empty
  // queue hands it straight back to the caller, with no migration).
  void push_shared(detail::TaskCore* task, bool yielding = false) noexcept {
    std::lock_guard lock(mutex);
    task->next = nullptr;
    const bool was_empty = tail == nullptr;
    if (!was_empty) {
      tail->next = task;
    } else {
      head = task;
    }
    tail = task;
    if (!(yielding && was_empty)) wake_one();
  }

  // With the lock held: wakes a sleeping worker, the timer watcher only when
  // nobody else sleeps.
  void wake_one() noexcept {
    if (abandoned) return;
    if (sleepers.load(std::memory_order_relaxed) > (watcher ? 1u : 0u)) {
      work_cv.notify_one();
      wakeups.fetch_add(1, std::memory_order_relaxed);
    } else if (watcher) {
      timer_cv.notify_one();
      wakeups.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // With the lock held, before a worker leaves to run something: if timers
  // are pending and nobody watches them, a sleeper takes the watch.
  void keep_timers_watched() noexcept {
    if (abandoned) return;
    if (!timers.empty() && !watcher && sleepers.load(std::memory_order_relaxed) > 0) {
      work_cv.notify_one();
      wakeups.fetch_add(1, std::memory_order_relaxed);
    }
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

  // Takes a task waiting in another worker's slot.
  detail::TaskCore* steal(const Worker& self) noexcept {
    for (const auto& w : workers) {
      if (w.get() == &self || w->slot.load() == nullptr) continue;
      if (detail::TaskCore* t = w->slot.exchange(nullptr)) return t;
    }
    return nullptr;
  }

  // With the lock held, after taking a slot's task: if another slot holds
  // one too, the search goes on in another sleeper.
  void pass_on_search(const Worker& self) noexcept {
    if (sleepers.load(std::memory_order_relaxed) == 0) return;
    for (const auto& w : workers) {
      if (w.get() != &self && w->slot.load() != nullptr) {
        if (!searching.exchange(true)) wake_one();
        return;
      }
    }
  }

  // Runs `t`, then whatever it and its successors hand to this worker's slot.
  void run_chain(Worker& w, detail::TaskCore* t) noexcept {
    unsigned budget = kSlotBudget;
    for (;;) {
      t->run();
      t->release();
      t = w.slot.exchange(nullptr);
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
    keep_timers_watched();
    lock.unlock();
    w.firing = true;
    for (auto& action : due) {
      try {
        action();
      } catch (...) {
        // A timer action's fault ends only that action.
      }
    }
    w.firing = false;
    due.clear();
    if (detail::TaskCore* t = w.slot.exchange(nullptr)) run_chain(w, t);
    lock.lock();
  }

  // Runs `t` outside the lock.
  void run_unlocked(std::unique_lock<std::mutex>& lock, Worker& w, detail::TaskCore* t) {
    keep_timers_watched();
    lock.unlock();
    run_chain(w, t);
    lock.lock();
  }

  void worker_main(Worker& w) {
    t_worker = &w;
    // The watcher's timed waits end at the deadline, not up to the kernel's
    // default slack (50 us) after it: deadlines close together would each
    // add that slack.
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (!timers.empty() && timers.begin()->first.at <= Clock::now()) {
        fire_timers(lock, w);
        continue;
      }
      if (detail::TaskCore* t = pop_shared()) {
        // A worker woken to look at the slots may be this one: it runs the
        // queue's task instead, so the search passes on.
        if (searching.load(std::memory_order_relaxed)) {
          searching.store(false);
          pass_on_search(w);
        }
        run_unlocked(lock, w, t);
        continue;
      }
      // Whoever was woken to look at the slots is here now (or another
      // worker that looks in its place); an enqueuer that saw the flag set
      // wrote its slot before this, so the look below finds it.
      searching.store(false);
      if (detail::TaskCore* t = steal(w)) {
        pass_on_search(w);
        run_unlocked(lock, w, t);
        continue;
      }
      sleepers.fetch_add(1);
      if (detail::TaskCore* t = steal(w)) {  // a slot filled while we counted ourselves in
        sleepers.fetch_sub(1);
        pass_on_search(w);
        run_unlocked(lock, w, t);
        continue;
      }
      if (detail::TaskCore* t = sleep(lock, w)) {
        pass_on_search(w);
        run_unlocked(lock, w, t);
      }
    }
    t_worker = nullptr;
  }

  // With the lock held and this worker counted among the sleepers: sleeps
  // until woken, or until it finds a task that waited too long in another
  // worker's slot (returned, with the worker no longer counted).
  //
  // One sleeper watches the timers (waits until the earliest deadline, on
  // `timer_cv`) and one watches the slots while other workers run (looks
  // every kSlotWatchPeriod); one worker may hold both roles.
  detail::TaskCore* sleep(std::unique_lock<std::mutex>& lock, Worker& w) {
    const bool timer_watch = !timers.empty() && !watcher;
    bool slot_watch = !slot_watcher && sleepers.load(std::memory_order_relaxed) < workers.size();
    if (timer_watch) {
      watcher = true;
      // A copy: the timer may be cancelled (its node freed) meanwhile.
      watch_until = timers.begin()->first.at;
    }
    if (slot_watch) {
      slot_watcher = true;
      slots_watched.store(true);
      for (const auto& o : workers) o->fills_seen = o->fills.load();
    }
    detail::TaskCore* found = nullptr;
    unsigned quiet = 0;
    for (;;) {
      std::condition_variable& cv = timer_watch ? timer_cv : work_cv;
      if (!timer_watch && !slot_watch) {
        cv.wait(lock);
        break;
      }
      Clock::time_point until = timer_watch ? watch_until : Clock::time_point::max();
      if (slot_watch) until = std::min(until, Clock::now() + kSlotWatchPeriod);
      if (cv.wait_until(lock, until) == std::cv_status::no_timeout || stopping) break;
      // A notify that came as the wait timed out may read as a time-out: what
      // it was for is looked at here.
      if (head != nullptr) break;
      if (!timers.empty()) {
        if (timers.begin()->first.at <= Clock::now()) break;
        if (!timer_watch && !watcher) break;  // the timers need a watcher
        if (timer_watch) watch_until = timers.begin()->first.at;
      }
      if (timer_watch && Clock::now() >= watch_until) break;  // its timer was cancelled
      if (!slot_watch) continue;
      bool moved = false;
      found = take_waiting(w, moved);
      if (found != nullptr) break;
      if (moved) {
        quiet = 0;
      } else if (++quiet == kQuietLooks) {
        // Hand-offs wake a sleeper again from now on; one that came before
        // they could see this is found below.
        slot_watch = false;
        slot_watcher = false;
        slots_watched.store(false);
        if ((found = steal(w)) != nullptr) break;
      }
    }
    if (timer_watch) watcher = false;
    const bool was_watching = slot_watch;
    if (slot_watch) {
      slot_watcher = false;
      slots_watched.store(false);
    }
    sleepers.fetch_sub(1);
    // Woken for other work: a task left waiting lazily in a slot is not left
    // unwatched.
    if (was_watching && found == nullptr) pass_on_search(w);
    return found;
  }

  // With the lock held, by the slot watcher: takes a task that has waited in
  // another worker's slot since the last look. `moved`: some slot was
  // filled since then.
  detail::TaskCore* take_waiting(const Worker& self, bool& moved) noexcept {
    for (const auto& o : workers) {
      if (o.get() == &self) continue;
      const bool waiting = o->slot.load() != nullptr;
      const std::uint64_t f = o->fills.load();
      if (f != o->fills_seen) {
        o->fills_seen = f;
        moved = true;
      } else if (waiting) {
        if (detail::TaskCore* t = o->slot.exchange(nullptr)) return t;
      }
    }
    return nullptr;
  }

  detail::TimerKey add_timer(Clock::time_point at, detail::UniqueFunction<void()> action) {
    std::lock_guard lock(mutex);
    const detail::TimerKey key{at, ++timer_seq};
    timers.emplace(key, std::move(action));
    if (timers.begin()->first == key) {  // a new earliest deadline
      if (watcher) {
        // Its wait is too long now, unless it ends before this deadline
        // anyway (its timer was cancelled): a time-out set and cancelled
        // around every call then wakes nobody.
        if (at < watch_until && !abandoned) {
          timer_cv.notify_one();
          wakeups.fetch_add(1, std::memory_order_relaxed);
        }
      } else {
        keep_timers_watched();
      }
    }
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
    work_cv.notify_all();
    timer_cv.notify_all();
    for (pthread_t t : threads) pthread_join(t, nullptr);
    threads.clear();
  }

  std::mutex mutex;
  std::condition_variable work_cv;
  std::condition_variable timer_cv;
  detail::TaskCore* head = nullptr;  // the shared queue
  detail::TaskCore* tail = nullptr;
  std::atomic<std::size_t> sleepers{0};  // changed under the lock
  std::atomic<bool> searching{false};    // a worker was woken to look at the slots
  std::atomic<bool> slots_watched{false};  // the slot watcher sleeps: hand-offs wake nobody
  bool slot_watcher = false;             // a sleeper looks at the slots now and then
  bool watcher = false;                  // a sleeper waits for the earliest timer
  Clock::time_point watch_until{};       // until when it waits
  bool stopping = false;
  std::atomic<std::uint64_t> wakeups{0};  // sleeping workers notified so far
  // Set in a forked child, whose copy has no threads: its condition
  // variables still count the parent's sleepers, so they are never touched.
  bool abandoned = false;
  std::map<detail::TimerKey, detail::UniqueFunction<void()>> timers;
  std::uint64_t timer_seq = 0;
  std::vector<std::unique_ptr<Worker>> workers;  // fixed before the first thread starts
  std::vector<pthread_t> threads;
  BlockingPool pool;
};

namespace detail {

std::optional<std::size_t> parse_worker_count(std::string_view text) {
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0 || n > kMaxWorkers) return std::nullopt;
  return n;
}

}  // namespace detail

Runtime::Settings Runtime::process_settings() {
  Settings s;
  s.workers = available_processors();
  if (const char* text = std::getenv(kWorkersVariable)) {
    if (auto n = detail::parse_worker_count(text)) {
      s.workers = *n;
    } else {
      std::fprintf(stderr, "korva_connect: ignoring %s=\"%s\": not a worker count from 1 to %zu\n", kWorkersVariable,
                   text, detail::kMaxWorkers);
    }
  }
  s.stack_size = detail::kThreadStackSize;
  s.blocking = BlockingPool::Settings{};  // 512 threads, 10 s idle, 2 MiB
  return s;
}

Runtime::Runtime(const Settings& settings) : core_(std::make_unique<detail::RuntimeCore>(settings)) {
  const std::size_t n = settings.workers == 0 ? 1 : settings.workers;
  detail::RuntimeCore* core = core_.get();
  for (std::size_t i = 0; i < n; ++i) {
    auto w = std::make_unique<Worker>();
    w->core = core;
    core->workers.push_back(std::move(w));
  }
  try {
    for (const auto& w : core->workers) {
      Worker* wp = w.get();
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
std::uint64_t Runtime::wakeups() const noexcept { return core_->wakeups.load(std::memory_order_relaxed); }
detail::Executor& Runtime::executor() noexcept { return *core_; }

// The process runtime. Built under `g_build` on first use; never destroyed.
// A fork leaves the child with copies of the runtime's memory but none of
// its threads: the runtime's locks are taken around the fork so that the
// copies are consistent, and the child drops its copy (leaked, never
// touched again but for its unlocked locks) so that its first use builds a
// fresh runtime there.
namespace {

std::mutex g_build;                    // constant-initialised: no code at load
std::atomic<Runtime*> g_runtime{nullptr};
bool g_fork_handlers = false;          // guarded by g_build

void before_fork() noexcept {
  g_build.lock();
  if (Runtime* r = g_runtime.load(std::memory_order_acquire)) {
    r->core().mutex.lock();
    r->blocking_pool().lock_for_fork();
  }
}

void after_fork_in_parent() noexcept {
  if (Runtime* r = g_runtime.load(std::memory_order_acquire)) {
    r->blocking_pool().unlock_after_fork();
    r->core().mutex.unlock();
  }
  g_build.unlock();
}

void after_fork_in_child() noexcept {
  if (Runtime* r = g_runtime.load(std::memory_order_acquire)) {
    // Tasks of the parent that are woken here find their queue unlocked,
    // and are never run.
    r->blocking_pool().unlock_after_fork();
    r->core().abandoned = true;
    r->core().mutex.unlock();
    g_runtime.store(nullptr, std::memory_order_release);
  }
  t_worker = nullptr;  // fork called on a worker: this thread is none here
  g_build.unlock();
}

}  // namespace

Runtime& runtime() {
  if (Runtime* r = g_runtime.load(std::memory_order_acquire)) return *r;
  std::lock_guard lock(g_build);
  if (Runtime* r = g_runtime.load(std::memory_order_relaxed)) return *r;
  Runtime* built = nullptr;
  try {
    if (!g_fork_handlers) {
      if (int e = pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child); e != 0)
        throw std::system_error(e, std::generic_category(), "pthread_atfork");
      g_fork_handlers = true;
    }
    built = new Runtime(Runtime::process_settings());
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("building the runtime failed: ") + e.what());
  } catch (...) {
    throw std::runtime_error("building the runtime failed: unknown error");
  }
  g_runtime.store(built, std::memory_order_release);
  return *built;
}

namespace detail {

Arrival::Arrival(const BlockingPool& pool) noexcept {
  if (t_worker != nullptr || t_arrival != nullptr) return;
  // The step runs on a pool thread only while the pool has another thread
  // for the next host call: none queued, and not every thread busy.
  BlockingPool::Stats s;
  try {
    s = pool.stats();
  } catch (...) {
    return;  // the task goes to the workers
  }
  if (s.queued == 0 && s.threads - s.idle < pool.settings().max_threads) {
    t_arrival = &task_;
    active_ = true;
  }
}

Arrival::~Arrival() { run(); }  // a task kept here is never dropped

void Arrival::run() noexcept {
  if (!active_) return;
  t_arrival = nullptr;
  active_ = false;
  if (TaskCore* t = std::exchange(task_, nullptr)) {
    t->run();
    t->release();
  }
}

TimerKey add_timer(Clock::time_point at, UniqueFunction<void()> action) {
  return runtime().core().add_timer(at, std::move(action));
}

bool cancel_timer(const TimerKey& key) noexcept { return runtime().core().cancel_timer(key); }

}  // namespace detail
}  // namespace korva::rt
