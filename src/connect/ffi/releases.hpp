// When and where host objects are released.
//
// A host may be gone the moment the call that let go of its object returns,
// and it may end the thread inside its own `free` (pthread_exit: an unwind
// that must meet no destructor doing the call and no noexcept frame). So a
// release is never made where the last reference happens to drop: the
// proxy's destructor only records it, and the release is made explicitly,
// from a plain frame, by whoever let go:
//
// - ReleaseScope: opened by every exported call (around the guarded call,
//   in the thunk) and by every pool job that calls the host. What is let go
//   during it is recorded on the scope and released by drain() at the
//   call's or the job's end, on that thread, before it returns. A release
//   touches no runtime and starts no thread.
// - HostGroup: the host objects of one connection (its transport, tool
//   handlers, ports handler). A reference dropped where no scope is open (a
//   task ending on a runtime worker) is handed to the group, and the call
//   that lets go of the connection waits until every member is released,
//   releasing those it is handed on its own thread. Every call into a
//   member is one HostCall: it starts only while the group is open, and
//   closing the group (when the transport begins to close) lets none start
//   from then on; the close a host makes then waits for the calls already
//   started. A member let go of by a task while the connection is held and
//   open (a replaced tool handler whose last call ended) is released by a
//   pool job of its own.
// - Closing: work that a destructor cannot do (closing a connection whose
//   last host reference went and waiting for its host objects), recorded on
//   the scope and run by drain() in the same way.
//
// A forked child (fork_generation.hpp) has copies of every group, but none
// of the threads that would end their calls or release their members: the
// child lets go of the members still held (its copies of the host's objects)
// with let_go_in_child(), and touches nothing else of the group. The list of
// members it reads is kept under one process-wide lock that is held across
// fork, so the child's copy is whole.
//
// A host call made from inside a host callback (a scope opened on a thread
// that runs a pool job) does not wait for the connection's running work,
// which may include that very callback (and two callbacks that close at once
// would wait for each other): it waits for the transport's close only, and
// the members still in use are released after their last call ends, by the
// pool job that ran it or, when a task's reference outlived that job, by a
// pool job of their own.
#pragma once

#include <cxxabi.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace korva::ffi {

using ReleaseFn = void (*)(std::uint64_t);

class HostGroup : public std::enable_shared_from_this<HostGroup> {
 public:
  // Installs the fork handlers (fork_generation.hpp) on first use.
  HostGroup();
  HostGroup(const HostGroup&) = delete;
  HostGroup& operator=(const HostGroup&) = delete;

  // A new member; each is released exactly once: releasing() right before
  // the host's free is called, released_one() once it has returned.
  void join(ReleaseFn release, std::uint64_t handle) noexcept;
  // Takes the member off the list a forked child releases: a child forked
  // while the host's free runs here does not release it again.
  void releasing(ReleaseFn release, std::uint64_t handle) noexcept;
  void released_one() noexcept;
  // A member whose last reference dropped where no scope is open.
  void hand_over(ReleaseFn release, std::uint64_t handle) noexcept;

  // No call into a member starts from now on.
  void close() noexcept;
  bool closed() const noexcept;

  // One call into a member (HostCall): false, and nothing counted, once the
  // group is closed. Two atomic steps while the group is open: no lock.
  bool enter_call() noexcept;
  void leave_call() noexcept;
  // Closes the group and waits until every call that entered has left. A
  // host's close of the transport must make its waiting recv (and a stalled
  // send) return, or this waits for them.
  void close_and_wait_for_calls();

  // Releases members handed over until every member is released.
  void release_all_here();
  // Releases what has been handed over here; members handed over later are
  // released by pool jobs of their own (nobody waits for them).
  void abandon();
  // The same for a waiter whose thread ended: all of them on the pool.
  void abandon_to_pool() noexcept;

  // In a forked child, for a group made before the fork: lets go of every
  // member whose release had not started at the fork (let_go, without a
  // group: released by the scope open on this thread, or here), each once,
  // also when two threads of the child do this at once. A release that was
  // under way at the fork is not repeated: the child's copy of that object
  // is never released. Nothing else of the group is touched: its lock and
  // condition may be held or waited on by threads that are not in this
  // process.
  void let_go_in_child() noexcept;

 private:
  struct Pending {
    ReleaseFn release;
    std::uint64_t handle;
  };
  struct PendingLess {
    bool operator()(const Pending& a, const Pending& b) const noexcept {
      if (a.release != b.release) return std::less<ReleaseFn>{}(a.release, b.release);
      return a.handle < b.handle;
    }
  };
  // Each member with the number of times it joined (a host may hand in one
  // handle twice: the members are alike, and each is released once).
  using Members = std::map<Pending, std::size_t, PendingLess>;
  void release_pending(std::vector<Pending> taken);
  void release_elsewhere(ReleaseFn release, std::uint64_t handle) noexcept;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t live_ = 0;
  std::vector<Pending> handed_;
  bool abandoned_ = false;
  // The members whose release has not started, under the process-wide
  // members lock (not mutex_): what a forked child releases. A member that
  // could not be recorded (no memory) is missing here and is not released in
  // a child. A map: a release finds its member without a walk of the list
  // under the lock that every fork takes.
  Members members_;
  // kClosedBit once closed, plus kOneCall per call entered and not left.
  static constexpr std::uint64_t kClosedBit = 1;
  static constexpr std::uint64_t kOneCall = 2;
  std::atomic<std::uint64_t> calls_{0};
};

// One call into a host object of a group (none: a proxy made outside every
// connection, as tests do, is always open). Opened right before the host
// function is called, after every argument is built, and ended as soon as
// it returns (an unwind that ends the thread inside it ends it too).
class HostCall {
 public:
  explicit HostCall(HostGroup* group) noexcept
      : group_(group != nullptr && group->enter_call() ? group : nullptr), open_(group == nullptr || group_ != nullptr) {}
  HostCall(const HostCall&) = delete;
  HostCall& operator=(const HostCall&) = delete;
  ~HostCall() {
    if (group_ != nullptr) group_->leave_call();
  }
  // False: the connection began to close; the host must not be called.
  explicit operator bool() const noexcept { return open_; }

 private:
  HostGroup* group_;
  bool open_;
};

// Work a destructor records for the enclosing scope (see above).
class Closing {
 public:
  virtual ~Closing() = default;
  // On the scope's thread, from drain(); `in_callback` as on_library_thread.
  virtual void finish(bool in_callback) = 0;
};

class ReleaseScope {
 public:
  enum Kind { ExportedCall, PoolJob };
  explicit ReleaseScope(Kind kind) noexcept;
  ReleaseScope(const ReleaseScope&) = delete;
  ReleaseScope& operator=(const ReleaseScope&) = delete;
  // Only an unwind leaves entries behind (a thread ended inside a release):
  // they go with the thread, unreleased.
  ~ReleaseScope();

  // Makes every recorded release and closing, in order, including those
  // recorded meanwhile. A plain function: an unwind passes through. After a
  // step's fault, the next drain() goes on with the step after it.
  void drain();

  // The scope open on this thread, if any.
  static ReleaseScope* current() noexcept;
  // True when this thread runs a pool job (a host callback) below this call.
  bool on_library_thread() const noexcept;

  void record_release(ReleaseFn release, std::uint64_t handle, std::shared_ptr<HostGroup> group);
  void record_closing(std::shared_ptr<Closing> closing);
  void record_wait(std::shared_ptr<HostGroup> group);
  void record_abandon(std::shared_ptr<HostGroup> group);

 private:
  struct Entry {
    ReleaseFn release = nullptr;
    std::uint64_t handle = 0;
    std::shared_ptr<HostGroup> group;  // release: counted there; otherwise waited for or abandoned
    std::shared_ptr<Closing> closing;
    bool abandon = false;
  };
  Kind kind_;
  ReleaseScope* outer_;
  std::vector<Entry> entries_;
  std::size_t next_ = 0;  // the next entry drain() makes
};

// What a proxy's destructor does with its handle: recorded on the scope
// open on this thread; otherwise handed to its group; with neither, it is
// released here (only a proxy made outside every exported call and pool
// job, as tests do).
void let_go(ReleaseFn release, std::uint64_t handle, std::shared_ptr<HostGroup> group) noexcept;

// Runs `body` in a pool job's scope and drains it before returning: every
// reference `body` drops (it owns what it uses) is released on this thread.
// A fault of `body` is rethrown after the drain.
template <class F>
auto in_job_scope(F&& body) -> decltype(body()) {
  if constexpr (std::is_void_v<decltype(body())>) {
    (void)in_job_scope([&body] {
      body();
      return true;
    });
  } else {
    ReleaseScope scope(ReleaseScope::PoolJob);
    std::optional<decltype(body())> out;
    std::exception_ptr fault;
    try {
      out.emplace(body());
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      fault = std::current_exception();
    }
    scope.drain();
    if (fault) std::rethrow_exception(fault);
    return std::move(*out);
  }
}

// in_job_scope for a job that holds a reference of its own (`owned`): the
// reference is moved into the scope and dropped there, so that a release it
// causes is made before the job ends, on its thread. `body` gets it as a
// const std::shared_ptr<P>&.
template <class P, class F>
auto in_job_scope_holding(std::shared_ptr<P>& owned, F&& body) {
  return in_job_scope([&owned, &body] {
    const std::shared_ptr<P> held = std::move(owned);
    return body(held);
  });
}

}  // namespace korva::ffi
