// The gate and dispatch of one accepted invoke: the op is allowed only when
// the capability it requires was negotiated for the session, then routed to
// a tool handler, the extract service or a served port operation, and
// answered exactly once (or, in the few cases below, not at all).
//
// Nothing is answered when the responder has no session, when the request
// lacks a text "op", "session_id" or "request_id" or an integer "sequence",
// or when an extract or port call ends after the responder closed.
#include <algorithm>
#include <string>
#include <utility>

#include "connect/core/dispatch.hpp"
#include "connect/core/scope_rules.hpp"
#include "connect/session/panic_message.hpp"
#include "connect/serve/responder_ops.hpp"
#include "connect/serve/served_port_calls.hpp"
#include "connect/runtime/timeout.hpp"
#include "operations/error_envelope.hpp"
#include "operations/ports/port_ops.hpp"

namespace korva::connect::remote {

namespace ports = operations::ports;

namespace {

using operations::KorvaReject;
using operations::KorvaRejectCode;
using operations::KorvaResult;

// Error code for every refusal where an op is gated off, unknown, or lacks a configured handler,
// service or port method.
constexpr std::string_view kOpUnsupported = "op_unsupported";

// The serving side's own table, for the ops the core table does not know.
std::optional<std::string_view> port_op_capability(std::string_view op) {
  // Ops that need only the baseline capability; this is a linear scan, so their order does not
  // matter.
  static constexpr std::string_view baseline[] = {
      ports::kOpKnowledgeGet,     ports::kOpKnowledgePut,
      ports::kOpRelationGet,      ports::kOpRelationPut,
      ports::kOpScopeListKnowledgeEntries, ports::kOpScopeListTimelineEvents,
      ports::kOpFindingPut,       ports::kOpRuleList,
      ports::kOpHostListPeerManifests};
  for (std::string_view o : baseline) {
    if (op == o) return core::kCapabilityBaseline;
  }
  if (op == ports::kOpComputableProject || op == ports::kOpComputableCompute) return core::kCapabilityComputable;
  if (op == ports::kOpForkListTimelineEvents) return core::kCapabilityFork;
  return std::nullopt;
}

// Exact string match against the negotiated list; an empty list allows nothing.
bool has_capability(std::span<const std::string> capabilities, std::string_view capability) {
  return std::find(capabilities.begin(), capabilities.end(), capability) != capabilities.end();
}

// The request's payload, or {} when it has none.
json::Value payload_of(const json::Value& request) {
  // A payload that is present but not an object is returned as is, and the callers' decoders judge
  // it.
  const json::Value* p = request.get("payload");
  return p ? *p : json::Value(json::Object{});
}

// Takes the ports by shared pointer and the request by value, so the bounded operation owns
// everything it uses beyond its own frame, as with_timeout requires.
rt::Async<KorvaResult<schemas::ExtractResponse>> call_extract(std::shared_ptr<RemoteServePorts> ports,
                                                              schemas::ExtractRequest request) {
  co_return co_await ports->as_extract()->extract(std::move(request));
}

}  // namespace

// The core table wins: an op it knows is judged only by the capability it names. An op that
// neither table knows is refused.
bool ConnectResponder::gate_allows(std::string_view op, std::span<const std::string> capabilities) {
  if (std::optional<std::string> core_capability = core::required_capability(op)) {
    return has_capability(capabilities, *core_capability);
  }
  if (std::optional<std::string_view> port_capability = port_op_capability(op)) {
    return has_capability(capabilities, *port_capability);
  }
  return false;
}

rt::Async<Result<void, RemoteError>> ResponderOps::try_dispatch_invoke(ResponderRef self,
                                                                       const json::Value& request) {
  // Without a session nothing is sent, and the call still reports success.
  std::shared_ptr<ResponderSession> session = ResponderOps::session(*self);
  if (!session) co_return Result<void, RemoteError>();
  const json::Value* op_value = request.get("op");
  // A request without a text op or the echo fields gets no answer at all, not even an error
  // envelope.
  if (!op_value || !op_value->is_string() || !strict_echo_fields(request)) co_return Result<void, RemoteError>();
  std::string op(op_value->as_string());

  // The gate runs before routing, so a tool, extract or port op outside the session's capabilities
  // never reaches its handler.
  if (!ConnectResponder::gate_allows(op, session->capabilities)) {
    co_return send_reverse_error_envelope(*self, request, kOpUnsupported,
                                          "op " + op + " is not authorized by this session", nullptr);
  }
  // Routing by name: ops starting with "tools." go to a registered handler, "extract" goes to the
  // extract service, and every other op that passed the gate goes to the port path.
  if (op.starts_with("tools.")) co_return co_await dispatch_tool_invoke(std::move(self), request, std::move(op));
  if (op == "extract") co_return co_await dispatch_extract_invoke(std::move(self), request, std::move(op));
  co_return co_await dispatch_port_invoke(std::move(self), request, std::move(op), std::move(session));
}

rt::Async<Result<void, RemoteError>> ResponderOps::dispatch_tool_invoke(ResponderRef self, const json::Value& request,
                                                                        std::string op) {
  std::optional<ToolHandler> handler;
  {
    // The handler is copied out under the lock, so the lock is not held across the handler's
    // await.
    auto handlers = self->tool_handlers_.lock();
    if (auto it = handlers->find(op); it != handlers->end()) handler.emplace(it->second);
  }
  if (!handler) {
    co_return send_reverse_error_envelope(*self, request, kOpUnsupported, "no handler registered for " + op, nullptr);
  }
  // Arguments default to an empty object; a non-object "arguments" field is ignored rather than
  // rejected.
  json::Value arguments = json::Object{};
  if (const json::Value* payload = request.get("payload")) {
    if (const json::Value* a = payload->get("arguments"); a && a->is_object()) arguments = *a;
  }
  std::optional<KorvaResult<json::Value>> outcome;
  try {
    outcome.emplace(co_await (*handler)(std::move(arguments)));
  } catch (const rt::Aborted&) {
    throw;
  } catch (...) {
    // A fault of the handler answers this request only.
    outcome.emplace(operations::korva_reject(KorvaRejectCode::InternalError,
                                             panic_payload_message(std::current_exception())));
  }
  co_return send_tool_result(*self, request, std::move(*outcome));
}

rt::Async<Result<void, RemoteError>> ResponderOps::dispatch_extract_invoke(ResponderRef self,
                                                                           const json::Value& request,
                                                                           std::string op) {
  ConnectResponder& r = *self;
  std::shared_ptr<RemoteServePorts> ports = r.ports_;
  if (!ports || !ports->as_extract()) {
    co_return send_reverse_error_envelope(r, request, kOpUnsupported, "no extract service configured for op " + op,
                                          nullptr);
  }
  auto read = schemas::from_value<schemas::ExtractRequest>(payload_of(request));
  if (!read.ok()) {
    co_return send_reverse_error_envelope(r, request, "INVALID_INPUT",
                                          "invalid " + op + " payload: " + read.error().display(), nullptr);
  }
  std::optional<KorvaResult<schemas::ExtractResponse>> outcome;  // none: the budget ran out
  // A zero or negative budget skips the call entirely and falls through to the timeout reject.
  if (r.invoke_budget_.count() > 0) {
    auto bounded = co_await rt::with_timeout(r.invoke_budget_, call_extract(ports, std::move(read).value()));
    // Elapsed leaves outcome empty. A fault of the operation is rethrown by with_timeout, not
    // caught here.
    if (bounded.ok()) outcome.emplace(std::move(bounded).value());
  }
  // Checked after the await because the responder may have closed while the call ran; then nothing
  // is sent.
  if (is_closed(r)) co_return Result<void, RemoteError>();
  if (!outcome) co_return send_reject(r, request, serve_timeout_reject(r.invoke_budget_));
  if (!outcome->ok()) co_return send_reject(r, request, outcome->error());
  schemas::ExtractResponse& response = **outcome;
  // A successful call can still carry the service's error variant, which is turned into a reject
  // instead of being sent as an ok response.
  if (auto* failed = std::get_if<schemas::ExtractResponseVariant1>(&response.value)) {
    // The service's error branch, in the rejection vocabulary.
    co_return send_reject(r, request, operations::from_error_envelope(failed->error));
  }
  co_return send_ok_response(r, request, schemas::to_value(response));
}

rt::Async<Result<void, RemoteError>> ResponderOps::dispatch_port_invoke(
    ResponderRef self, const json::Value& request, std::string op, std::shared_ptr<const ResponderSession> session) {
  ConnectResponder& r = *self;
  const json::Value payload = payload_of(request);
  // Scope validation comes first, so a bad scope declaration is rejected before any capability or
  // configuration check.
  auto scope = core::validate_scope_declaration(op, payload);
  if (!scope.ok()) co_return send_reject(r, request, scope.error());
  // Beyond the gate's check for each op, the ownership capability is required per request,
  // depending on the payload's declared viewpoint.
  if (core::requires_ownership_capability(op, payload) &&
      !has_capability(session->capabilities, core::kCapabilityOwnership)) {
    co_return send_reverse_error_envelope(r, request, kOpUnsupported,
                                          "op " + op + " requires capability " +
                                              std::string(core::kCapabilityOwnership) + " for its declared viewpoint",
                                          nullptr);
  }
  std::shared_ptr<RemoteServePorts> ports = r.ports_;
  if (!ports) {
    co_return send_reverse_error_envelope(r, request, kOpUnsupported, "no ports face configured for port op " + op,
                                          nullptr);
  }
  // Optional port methods are checked against the configured ports before decoding, so a method
  // they do not implement is reported as unsupported, not as a failed call.
  if (std::optional<std::string_view> method = missing_optional_serve_face(op, *ports)) {
    co_return send_reverse_error_envelope(r, request, kOpUnsupported,
                                          "port op " + op + " requires optional port method " + std::string(*method) +
                                              ", which the configured ports do not implement",
                                          nullptr);
  }
  // Decoding receives the validated scope; a decode failure is answered with a reject, not an
  // error envelope.
  auto call = decode_port_call(op, payload, std::move(scope).value());
  if (!call.ok()) co_return send_reject(r, request, call.error());

  std::optional<KorvaResult<json::Value>> outcome;  // none: the budget ran out
  if (r.invoke_budget_.count() > 0) {
    // Same budget rule as extract: a non-positive budget never calls the port and answers with the
    // timeout reject.
    auto bounded = co_await rt::with_timeout(r.invoke_budget_, call_port_op(ports, std::move(call).value()));
    if (bounded.ok()) outcome.emplace(std::move(bounded).value());
  }
  // As with extract, a responder that closed during the call gets no reply, whether the call
  // succeeded, failed or timed out.
  if (is_closed(r)) co_return Result<void, RemoteError>();
  if (!outcome) co_return send_reject(r, request, serve_timeout_reject(r.invoke_budget_));
  if (!outcome->ok()) co_return send_reject(r, request, outcome->error());
  co_return send_ok_response(r, request, std::move(*outcome).value());
}

}  // namespace korva::connect::remote
