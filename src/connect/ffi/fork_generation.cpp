#include "connect/ffi/fork_generation.hpp"

#include <pthread.h>

#include <system_error>

namespace korva::ffi {

namespace detail {

// Constant-initialised, as everything here: no code runs when the library is
// loaded.
std::atomic<std::uint64_t> g_fork_generation{0};

namespace {
std::mutex g_members;
}  // namespace

std::mutex& members_lock() noexcept { return g_members; }

}  // namespace detail

namespace {

void before_fork() noexcept { detail::g_members.lock(); }
void after_fork_in_parent() noexcept { detail::g_members.unlock(); }
void after_fork_in_child() noexcept {
  detail::g_fork_generation.fetch_add(1, std::memory_order_relaxed);
  detail::g_members.unlock();
}

// pthread_once, not a lock of ours: a child forked while another thread of
// the parent installs the handlers finds the once control reset, not a lock
// held forever.
pthread_once_t g_watch_once = PTHREAD_ONCE_INIT;
int g_watch_error = 0;  // written once, inside the once routine

void install_handlers() noexcept {
  g_watch_error = pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
}

}  // namespace

void watch_forks() {
  (void)pthread_once(&g_watch_once, &install_handlers);
  if (g_watch_error != 0) throw std::system_error(g_watch_error, std::generic_category(), "pthread_atfork");
}

}  // namespace korva::ffi
