#include "connect/ffi/tool_handler_bridge.hpp"

#include <utility>

#include "connect/ffi/host_calls.hpp"
#include "connect/ffi/panic.hpp"
#include "connect/ffi/releases.hpp"
#include "connect/runtime/run_blocking.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"

namespace korva::ffi {

namespace {

using operations::KorvaRejectCode;
using Outcome = operations::KorvaResult<json::Value>;

// Runs on the pool thread: the host call and the reading of its answer.
Outcome call_and_read(const ToolHandlerProxy& proxy, const std::string& arguments) {
  auto answer = proxy.handle(arguments);
  if (!answer.ok()) {
    FfiError& e = answer.error();
    if (const auto* dial = e.as_dial()) {
      return operations::korva_reject(KorvaRejectCode::InternalError,
                                      "foreign tool handler threw Dial(" + dial->kind + "): " + dial->message);
    }
    return unexpected(host_rejection(std::get<FfiError::Rejected>(std::move(e.value))));
  }
  auto value = json::parse(*answer);
  if (!value.ok()) {
    return operations::korva_reject(KorvaRejectCode::InternalError,
                                    "foreign tool handler returned malformed JSON: " + value.error().display());
  }
  return std::move(value).value();
}

rt::Async<Outcome> call_tool(std::shared_ptr<ToolHandlerProxy> proxy, rt::BlockingPool* pool, json::Value arguments) {
  std::string text = json::to_compact(arguments);
  try {
    // Built before the co_await, never as a temporary inside its operand:
    // g++ 12 releases such lambda temporaries twice.
    // The job drops its reference inside its release scope: a handler let
    // go of while this call ran is released before the job ends.
    auto job = rt::run_blocking(bridge_pool(pool), [proxy = std::move(proxy), text = std::move(text)]() mutable {
      return in_job_scope_holding(proxy, [&](const auto& held) { return call_and_read(*held, text); });
    });
    co_return co_await std::move(job);
  } catch (const rt::Aborted&) {
    throw;
  } catch (...) {
    co_return operations::korva_reject(
        KorvaRejectCode::InternalError,
        "foreign tool handler task failed: " + panic_payload_message(std::current_exception()));
  }
}

}  // namespace

Result<std::string, FfiError> ToolHandlerProxy::handle(std::string_view arguments_json) const {
  const ToolHandlerVTable& t = table("ToolHandler");
  return call_host_text_method("ToolHandler", "handle", group().get(), t.handle, CallbackProxy::handle(),
                               buffer_copy(arguments_json));
}

connect::remote::ToolHandler into_remote_handler(std::shared_ptr<ToolHandlerProxy> proxy, rt::BlockingPool* pool) {
  return connect::remote::ToolHandler(
      [proxy = std::move(proxy), pool](json::Value arguments) { return call_tool(proxy, pool, std::move(arguments)); });
}

}  // namespace korva::ffi
