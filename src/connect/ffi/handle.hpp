// Exported objects and their handles. An exported object lives in a block
// with an atomic strong count; its handle is the object's address and stands
// for one strong reference. Clone adds one and returns the same value; free,
// a method call and passing the handle as an object argument each give one
// up; the last one destroys the object.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "connect/ffi/abi.hpp"
#include "connect/ffi/fork_generation.hpp"

namespace korva::ffi {

// The base of every exported object.
//
// A forked child has copies of the objects its parent made but none of the
// parent's threads, which may have held the objects' locks at the fork or
// been waiting inside them. So an object made before a fork is closed for
// the child, by one rule kept here and in the export frame:
// - a method call on it is refused by the frame (check_receiver) with
//   status 2, unless the object answers in a child itself, as a closed
//   connection does (kAnswersInChild);
// - the free of any of its handles, and its last reference, call
//   let_go_in_child() (a connection lets go of the child's copies of its
//   host objects there), and the object is never destroyed: its destructor
//   would reach the parent's locks, tasks and timers.
class Exported {
 public:
  // Installs the fork handlers (fork_generation.hpp) on first use, so that
  // a child can tell every object made before it.
  Exported() : generation_((watch_forks(), fork_generation())) {}
  Exported(const Exported&) = delete;
  Exported& operator=(const Exported&) = delete;

  // Objects that answer every method in a forked child themselves set this.
  static constexpr bool kAnswersInChild = false;

  // True in a process forked after the object was made (one relaxed load).
  bool made_in_parent() const noexcept { return generation_ != fork_generation(); }
  // In such a process: the free of a handle, and the last reference. Made
  // once per free, so it must do its work once however often it is called.
  virtual void let_go_in_child() const noexcept {}

  void retain() const noexcept {
    // A count that would overflow ends the process.
    if (strong_.fetch_add(1, std::memory_order_relaxed) == std::numeric_limits<std::uint64_t>::max() - 1) {
      std::fputs("korva_connect: reference count overflow\n", stderr);
      std::abort();
    }
  }
  void release() const noexcept {
    if (strong_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (made_in_parent()) {
      let_go_in_child();  // and kept: never destroyed in this process
      return;
    }
    delete this;
  }
  std::uint64_t strong_count() const noexcept { return strong_.load(std::memory_order_relaxed); }

 protected:
  virtual ~Exported() = default;

 private:
  mutable std::atomic<std::uint64_t> strong_{1};
  const std::uint64_t generation_;
};

// One strong reference to an exported object.
template <class T>
class Ref {
 public:
  Ref() noexcept = default;
  // A new object with a count of 1, owned by the returned reference.
  template <class... A>
  static Ref make(A&&... a) {
    return Ref(new T(std::forward<A>(a)...));
  }
  // Takes over the reference a handle stands for.
  static Ref adopt(std::uint64_t handle) noexcept {
    return Ref(reinterpret_cast<T*>(static_cast<std::uintptr_t>(handle)));
  }
  // A further reference to the same object.
  Ref share() const noexcept {
    if (p_) p_->retain();
    return Ref(p_);
  }

  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    Ref(std::move(o)).swap(*this);
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p_) p_->release();
  }

  // Hands the reference to the host as a handle.
  std::uint64_t into_handle() noexcept {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(std::exchange(p_, nullptr)));
  }

  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  T* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(T* p) noexcept : p_(p) {}
  void swap(Ref& o) noexcept { std::swap(p_, o.p_); }
  T* p_ = nullptr;
};

// Handle 0 is never a live object: cloning it is refused with status 2.
template <class T>
std::uint64_t clone_handle(std::uint64_t handle, CallStatus* status) noexcept {
  if (handle == 0) {
    set_fault(status, "clone called with handle 0");
    return 0;
  }
  reinterpret_cast<const T*>(static_cast<std::uintptr_t>(handle))->retain();
  return handle;
}

// Freeing handle 0 (what a failed constructor returns) does nothing. In a
// forked child, the free of any handle of an object made before the fork
// lets go of what the object holds there (see Exported), not only the last:
// a call that was under way on a thread of the parent at the fork holds a
// reference the child never gives up.
template <class T>
void free_handle(std::uint64_t handle, CallStatus* /*status*/) noexcept {
  Ref<T> ref = Ref<T>::adopt(handle);  // dropped on return
  if (ref && ref->made_in_parent()) ref->let_go_in_child();
}

}  // namespace korva::ffi
