/*
 * Checks that block_on is not called from a runtime thread, then builds the runtime on first use.
 */
#include "connect/runtime/block_on.hpp"

#include <stdexcept>

#include "connect/runtime/runtime.hpp"

namespace korva::rt::detail {

void prepare_block_on() {
  if (Runtime::on_worker_thread() || on_pool_step()) throw std::logic_error("block_on called on a runtime worker thread");
  (void)runtime();
}

}  // namespace korva::rt::detail
