// What every port operation returns: a lazy asynchronous operation that
// completes with a KorvaResult. Port implementations are shared objects
// (std::shared_ptr) that any runtime thread may call concurrently; each
// guards its own state.
//
// Arguments: every operation takes its arguments by value, as coroutines
// must (a suspended operation may resume on another thread, or be abandoned
// by its caller at any suspension point, and must own what it uses). Whether
// the caller keeps its copy or moves it in is the caller's business.
// An abandoned operation delivers no result and releases what it holds.
#pragma once

#include "connect/runtime/async.hpp"
#include "operations/result.hpp"

namespace korva::operations::ports {

template <class T>
using PortResult = rt::Async<KorvaResult<T>>;

}  // namespace korva::operations::ports
