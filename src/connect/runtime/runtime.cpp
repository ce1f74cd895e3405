#include "connect/runtime/runtime.hpp"

#include <pthread.h>
#include <sched.h>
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

// How long the searcher (see RuntimeCore) sleeps between two looks while
// hand-offs go on: a task that waited a whole look in a slot, or a job kept
// that long for a pool thread, is taken. Looks cost the searcher a timed
// wake-up each, and nothing to the workers that hand off.
constexpr auto kSearchPeriod = std::chrono::microseconds(100);

// How long a worker sleeps before a search asks a second one as well.
constexpr auto kColdSleep = std::chrono::microseconds(200);

struct Worker {
  detail::RuntimeCore* core = nullptr;
  // The next task to run on this worker. The searcher takes it too, so that
  // it never waits long behind a long step of the task that woke it.
  std::atomic<detail::TaskCore*> slot{nullptr};
  // Counts the tasks put in the slot (written by this worker only, before
  // the slot), so the searcher can tell a task that waited since its last
  // look (or since the wake-up asked for it) from one that just arrived.
  std::atomic<std::uint64_t> fills{0};
  std::uint64_t fills_seen = 0;  // under the core lock
  // Running timer actions, after which this worker runs its slot at once:
  // nobody needs waking for it. Touched by this worker's thread only.
  bool firing = false;
  // Where it sleeps, alone, so that a wake-up goes to the worker chosen
  // for it (see notify_sleeper), and whether it was woken; under the core
  // lock.
  std::condition_variable cv;
  bool woken = false;
  int cpu = -1;  // the processor it went to sleep on
  Clock::time_point asleep_since{};
};

// The worker that the calling thread is, if any; on a pool thread, the
// delivery that keeps the task it wakes for this thread, and the step
// running there, if any. Initial-exec: read on every wake-up, each costs one
// load from the thread pointer instead of a call to __tls_get_addr (the
// library is loaded with dlopen, where the default model is the
// general-dynamic one); these few bytes fit in the static TLS that the C
// library keeps for such modules.
thread_local Worker* t_worker __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local detail::Arrival* t_arrival __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local detail::Arrival* t_hop __attribute__((tls_model("initial-exec"))) = nullptr;

}  // namespace

// Scheduling state, under `mutex`: the shared queue, the timers, the
// sleeping workers and the steps running on pool threads. A sleeping worker
// waits on its own condition variable, listed in `parked`; at most one, the
// timer watcher, waits until the earliest deadline. So a new earliest timer
// wakes the watcher alone (or one sleeper to become it), and every wake-up
// wakes one chosen worker.
//
// Searching: a hand-off to a worker's slot, or a job kept for the pool
// thread of a step, wakes one sleeper to search, unless one already does
// (`searching`). The searcher takes a task that has waited in a slot since
// the wake-up (the worker that filled it ran on meanwhile) and then wakes
// another searcher if more waits; it starts a kept job elsewhere when the
// step that kept it still runs. While hand-offs go on but nothing waited
// (a chain of them, each run as soon as its waker suspends), it looks again
// every kSearchPeriod, still holding the search, so the chain wakes nobody;
// when a look sees nothing going on, it sleeps for good. While a task waits
// in a slot or a job is kept, the search is on or no worker sleeps: a
// search let go of with nobody asleep to take it (start_search) is taken up
// by the next worker about to sleep.
//
// Seats: at most as many task steps run at once as there are workers. A
// step on a pool thread (Arrival) takes the seat of a sleeping worker
// (`lent`), and a worker that wakes while every seat is taken sleeps again.
class detail::RuntimeCore final : public detail::Executor {
 public:
  explicit RuntimeCore(const Runtime::Settings& s) : pool(s.blocking) {}

  void enqueue(detail::TaskCore* task) noexcept override {
    if (Worker* w = t_worker; w != nullptr && w->core == this) {
      const std::uint64_t f = w->fills.load(std::memory_order_relaxed) + 1;
      w->fills.store(f, std::memory_order_relaxed);
      if (detail::TaskCore* older = w->slot.exchange(task)) {
        push_shared(older);
        return;
      }
      // Mostly the task that woke this one suspends soon and this worker
      // runs it next; if it runs on, the searcher takes the task. (The slot
      // is written before the flags are read; a searcher that lets go of
      // the search, and a worker going to sleep, look at the slots after.)
      if (!w->firing && sleepers.load() > 0 && !searching.load() && !searching.exchange(true)) {
        std::lock_guard lock(mutex);
        w->fills_seen = f;  // the wake-up is the wait: the first look may take it
        search_for = w;
        start_search();
      }
      return;
    }
    if (detail::Arrival* a = t_arrival; a != nullptr && a->task_ == nullptr) {
      std::lock_guard lock(mutex);
      if (!abandoned && lent < sleepers.load(std::memory_order_relaxed)) {
        ++lent;
        a->task_ = task;
        return;
      }
      push_locked(task, false);
      return;
    }
    push_shared(task);
  }

  // `yielding`: the calling worker is about to take from the queue itself,
  // so a sleeper is woken only when others wait ahead of the task (an empty
  // queue hands it straight back to the caller, with no migration).
  void push_shared(detail::TaskCore* task, bool yielding = false) noexcept {
    std::lock_guard lock(mutex);
    push_locked(task, yielding);
  }

  void push_locked(detail::TaskCore* task, bool yielding) noexcept {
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

  // Sleeping workers whose seats no step on a pool thread holds.
  std::size_t free_sleepers() const noexcept {
    const std::size_t s = sleepers.load(std::memory_order_relaxed);
    return s > lent ? s - lent : 0;
  }

  // With the lock held: wakes a sleeping worker for queued work, the timer
  // watcher only when nobody else sleeps; nobody while every seat is taken
  // (the step that gives its seat back wakes one).
  void wake_one() noexcept {
    if (abandoned || free_sleepers() == 0) return;
    notify_sleeper(/*searcher_first=*/true);
  }

  // With the lock held: wakes one sleeper, the timer watcher last.
  // `searcher_first`: the searcher, when it waits between two looks (it
  // looks at the queue before the slots). Among the others, preferably one
  // that went to sleep on another processor than this one: the kernel
  // tends to wake a thread where it last ran, and here it would wait
  // behind the caller, who mostly runs on.
  const Worker* notify_sleeper(bool searcher_first) noexcept {
    Worker* pick = nullptr;
    if (searcher_first && searcher_asleep) pick = searcher;
    const int here = sched_getcpu();
    for (int pass = 0; pass < 2 && pick == nullptr; ++pass) {
      for (auto it = parked.rbegin(); pick == nullptr && it != parked.rend(); ++it) {
        if (*it == timer_sleeper || (searcher_asleep && *it == searcher)) continue;
        if (pass == 0 && here >= 0 && (*it)->cpu == here) continue;
        pick = *it;
      }
    }
    if (pick == nullptr && searcher_asleep) pick = searcher;
    if (pick == nullptr) pick = timer_sleeper;
    if (pick != nullptr) wake(*pick);
    return pick;
  }

  // With the lock held: wakes `w`, a parked worker.
  void wake(Worker& w) noexcept {
    if (abandoned) return;
    auto it = std::find(parked.begin(), parked.end(), &w);
    if (it == parked.end()) return;
    parked.erase(it);
    w.woken = true;
    w.cv.notify_one();
    wakeups.fetch_add(1, std::memory_order_relaxed);
  }

  // With the lock held and the search just taken (nobody searches yet):
  // wakes a sleeper to search (searching needs no seat), or lets go of the
  // search when nobody sleeps.
  void start_search() noexcept {
    if (abandoned || sleepers.load(std::memory_order_relaxed) == 0) {
      searching.store(false);
      return;
    }
    // A worker that has slept a while often takes far longer than one
    // wake-up to run again (its processor has gone idle deeper): then a
    // second one is woken too, and the first of the two to run claims the
    // search (the other sleeps again).
    const Worker* first = notify_sleeper(false);
    if (first != nullptr && Clock::now() - first->asleep_since > kColdSleep) (void)notify_sleeper(false);
  }

  // With the lock held, before a worker leaves to run something: if timers
  // are pending and nobody watches them, a sleeper takes the watch.
  void keep_timers_watched() noexcept {
    if (abandoned) return;
    if (!timers.empty() && !watcher && sleepers.load(std::memory_order_relaxed) > 0) notify_sleeper(false);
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

  // Whether a task waits in another worker's slot.
  bool slots_filled(const Worker* self) const noexcept {
    for (const auto& w : workers) {
      if (w.get() != self && w->slot.load() != nullptr) return true;
    }
    return false;
  }

  // With the lock held: whether a step on a pool thread keeps a job that
  // the search watches.
  bool jobs_kept() const noexcept {
    for (const detail::Arrival* h = hops; h != nullptr; h = h->next_) {
      if (h->kept_ != nullptr) return true;
    }
    return false;
  }

  // With the lock held, after taking work while searching: if more waits,
  // the search goes on in another sleeper.
  void pass_on_search(const Worker& self) noexcept {
    if ((slots_filled(&self) || jobs_kept()) && !searching.exchange(true)) start_search();
  }

  // With the lock held, by the searcher: takes a task that has waited in
  // another worker's slot since the last look, and starts elsewhere a job
  // still kept for a step that ran on since the last look. `busy`: some
  // slot was filled, or a job kept, since the last look: look again.
  detail::TaskCore* look(const Worker& self, bool& busy, bool first) noexcept {
    busy = false;
    for (const auto& o : workers) {
      if (o.get() == &self) continue;
      const std::uint64_t f = o->fills.load();
      const bool waiting = o->slot.load() != nullptr;
      if (f != o->fills_seen) {
        // On a search's first look, only the worker whose hand-off asked
        // for it tells of a chain; elsewhere only a task still waiting counts.
        o->fills_seen = f;
        if (!first || waiting || o.get() == search_for) busy = true;
      } else if (waiting) {
        if (detail::TaskCore* t = o->slot.exchange(nullptr)) return t;
      }
    }
    for (detail::Arrival* h = hops; h != nullptr; h = h->next_) {
      if (h->kept_ == nullptr) continue;
      if (h->kept_seen_) {
        BlockingPool::start_kept_job_elsewhere(h->kept_);
        h->kept_ = nullptr;
      } else {
        h->kept_seen_ = true;
        busy = true;
      }
    }
    return nullptr;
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
    const bool seated = lent <= sleepers.load(std::memory_order_relaxed);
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
    if (detail::TaskCore* t = w.slot.exchange(nullptr)) {
      if (seated) {
        run_chain(w, t);
      } else {
        push_shared(t);  // every seat is taken: it waits for one
      }
    }
    lock.lock();
  }

  // Runs `t` outside the lock.
  void run_unlocked(std::unique_lock<std::mutex>& lock, Worker& w, detail::TaskCore* t) {
    keep_timers_watched();
    lock.unlock();
    run_chain(w, t);
    lock.lock();
  }

  // With the lock held, when this worker stops searching.
  void end_search(const Worker& w) noexcept {
    if (searcher == &w) searcher = nullptr;
  }

  void worker_main(Worker& w) {
    t_worker = &w;
    // Timed waits end at the deadline, not up to the kernel's default slack
    // (50 us) after it: deadlines close together would each add that slack.
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (!timers.empty() && timers.begin()->first.at <= Clock::now()) {
        if (searcher == &w) {
          // It runs timer actions and what they wake: the search passes on.
          end_search(w);
          searching.store(false);
          pass_on_search(w);
        }
        fire_timers(lock, w);
        continue;
      }
      // Every seat may be taken by steps on pool threads: then this worker
      // runs nothing (it may still search) until one frees up.
      const bool seated = lent <= sleepers.load(std::memory_order_relaxed);
      if (seated) {
        if (detail::TaskCore* t = pop_shared()) {
          if (searcher == &w) {
            // It runs the queue's task instead: the search passes on.
            end_search(w);
            searching.store(false);
            pass_on_search(w);
          } else if (searcher == nullptr && searching.load()) {
            // Maybe woken to search: another sleeper does it instead.
            notify_sleeper(false);
          }
          run_unlocked(lock, w, t);
          continue;
        }
      }
      if (searching.load() && (searcher == nullptr || searcher == &w)) {
        const bool first = searcher == nullptr;
        searcher = &w;
        bool busy = false;
        detail::TaskCore* t = look(w, busy, first);
        search_for = nullptr;
        if (t != nullptr) {
          end_search(w);
          searching.store(false);
          pass_on_search(w);
          if (seated) {
            run_unlocked(lock, w, t);
          } else {
            push_locked(t, false);  // it waits for a seat
          }
          continue;
        }
        if (busy) {
          sleep(lock, w, true);  // and look again
          continue;
        }
        end_search(w);
        searching.store(false);
        // A hand-off that saw the search still taken woke nobody.
        if ((slots_filled(&w) || jobs_kept()) && !searching.exchange(true)) continue;
      }
      sleepers.fetch_add(1);
      // A slot filled while we counted ourselves in woke nobody. A kept job
      // may have nobody watching it: start_search lets go of the search
      // when no worker sleeps (a searcher that fired timers or took a task
      // passed it on), and this is the first sleep since. Either way this
      // worker searches instead of sleeping.
      if ((slots_filled(&w) || jobs_kept()) && !searching.exchange(true)) {
        sleepers.fetch_sub(1);
        continue;
      }
      sleep(lock, w, false, /*counted=*/true);
    }
    t_worker = nullptr;
  }

  // With the lock held: sleeps until woken (or, `searching`, for one look's
  // period at most). One sleeper watches the timers: it waits until the
  // earliest deadline.
  void sleep(std::unique_lock<std::mutex>& lock, Worker& w, bool searching_now, bool counted = false) {
    if (!counted) sleepers.fetch_add(1);
    const bool timer_watch = !timers.empty() && !watcher;
    if (timer_watch) {
      watcher = true;
      timer_sleeper = &w;
      // A copy: the timer may be cancelled (its node freed) meanwhile.
      watch_until = timers.begin()->first.at;
    }
    Clock::time_point until = timer_watch ? watch_until : Clock::time_point::max();
    if (searching_now) {
      until = std::min(until, Clock::now() + kSearchPeriod);
      searcher_asleep = true;
    }
    w.woken = false;
    w.cpu = sched_getcpu();
    w.asleep_since = Clock::now();
    parked.push_back(&w);
    while (!w.woken && !stopping) {
      if (until == Clock::time_point::max()) {
        w.cv.wait(lock);
      } else if (w.cv.wait_until(lock, until) == std::cv_status::timeout) {
        break;
      }
    }
    if (!w.woken) {
      auto it = std::find(parked.begin(), parked.end(), &w);
      if (it != parked.end()) parked.erase(it);
    }
    w.woken = false;
    if (searching_now) searcher_asleep = false;
    if (timer_watch) {
      watcher = false;
      timer_sleeper = nullptr;
    }
    sleepers.fetch_sub(1);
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
        if (at < watch_until && timer_sleeper != nullptr) wake(*timer_sleeper);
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
    for (const auto& w : workers) w->cv.notify_all();
    for (pthread_t t : threads) pthread_join(t, nullptr);
    threads.clear();
  }

  std::mutex mutex;
  std::vector<Worker*> parked;  // sleeping workers, last asleep last
  Worker* timer_sleeper = nullptr;  // the timer watcher, while it sleeps
  detail::TaskCore* head = nullptr;  // the shared queue
  detail::TaskCore* tail = nullptr;
  std::atomic<std::size_t> sleepers{0};  // changed under the lock
  std::atomic<bool> searching{false};    // a search was asked for or goes on
  Worker* searcher = nullptr;            // the worker that searches now
  Worker* search_for = nullptr;          // whose hand-off asked for the search
  bool searcher_asleep = false;          // it sleeps between two looks
  std::size_t lent = 0;                  // seats taken by steps on pool threads
  detail::Arrival* hops = nullptr;       // those steps (from Arrival::run)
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
  core->parked.reserve(n);  // never grows while a worker goes to sleep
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
  if (t_worker != nullptr || t_arrival != nullptr || t_hop != nullptr) return;
  // The step runs on a pool thread only while the pool has another thread
  // for the next host call: none queued, and not every thread busy.
  BlockingPool::Stats s;
  try {
    s = pool.stats();
  } catch (...) {
    return;  // the task goes to the workers
  }
  if (s.queued == 0 && s.threads - s.idle < pool.settings().max_threads) {
    t_arrival = this;
    active_ = true;
  }
}

Arrival::~Arrival() { run(); }  // a task kept here is never dropped

void Arrival::run() noexcept {
  if (!active_) return;
  t_arrival = nullptr;
  active_ = false;
  TaskCore* t = std::exchange(task_, nullptr);
  if (t == nullptr) return;
  // It holds a seat (taken in enqueue): it counts as a step on a worker.
  RuntimeCore& core = runtime().core();
  {
    std::lock_guard lock(core.mutex);
    next_ = core.hops;
    if (next_ != nullptr) next_->prev_ = this;
    core.hops = this;
  }
  t_hop = this;
  t->run();
  t->release();
  t_hop = nullptr;
  std::lock_guard lock(core.mutex);
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    core.hops = next_;
  }
  if (next_ != nullptr) next_->prev_ = prev_;
  kept_ = nullptr;  // a job still kept runs next here, now
  --core.lent;
  if (core.head != nullptr) core.wake_one();  // work that waited for the seat
}

bool watch_kept_job(void* job) noexcept {
  Arrival* h = t_hop;
  if (h == nullptr) return false;
  RuntimeCore& core = runtime().core();
  std::lock_guard lock(core.mutex);
  if (core.abandoned) return false;
  // The search starts the job elsewhere if it is still kept at two looks
  // in a row: within about a wake-up and a search period when the step
  // runs on or blocks; a step that ends before is never caught.
  if (!core.searching.load()) {
    if (core.sleepers.load(std::memory_order_relaxed) == 0) return false;  // nobody could watch it
    core.searching.store(true);
    core.start_search();
  }
  h->kept_ = job;
  h->kept_seen_ = false;
  return true;
}

bool on_pool_step() noexcept { return t_hop != nullptr; }

TimerKey add_timer(Clock::time_point at, UniqueFunction<void()> action) {
  return runtime().core().add_timer(at, std::move(action));
}

bool cancel_timer(const TimerKey& key) noexcept { return runtime().core().cancel_timer(key); }

}  // namespace detail
}  // namespace korva::rt
