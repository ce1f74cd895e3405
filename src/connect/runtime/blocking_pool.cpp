#include "connect/runtime/blocking_pool.hpp"

#include <utility>

namespace korva::rt {

// `idle` counts the waiting threads that no submit has claimed yet; a submit
// that finds one claims it (idle - 1, notified + 1) and wakes a waiter, which
// consumes the claim. A waiter that times out with no claim pending exits.
// So every submit either claims a thread, starts one, or leaves the job
// queued because the pool is at its cap.
struct BlockingPool::Shared {
  explicit Shared(const Settings& s) : settings(s) {}

  Stats stats_locked() const { return Stats{threads, idle, queue.size()}; }
  void changed() { stats_cv.notify_all(); }

  const Settings settings;
  mutable std::mutex mutex;
  std::condition_variable work_cv;
  mutable std::condition_variable stats_cv;
  std::deque<detail::UniqueFunction<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t notified = 0;
  bool shutting_down = false;
};

namespace {
BlockingPool::Settings normalized(BlockingPool::Settings s) {
  if (s.max_threads == 0) s.max_threads = 1;
  return s;
}
}  // namespace

BlockingPool::BlockingPool(Settings settings)
    : settings_(normalized(settings)), shared_(std::make_shared<Shared>(settings_)) {}

BlockingPool::~BlockingPool() {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  s.shutting_down = true;
  s.work_cv.notify_all();
  s.stats_cv.wait(lock, [&] { return s.threads == 0; });
}

void BlockingPool::submit(detail::UniqueFunction<void()> job) {
  Shared& s = *shared_;
  std::lock_guard lock(s.mutex);
  s.queue.push_back(std::move(job));
  if (s.idle > 0) {
    --s.idle;
    ++s.notified;
    s.work_cv.notify_one();
  } else if (s.threads < settings_.max_threads) {
    ++s.threads;
    try {
      detail::start_thread(settings_.stack_size, [shared = shared_] { thread_main(shared); }, /*detached=*/true);
    } catch (...) {
      --s.threads;
      if (s.threads == 0) {  // nobody would ever run it
        s.queue.pop_back();
        s.changed();
        throw;
      }
    }
  }
  s.changed();
}

void BlockingPool::submit_keeping_free(detail::UniqueFunction<void()> job, std::size_t keep_free) {
  {
    Shared& s = *shared_;
    std::lock_guard lock(s.mutex);
    const std::size_t busy = s.threads - s.idle;
    if (s.queue.empty() && busy + 1 + keep_free <= settings_.max_threads) {
      s.queue.push_back(std::move(job));
      if (s.idle > 0) {
        --s.idle;
        ++s.notified;
        s.work_cv.notify_one();
      } else {
        ++s.threads;
        try {
          detail::start_thread(settings_.stack_size, [shared = shared_] { thread_main(shared); }, /*detached=*/true);
        } catch (...) {
          --s.threads;
          s.queue.pop_back();
          s.changed();
          throw;
        }
      }
      s.changed();
      return;
    }
  }
  detail::start_thread(
      settings_.stack_size,
      [job = std::move(job)]() mutable {
        try {
          job();
        } catch (...) {
          // Ends only this job.
        }
      },
      /*detached=*/true);
}

BlockingPool::Stats BlockingPool::stats() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->stats_locked();
}

bool BlockingPool::wait_for(const std::function<bool(const Stats&)>& pred, std::chrono::milliseconds limit) const {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  return s.stats_cv.wait_for(lock, limit, [&] { return pred(s.stats_locked()); });
}

void BlockingPool::thread_main(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  std::unique_lock lock(s.mutex);
  for (;;) {
    while (!s.queue.empty()) {
      {
        detail::UniqueFunction<void()> job = std::move(s.queue.front());
        s.queue.pop_front();
        s.changed();
        lock.unlock();
        try {
          job();
        } catch (...) {
          // Ends only this job.
        }
      }  // the job (and what it owns) is released before the lock is retaken
      lock.lock();
    }
    if (s.shutting_down) break;

    ++s.idle;
    s.changed();
    const auto deadline = std::chrono::steady_clock::now() + s.settings.idle_timeout;
    bool exit = false;
    for (;;) {
      if (s.notified > 0) {  // claimed by a submit (which took us off `idle`)
        --s.notified;
        break;
      }
      if (s.shutting_down) {
        --s.idle;
        break;
      }
      if (s.work_cv.wait_until(lock, deadline) == std::cv_status::timeout && s.notified == 0) {
        --s.idle;
        exit = true;
        break;
      }
    }
    if (exit) break;
  }
  --s.threads;
  s.changed();
}

}  // namespace korva::rt
