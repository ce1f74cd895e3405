// The inner operations of ConnectResponder, one group per file of this
// folder: the handshake (handshake.cpp), the serve loop (serve_loop.cpp), the
// reverse invoke (reverse_invoke.cpp), the gate and dispatch (dispatch.cpp)
// and the response senders (responses.cpp). Internal to the serving end.
//
// Coroutines here take the responder by shared reference (by value), so that
// every task they run on keeps it alive. A `const json::Value& request` is
// owned by the awaiting caller's frame, which outlives the call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "connect/session/adapter_state.hpp"
#include "connect/session/remote_error.hpp"
#include "connect/serve/responder.hpp"
#include "connect/runtime/async.hpp"
#include "connect/core/correlate.hpp"
#include "connect/transport/limits.hpp"
#include "connect/session/wire_helpers.hpp"
#include "json/value.hpp"
#include "operations/result.hpp"

namespace korva::connect::remote {

using ResponderRef = std::shared_ptr<ConnectResponder>;

inline RemoteError remote_error(RemoteErrorKind kind, std::string message) {
  return RemoteError{std::move(message), kind};
}


// The echo fields of a request, as a response repeats them.
struct EchoFields {
  std::string session_id;
  std::string request_id;
  std::int64_t sequence = 0;
};

// A member that is an integer within the signed 64-bit range (absent: none).
inline std::optional<std::int64_t> i64_member(const json::Value* v) noexcept {
  return v ? integer_as_i64(*v) : std::nullopt;
}

// "session_id" and "request_id" texts and an integer "sequence"; none when
// any is missing or of another type.
std::optional<EchoFields> strict_echo_fields(const json::Value& request);

class ResponderOps {
 public:
  // ---- handshake ----------------------------------------------------------
  static void begin_handshake(const ResponderRef& self);
  static rt::Async<void> run_handshake(ResponderRef self);

  // ---- serve loop ---------------------------------------------------------
  static void start_serve_loop(const ResponderRef& self);
  static rt::Async<void> run_serve_loop(ResponderRef self);
  // One inbound request, in the loop. Success, or the error that ends the
  // session with "invoke serving failed: {}".
  static rt::Async<Result<void, RemoteError>> serve_invoke(ResponderRef self, json::Value request);
  static void serve_response(const ResponderRef& self, const json::Value& response);
  // Keeps `refusal` as the call's result at its deadline, unless an earlier
  // one is kept or the call is no longer pending.
  static void hold_refusal(const ConnectResponder& self, const std::string& request_id, ReverseInvokeResult refusal);
  // The body of one invoke task.
  static rt::Async<void> dispatch_invoke(ResponderRef self, json::Value request);

  // ---- gate and dispatch --------------------------------------------------
  static rt::Async<Result<void, RemoteError>> try_dispatch_invoke(ResponderRef self, const json::Value& request);
  static rt::Async<Result<void, RemoteError>> dispatch_tool_invoke(ResponderRef self, const json::Value& request,
                                                                   std::string op);
  static rt::Async<Result<void, RemoteError>> dispatch_extract_invoke(ResponderRef self,
                                                                      const json::Value& request,
                                                                      std::string op);
  static rt::Async<Result<void, RemoteError>> dispatch_port_invoke(ResponderRef self, const json::Value& request,
                                                                   std::string op,
                                                                   std::shared_ptr<const ResponderSession> session);

  // ---- responses (never wait) ---------------------------------------------
  static Result<void, RemoteError> send_ok_response(const ConnectResponder& self, const json::Value& request,
                                                    json::Value payload);
  static Result<void, RemoteError> send_tool_result(const ConnectResponder& self, const json::Value& request,
                                                    operations::KorvaResult<json::Value> outcome);
  static Result<void, RemoteError> send_reverse_error_envelope(const ConnectResponder& self,
                                                               const json::Value& request, std::string_view code,
                                                               std::string_view message,
                                                               const json::Object* details);
  static Result<void, RemoteError> send_reject(const ConnectResponder& self, const json::Value& request,
                                               const operations::KorvaReject& reject);

  // ---- reverse invoke -----------------------------------------------------
  static rt::Async<operations::KorvaResult<json::Value>> invoke_tool(ResponderRef self, std::string capability_id,
                                                                     json::Value arguments);
  // The send of a reverse request, on a task of its own that holds the send
  // lock until the send ends or the send bound passes.
  static rt::Async<void> finish_send(std::weak_ptr<ConnectResponder> responder, std::shared_ptr<Transport> transport,
                                     Bytes bytes, rt::AsyncMutex::Guard send_guard, std::string request_id,
                                     std::string op);
  static void drop_pending(const ConnectResponder& self, const std::string& request_id);
  // Both: false when the entry was already settled (nothing done).
  static bool fail_pending(const ConnectResponder& self, const std::string& request_id, RemoteError error);
  // fail_pending for a call whose send failed, but the session is closed
  // with `reason` first: its caller, once it has the send's error, reads the
  // session as closed (and does not retry into it).
  static void fail_pending_closing(ConnectResponder& self, const std::string& request_id, RemoteError error,
                                   std::string_view reason);

  // ---- shared helpers -----------------------------------------------------
  static std::shared_ptr<ResponderSession> session(const ConnectResponder& self);
  static bool is_closed(const ConnectResponder& self);
};

}  // namespace korva::connect::remote
