// The runtime layer in one include: tasks, the blocking pool, the
// synchronisation primitives and timers that the protocol endpoints use.
#pragma once

#include "connect/runtime/async.hpp"          // IWYU pragma: export
#include "connect/runtime/async_mutex.hpp"    // IWYU pragma: export
#include "connect/runtime/block_on.hpp"       // IWYU pragma: export
#include "connect/runtime/blocking_pool.hpp"  // IWYU pragma: export
#include "connect/runtime/named_mutex.hpp"    // IWYU pragma: export
#include "connect/runtime/oneshot.hpp"        // IWYU pragma: export
#include "connect/runtime/run_blocking.hpp"   // IWYU pragma: export
#include "connect/runtime/runtime.hpp"        // IWYU pragma: export
#include "connect/runtime/sleep.hpp"          // IWYU pragma: export
#include "connect/runtime/task.hpp"           // IWYU pragma: export
#include "connect/runtime/timeout.hpp"        // IWYU pragma: export
#include "connect/runtime/wait_queue.hpp"     // IWYU pragma: export
