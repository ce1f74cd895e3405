// Threads with an explicit stack size. std::thread cannot set one, and the
// runtime's threads are promised 2 MiB stacks whatever the platform default
// (or `ulimit -s`) is.
#pragma once

#include <pthread.h>

#include <cstddef>

#include "connect/runtime/unique_function.hpp"

namespace korva::rt::detail {

inline constexpr std::size_t kThreadStackSize = std::size_t{2} << 20;  // 2 MiB

// Starts a thread that runs `body` on a stack of `stack_size` bytes; it is
// detached when `detached`, else joinable. Throws std::system_error when the
// thread cannot be created (the body is then destroyed unrun).
pthread_t start_thread(std::size_t stack_size, UniqueFunction<void()> body, bool detached);

// The stack size of the calling thread, in bytes (0 if unknown).
std::size_t current_thread_stack_size() noexcept;

}  // namespace korva::rt::detail
