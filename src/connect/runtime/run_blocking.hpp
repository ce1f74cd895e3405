// run_blocking: runs a blocking job on a blocking-pool thread and awaits it.
//
//   auto op = rt::run_blocking([cb] { return cb.call(); });
//   std::string text = co_await std::move(op);
//
// Build the operation before the co_await: g++ 12 mishandles a lambda
// temporary inside a co_await operand (its captures are released twice).
//
// The job's value is returned and its fault rethrown in the awaiting task.
// When the waiter gives up (its task is aborted, or a time-out around it
// expires), the job still runs to its end on its pool thread and its result
// is dropped there. The job owns what it uses (capture by value).
// A job whose thread is ended inside it (a host callback that calls
// pthread_exit) never returns: the waiter gets a fault, and the thread ends.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "connect/runtime/async.hpp"
#include "connect/runtime/blocking_pool.hpp"
#include "connect/runtime/oneshot.hpp"
#include "connect/runtime/runtime.hpp"

namespace korva::rt {

namespace detail {

// Hands `job` to `submit` (onto `pool`) wrapped so that its outcome reaches
// the awaiting task, then awaits that outcome. The awaiting task takes its
// next step on the pool thread when it can (see Arrival): waking a worker
// for it would cost a thread hand-off.
template <class F, class Submit>
Async<std::invoke_result_t<F&>> run_blocking_with(const BlockingPool& pool, Submit submit, F job) {
  using R = std::invoke_result_t<F&>;
  auto ch = oneshot<detail::Outcome<R>>();
  submit([&pool, job = std::move(job), tx = std::move(ch.first)]() mutable {
    auto outcome = [&]() -> detail::Outcome<R> {
      try {
        if constexpr (std::is_void_v<R>) {
          job();
          return detail::Outcome<R>::value(detail::Unit{});
        } else {
          return detail::Outcome<R>::value(job());
        }
      } catch (const abi::__forced_unwind&) {
        try {
          // Made whole before the send: nothing of it is released here once
          // the waiter may be reading it.
          std::exception_ptr ended =
              std::make_exception_ptr(std::runtime_error("blocking job's thread ended before the job returned"));
          (void)tx.send(detail::Outcome<R>::fault(std::move(ended)));
        } catch (...) {
          // Out of memory: the waiter still learns that the sender is gone.
        }
        throw;
      } catch (...) {
        return detail::Outcome<R>::from_current_exception();
      }
    };
    auto out = outcome();
    detail::Arrival here(pool);
    (void)tx.send(std::move(out));  // dropped here when the waiter is gone
    // A job that the step submits (its next host call, mostly) runs next on
    // this thread instead of waking another; one that the awaiting task does
    // not submit itself, only while the workers' search sees the step end.
    BlockingPool::RunNextHere next_here(pool, &detail::watch_kept_job);
    here.run();
  });
  auto r = co_await ch.second.recv();
  if (!r.ok()) throw std::logic_error("blocking job dropped without a result");
  co_return r->get();
}

}  // namespace detail

// Runs `job` on `pool` (which must outlive the job) once awaited.
//
// In a step on a pool thread, a job that the task itself submits (not one
// it starts inline with spawn_now) is submitted right before the task
// suspends to await it: the step ends there, so the job may wait for that
// end and run next on this thread (BlockingPool::submit_next_here).
template <class F>
Async<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F job) {
  return detail::run_blocking_with(
      pool,
      [&pool](detail::UniqueFunction<void()> j) {
        if (detail::on_pool_step() && !detail::running_inline()) {
          pool.submit_next_here(std::move(j));
        } else {
          pool.submit(std::move(j));
        }
      },
      std::move(job));
}

// Like run_blocking, for a job that may wait for a long time on what other
// pool jobs produce: see BlockingPool::submit_keeping_free.
template <class F>
Async<std::invoke_result_t<F&>> run_blocking_keeping_free(BlockingPool& pool, std::size_t keep_free, F job) {
  return detail::run_blocking_with(
      pool, [&pool, keep_free](detail::UniqueFunction<void()> j) { pool.submit_keeping_free(std::move(j), keep_free); },
      std::move(job));
}

// Runs `job` on the runtime's blocking pool.
template <class F>
Async<std::invoke_result_t<F&>> run_blocking(F job) {
  return run_blocking(runtime().blocking_pool(), std::move(job));
}

}  // namespace korva::rt
