// ToolHandler: what serves one tool on this host. A shared asynchronous
// callable from the tool's arguments (a JSON object wherever the endpoints
// call it) to a KorvaResult of a JSON value.
//
//   remote::ToolHandler echo([](json::Value args) { return echo_tool(std::move(args)); });
//   operations::KorvaResult<json::Value> r = co_await echo(json::Object{});
//
// Calling it only creates the work; the work runs when awaited, for as long
// as it takes. A fault raised by the callable (when called or while its work
// runs) reaches whoever awaits the call. Copies share one callable, which
// stays alive until every call started through it has ended, so a handler
// replaced in a registry while it runs is not destroyed under its running
// calls. The callable is called concurrently from any runtime thread.
// Blocking host code belongs in rt::run_blocking inside the callable.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "connect/runtime/async.hpp"
#include "json/value.hpp"
#include "operations/result.hpp"

namespace korva::connect::remote {

class ToolHandler {
 public:
  using Outcome = operations::KorvaResult<json::Value>;
  using Function = std::function<rt::Async<Outcome>(json::Value arguments)>;

  explicit ToolHandler(Function function) : function_(std::make_shared<const Function>(std::move(function))) {}

  rt::Async<Outcome> operator()(json::Value arguments) const { return call(function_, std::move(arguments)); }

 private:
  static rt::Async<Outcome> call(std::shared_ptr<const Function> function, json::Value arguments) {
    co_return co_await (*function)(std::move(arguments));
  }

  std::shared_ptr<const Function> function_;
};

}  // namespace korva::connect::remote
