#include "connect/ffi/callback_table.hpp"

#include "connect/ffi/facade.hpp"

namespace korva::ffi {

void release_on_pool(void (*release)(std::uint64_t), std::uint64_t handle) noexcept {
  try {
    ffi_runtime().blocking_pool().submit([release, handle] { release(handle); });
    return;
  } catch (...) {
    // No runtime, or no thread for the job: the release is made here rather
    // than lost.
  }
  release(handle);
}

}  // namespace korva::ffi
