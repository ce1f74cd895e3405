// NamedMutex<T>: a plain lock around a value, named after what it guards
// ("state lock", "session lock", "loopback channel lock", ...).
//
//   rt::NamedMutex<State> state_{"state lock"};
//   { auto g = state_.lock(); g->phase = Phase::Closed; }
//
// If a holder faults (an exception leaves the guard's scope), the lock is
// poisoned for good: every later lock() is a fault, rt::LockPoisoned, whose
// message starts with the lock's name. Hold it briefly and never across a
// co_await.
#pragma once

#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace korva::rt {

class LockPoisoned : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

template <class T>
class NamedMutex {
 public:
  // `name` must outlive the mutex (a string literal).
  template <class... A>
  explicit NamedMutex(std::string_view name, A&&... init) : name_(name), value_(std::forward<A>(init)...) {}
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_ = true;
      owner_.mutex_.unlock();
    }
    T& operator*() const noexcept { return owner_.value_; }
    T* operator->() const noexcept { return &owner_.value_; }

   private:
    friend class NamedMutex;
    explicit Guard(NamedMutex& owner) noexcept : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    NamedMutex& owner_;
    int exceptions_;
  };

  // Takes the lock; a fault (LockPoisoned) if an earlier holder faulted.
  [[nodiscard]] Guard lock() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      throw LockPoisoned(std::string(name_) + ": poisoned by a fault of an earlier holder");
    }
    return Guard(*this);
  }

  bool is_poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }
  std::string_view name() const noexcept { return name_; }

 private:
  std::string_view name_;
  mutable std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T value_;
};

}  // namespace korva::rt
