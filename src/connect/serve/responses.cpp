// Responses to the dialer's requests. Each echoes its request's session id,
// sequence and request id, takes no outbound sequence and no send lock, and
// is handed to a detached task that sends it: the caller never waits for the
// transport, and a slow transport delays no other request.
#include <utility>

#include "connect/core/envelope_auth.hpp"
#include "connect/serve/responder_ops.hpp"
#include "connect/session/outbound_bytes.hpp"
#include "connect/runtime/task.hpp"
#include "operations/error_envelope.hpp"
#include "schemas/connect/connect_invoke_response.hpp"

namespace korva::connect::remote {

namespace {

// Writes the signed response and starts its send; the outcome of the send is
// not reported (a closed transport loses it).
rt::Async<void> transmit(std::shared_ptr<Transport> transport, Bytes bytes) {
  (void)co_await transport->send(std::move(bytes));
}

void send_reverse_response(const std::shared_ptr<Transport>& transport, const core::SigningKey& key,
                           core::InvokeResponseSignInput response) {
  std::optional<Bytes> bytes = response_bytes(std::move(response), key);
  if (!bytes) return;
  // Its first step (the send) runs here: a transport that accepts the
  // message at once costs no scheduling; one that waits goes on as a task.
  (void)rt::spawn_now(transmit(transport, std::move(*bytes)));
}

std::optional<std::string_view> text_member(const json::Value& request, std::string_view key) {
  const json::Value* v = request.get(key);
  return v ? v->if_string() : std::nullopt;
}

}  // namespace

std::optional<EchoFields> strict_echo_fields(const json::Value& request) {
  const std::optional<std::string_view> session_id = text_member(request, "session_id");
  const std::optional<std::int64_t> sequence = i64_member(request.get("sequence"));
  const std::optional<std::string_view> request_id = text_member(request, "request_id");
  if (!session_id || !sequence || !request_id) return std::nullopt;
  return EchoFields{std::string(*session_id), std::string(*request_id), *sequence};
}

namespace {

Result<void, RemoteError> sign_and_send(const std::shared_ptr<Transport>& transport,
                                        const core::SigningKey& key, EchoFields echo,
                                        std::variant<json::Value, schemas::ErrorEnvelope> body) {
  core::InvokeResponseSignInput input{std::move(echo.session_id), std::move(echo.request_id), echo.sequence,
                                      std::move(body)};
  // A kept key pair signs without failing.
  send_reverse_response(transport, key, std::move(input));
  return {};
}

}  // namespace

Result<void, RemoteError> ResponderOps::send_ok_response(const ConnectResponder& self, const json::Value& request,
                                                         json::Value payload) {
  std::optional<EchoFields> echo = strict_echo_fields(request);
  if (!echo) return {};
  if (payload.is_null()) payload = json::Object{};
  return sign_and_send(self.transport_, self.signer_.key(), std::move(*echo), std::move(payload));
}

Result<void, RemoteError> ResponderOps::send_tool_result(const ConnectResponder& self, const json::Value& request,
                                                         operations::KorvaResult<json::Value> outcome) {
  std::optional<EchoFields> echo = strict_echo_fields(request);
  if (!echo) return {};
  if (outcome.ok()) {
    json::Object payload;
    payload.insert_or_assign("result", std::move(outcome).value());
    return sign_and_send(self.transport_, self.signer_.key(), std::move(*echo), json::Value(std::move(payload)));
  }
  // The common envelope and the response's envelope are one type here.
  schemas::ErrorEnvelope envelope = operations::to_error_envelope(outcome.error());
  return sign_and_send(self.transport_, self.signer_.key(), std::move(*echo), std::move(envelope));
}

Result<void, RemoteError> ResponderOps::send_reverse_error_envelope(const ConnectResponder& self,
                                                                    const json::Value& request,
                                                                    std::string_view code, std::string_view message,
                                                                    const json::Object* details) {
  const std::optional<std::string_view> session_id = text_member(request, "session_id");
  const json::Value* sequence_value = request.get("sequence");
  const std::optional<std::string_view> request_id = text_member(request, "request_id");
  if (!session_id || !sequence_value || !request_id) return {};
  // A sequence that is not an integer is echoed as -1.
  const std::int64_t sequence = i64_member(sequence_value).value_or(-1);
  schemas::ErrorEnvelope envelope;
  envelope.code = std::string(code);
  envelope.message = std::string(message);
  if (details) envelope.details = *details;
  return sign_and_send(self.transport_, self.signer_.key(), EchoFields{std::string(*session_id), std::string(*request_id), sequence},
                       std::move(envelope));
}

Result<void, RemoteError> ResponderOps::send_reject(const ConnectResponder& self, const json::Value& request,
                                                    const operations::KorvaReject& reject) {
  const std::string_view code = reject.code.as_str();
  return send_reverse_error_envelope(self, request, code, reject.message,
                                     reject.details ? &*reject.details : nullptr);
}

}  // namespace korva::connect::remote
