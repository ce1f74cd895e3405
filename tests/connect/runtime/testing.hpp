// Helpers for the runtime and transport tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "connect/runtime/rt.hpp"

namespace korva::rt::testing {

// How long an operation may take before the test calls it hung. A failure
// limit only: no test waits for it to pass.
inline constexpr std::chrono::seconds kHangLimit{30};

// Runs `op` from the test thread; an operation that never ends fails the test
// instead of hanging it.
template <class T>
T run(Async<T> op) {
  auto r = block_on(with_timeout(kHangLimit, std::move(op)));
  if (!r.ok()) throw std::runtime_error("operation hung");
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Runs `round(i)` for i from 0 to rounds - 1 on each of `threads` threads
// at once: a race between two steps of the library shows in some rounds
// only, and more often while other threads keep the runtime busy.
template <class F>
void rounds_on_threads(int threads, int rounds, const F& round) {
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&round, rounds] {
      for (int i = 0; i < rounds; ++i) round(i);
    });
  }
  for (auto& t : running) t.join();
}

// A gate that blocking code waits at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace korva::rt::testing
