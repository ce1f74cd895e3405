/*
 * Gives the exported calls the process runtime and a way to run blocking work on it.
 * map_block_on_panic turns any caught fault into an INTERNAL_ERROR reject. close_facade drives a
 * session close and then the transport's close to completion, and reports a fault only on standard
 * error.
 */
#include "connect/ffi/facade.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "connect/ffi/panic.hpp"

namespace korva::ffi {

rt::Runtime& ffi_runtime() { return rt::runtime(); }

FfiError map_block_on_panic(const std::exception_ptr& fault) {
  return FfiError::rejected("INTERNAL_ERROR", panic_payload_message(fault), "panic");
}

namespace {
rt::Async<void> close_steps(std::function<void()> close_session, std::shared_ptr<connect::remote::Transport> transport) {
  std::exception_ptr fault;
  try {
    close_session();
  } catch (const rt::Aborted&) {
    throw;
  } catch (...) {
    fault = std::current_exception();
  }
  if (transport) {
    auto closing = transport->close();
    (void)co_await std::move(closing);
  }
  if (fault) std::rethrow_exception(fault);
}
}  // namespace

void close_facade(std::function<void()> close_session, std::shared_ptr<connect::remote::Transport> transport) noexcept {
  try {
    // Called first so that a failed runtime build is caught below like any other fault.
    ffi_runtime();
    rt::block_on(close_steps(std::move(close_session), std::move(transport)));
  } catch (...) {
    // A second try, because building or writing the line may throw, and nothing may leave this
    // noexcept function.
    try {
      const std::string line =
          "ffi: swallowed panic during close: " + panic_payload_message(std::current_exception()) + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    } catch (...) {
      // Nothing more can be reported.
    }
  }
}

}  // namespace korva::ffi
