// Forked children and the connections they inherit.
//
// A child forked from a process that used the library has copies of the
// parent's connection objects but none of its threads: the host calls those
// connections were making (a transport's `recv`, a tool handler) and the
// tasks that would end them are not in the child. Waiting for any of that
// hangs the child, and using the connection's transport reaches the parent's
// peer. So every connection made before a fork is closed for the child (see
// host_connection.hpp); the fork generation tells which process made it.
//
// The generation counts the forks between the process that first used the
// library and this one: the fork handlers' child step adds one. A connection
// whose recorded generation differs from the current one was made in an
// ancestor. Reading it is one relaxed load: a child advances it before any
// other thread exists there, and every thread the child starts later sees
// the new value.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace korva::ffi {

namespace detail {
extern std::atomic<std::uint64_t> g_fork_generation;
// Every list that a forked child reads (each HostGroup's members, each
// router's registered connections) is kept under this one lock, which the
// fork handlers hold across fork: the child's copies of the lists are whole.
std::mutex& members_lock() noexcept;
}  // namespace detail

inline std::uint64_t fork_generation() noexcept {
  return detail::g_fork_generation.load(std::memory_order_relaxed);
}

// Installs the fork handlers, once per process (the first HostGroup does,
// before any connection exists). Their failure (no memory) is a fault of this
// call and of every later one.
void watch_forks();

}  // namespace korva::ffi
