#include "connect/ffi/releases.hpp"

#include <cstdio>
#include <utility>

#include "connect/ffi/fork_generation.hpp"
#include "connect/runtime/runtime.hpp"

namespace korva::ffi {

namespace {

// Initial-exec: no __tls_get_addr call and no dynamic TLS block in a
// library that a host loads.
__attribute__((tls_model("initial-exec"))) thread_local ReleaseScope* t_scope = nullptr;

// Counts the member released once the host's free returns, or once an
// unwind that ends the thread inside it passes.
class CountedOnce {
 public:
  explicit CountedOnce(HostGroup* group) noexcept : group_(group) {}
  CountedOnce(const CountedOnce&) = delete;
  CountedOnce& operator=(const CountedOnce&) = delete;
  ~CountedOnce() {
    if (group_ != nullptr) group_->released_one();
  }

 private:
  HostGroup* group_;
};

void release_counted(ReleaseFn release, std::uint64_t handle, HostGroup* group) {
  if (group != nullptr) group->releasing(release, handle);
  CountedOnce counted(group);
  release(handle);
}

}  // namespace

HostGroup::HostGroup() { watch_forks(); }

void HostGroup::join(ReleaseFn release, std::uint64_t handle) noexcept {
  {
    std::lock_guard lock(mutex_);
    ++live_;
  }
  std::lock_guard members(detail::members_lock());
  try {
    ++members_[Pending{release, handle}];
  } catch (...) {
    // No memory to record it: only a forked child misses it (see members_).
  }
}

void HostGroup::releasing(ReleaseFn release, std::uint64_t handle) noexcept {
  std::lock_guard members(detail::members_lock());
  auto it = members_.find(Pending{release, handle});
  if (it == members_.end()) return;  // not recorded (no memory at its join)
  if (--it->second == 0) members_.erase(it);
}

void HostGroup::released_one() noexcept {
  std::lock_guard lock(mutex_);
  if (live_ > 0) --live_;
  cv_.notify_all();
}

void HostGroup::let_go_in_child() noexcept {
  Members taken;
  {
    std::lock_guard members(detail::members_lock());
    taken.swap(members_);
  }
  for (const auto& [m, joined] : taken) {
    for (std::size_t i = 0; i < joined; ++i) let_go(m.release, m.handle, nullptr);
  }
}

void HostGroup::hand_over(ReleaseFn release, std::uint64_t handle) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (!abandoned_ && closed()) {
      try {
        handed_.push_back(Pending{release, handle});
        cv_.notify_all();
        return;
      } catch (...) {
        // No memory to record it: released elsewhere below.
      }
    }
  }
  release_elsewhere(release, handle);
}

void HostGroup::release_elsewhere(ReleaseFn release, std::uint64_t handle) noexcept {
  // Nobody will wait for it (the connection is still held and open, as for
  // a replaced tool handler whose last call ended on a worker, or whoever
  // waited is gone): a pool job of its own releases it. The runtime exists,
  // since the connection's tasks run on it. Only when the pool cannot take
  // the job is it released where it was let go.
  try {
    std::shared_ptr<HostGroup> self = shared_from_this();
    rt::runtime().blocking_pool().submit([self, release, handle]() mutable {
      in_job_scope_holding(self, [&](const auto& group) { release_counted(release, handle, group.get()); });
    });
    return;
  } catch (...) {
    // No thread for it.
  }
  release_counted(release, handle, this);
}

void HostGroup::abandon_to_pool() noexcept {
  std::vector<Pending> taken;
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    taken.swap(handed_);
  }
  for (const Pending& p : taken) release_elsewhere(p.release, p.handle);
}

void HostGroup::close() noexcept {
  // Under the lock: a hand-over that sees the group open takes the same lock.
  std::lock_guard lock(mutex_);
  calls_.fetch_or(kClosedBit, std::memory_order_acq_rel);
}

bool HostGroup::closed() const noexcept { return (calls_.load(std::memory_order_acquire) & kClosedBit) != 0; }

// A call and the close are ordered by the one counter: a call that counts
// itself before the closed bit is set is waited for; one after it sees the
// bit and starts nothing.
bool HostGroup::enter_call() noexcept {
  if ((calls_.fetch_add(kOneCall, std::memory_order_acq_rel) & kClosedBit) == 0) return true;
  leave_call();
  return false;
}

void HostGroup::leave_call() noexcept {
  // The last call to leave a closed group wakes its waiter; the lock orders
  // the wake-up after the waiter's look at the counter.
  if (calls_.fetch_sub(kOneCall, std::memory_order_acq_rel) == (kClosedBit | kOneCall)) {
    std::lock_guard lock(mutex_);
    cv_.notify_all();
  }
}

void HostGroup::close_and_wait_for_calls() {
  close();
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return calls_.load(std::memory_order_acquire) == kClosedBit; });
}

void HostGroup::release_pending(std::vector<Pending> taken) {
  for (std::size_t i = 0; i < taken.size(); ++i) release_counted(taken[i].release, taken[i].handle, this);
}

void HostGroup::release_all_here() {
  for (;;) {
    std::vector<Pending> taken;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return live_ == 0 || !handed_.empty(); });
      if (handed_.empty()) return;
      taken.swap(handed_);
    }
    release_pending(std::move(taken));
  }
}

void HostGroup::abandon() {
  std::vector<Pending> taken;
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    taken.swap(handed_);
  }
  release_pending(std::move(taken));
}

ReleaseScope::ReleaseScope(Kind kind) noexcept : kind_(kind), outer_(t_scope) { t_scope = this; }

ReleaseScope::~ReleaseScope() {
  t_scope = outer_;
  // Left only by an unwind that ends this thread: a member of a group is
  // handed to it, so that whoever waits for the group is not kept waiting;
  // anything else goes with the thread.
  for (Entry& e : entries_) {
    if (e.release != nullptr && e.group) e.group->hand_over(e.release, e.handle);
  }
  // A wait that will not come: what the group is handed goes to the pool.
  for (Entry& e : entries_) {
    if (e.release == nullptr && e.group) e.group->abandon_to_pool();
  }
}

ReleaseScope* ReleaseScope::current() noexcept { return t_scope; }

bool ReleaseScope::on_library_thread() const noexcept {
  for (const ReleaseScope* s = this; s != nullptr; s = s->outer_) {
    if (s->kind_ == PoolJob) return true;
  }
  return false;
}

void ReleaseScope::record_release(ReleaseFn release, std::uint64_t handle, std::shared_ptr<HostGroup> group) {
  entries_.push_back(Entry{release, handle, std::move(group), nullptr, false});
}

void ReleaseScope::record_closing(std::shared_ptr<Closing> closing) {
  entries_.push_back(Entry{nullptr, 0, nullptr, std::move(closing), false});
}

void ReleaseScope::record_wait(std::shared_ptr<HostGroup> group) {
  entries_.push_back(Entry{nullptr, 0, std::move(group), nullptr, false});
}

void ReleaseScope::record_abandon(std::shared_ptr<HostGroup> group) {
  entries_.push_back(Entry{nullptr, 0, std::move(group), nullptr, true});
}

void ReleaseScope::drain() {
  // Entries recorded while one is made (a closing drops the connection's
  // references) are made after it, in this same loop.
  while (next_ < entries_.size()) {
    Entry e = std::move(entries_[next_++]);
    if (e.release != nullptr) {
      release_counted(e.release, e.handle, e.group.get());
    } else if (e.closing) {
      e.closing->finish(on_library_thread());
    } else if (e.group && e.abandon) {
      e.group->abandon();
    } else if (e.group) {
      e.group->release_all_here();
    }
  }
  entries_.clear();
  next_ = 0;
}

void let_go(ReleaseFn release, std::uint64_t handle, std::shared_ptr<HostGroup> group) noexcept {
  if (ReleaseScope* scope = t_scope) {
    try {
      scope->record_release(release, handle, group);
      return;
    } catch (...) {
      // No memory to record it: handed over or released below.
    }
  }
  if (group) {
    group->hand_over(release, handle);
    return;
  }
  release_counted(release, handle, nullptr);
}

}  // namespace korva::ffi
