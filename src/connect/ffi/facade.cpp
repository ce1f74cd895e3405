#include "connect/ffi/facade.hpp"

#include <cstdio>
#include <string>

#include "connect/ffi/panic.hpp"

namespace korva::ffi {

rt::Runtime& ffi_runtime() { return rt::runtime(); }

FfiError map_block_on_panic(const std::exception_ptr& fault) {
  return FfiError::rejected("INTERNAL_ERROR", panic_payload_message(fault), "panic");
}

namespace {
rt::Async<void> call_once(std::function<void()> f) {
  f();
  co_return;
}
}  // namespace

void close_facade(std::function<void()> close_session) noexcept {
  try {
    ffi_runtime();
    rt::block_on(call_once(std::move(close_session)));
  } catch (...) {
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
