// The receive loop: the one reader of an established adapter's transport.
// It completes our pending requests with the peer's verified responses
// (holding back any that do not verify, do not echo their request or refuse
// it, in case its genuine answer follows) and checks
// the peer's reverse invokes (sequence, signature, session) in arrival order,
// serving each accepted one on a task of its own so that a slow tool handler
// never delays the delivery of responses.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "connect/core/dispatch.hpp"
#include "connect/core/envelope_auth.hpp"
#include "connect/transport/limits.hpp"
#include "connect/session/panic_message.hpp"
#include "connect/dial/remote_adapter.hpp"
#include "connect/session/outbound_bytes.hpp"
#include "connect/session/wire_helpers.hpp"
#include "connect/runtime/task.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"
#include "operations/error_envelope.hpp"
#include "schemas/engine/codec.hpp"

namespace korva::connect::remote {

namespace {

bool is_reverse_request(const json::Value& v) {
  const json::Object* o = v.if_object();
  if (o == nullptr) return false;
  for (const char* key : {"session_id", "sequence", "request_id", "op", "payload"}) {
    if (!o->contains(key)) return false;
  }
  return true;
}

std::optional<std::string_view> string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.get(key);
  return m == nullptr ? std::nullopt : m->if_string();
}

rt::Async<void> send_and_forget(std::shared_ptr<Transport> transport, Bytes bytes) {
  (void)co_await transport->send(std::move(bytes));
}

}  // namespace

void RemoteAdapter::spawn_receive_loop() { rt::spawn_detached(receive_loop(shared_from_this())); }

rt::Async<void> RemoteAdapter::receive_loop(std::shared_ptr<RemoteAdapter> self) {
  // However the loop ends, a later establish may start another.
  struct Ended {
    RemoteAdapter* adapter;
    ~Ended() { adapter->receive_loop_started_.store(false); }
  } ended{self.get()};

  while (self->state() == RemoteAdapterState::Established) {
    auto received = co_await self->transport_->recv();
    if (!received.ok()) {
      self->close_session("transport loss: " + received.error().display());
      co_return;
    }
    // Refused before parsing: a parsed message can take tens of times its
    // size in memory.
    if (received->size() > kMaxInboundMessageBytes) {
      self->close_session("transport loss: " + inbound_message_too_large(received->size()));
      co_return;
    }
    auto message = json::parse_bytes(*received);
    if (!message.ok()) {
      self->close_session("transport loss: " + message.error().display());
      co_return;
    }
    const bool go_on = is_reverse_request(*message) ? self->handle_reverse_request(std::move(*message))
                                                    : self->handle_response(*message);
    if (!go_on) co_return;
  }
}

bool RemoteAdapter::handle_reverse_request(json::Value request) {
  enum class Verdict { Ignore, Reject, Accept, Fail };
  Verdict verdict = Verdict::Ignore;
  std::string code;
  std::string message;
  std::optional<json::Object> details;
  RemoteError failure;
  {
    auto session_guard = session_.lock();
    if (*session_guard) {
      EstablishedSession& session = **session_guard;
      const json::Value& sequence_value = *request.get("sequence");
      const std::optional<std::int64_t> sequence = integer_as_i64(sequence_value);
      const auto reject_sequence = [&](const std::string& shown) {
        verdict = Verdict::Reject;
        code = "invalid_sequence";
        message = "inbound sequence " + shown + " is not the next expected";
      };
      const std::uint64_t expected = session.inbound_sequence.lock()->expected();
      if (!sequence) {
        reject_sequence(json::to_compact(sequence_value));
      } else if (*sequence >= 0 && static_cast<std::uint64_t>(*sequence) < expected) {
        // A sequence already accepted: a copy of a request that has been (or
        // is being) served. Answering it would hand whoever sent the copy a
        // signed error under the original's ids; it is dropped unanswered.
        verdict = Verdict::Ignore;
      } else if (*sequence < 0 || static_cast<std::uint64_t>(*sequence) != expected) {
        reject_sequence(std::to_string(*sequence));
      } else {
        auto verified = remote_verifying_key_
                            ? core::verify_invoke_request_auth(*remote_verifying_key_, request, session.session_id)
                            : core::verify_invoke_request_auth(remote_public_key_, request, session.session_id);
        if (!verified.ok()) {
          const core::EnvelopeAuthError& e = verified.error();
          if (e.kind == core::EnvelopeAuthError::Crypto) {
            verdict = Verdict::Fail;
            failure = RemoteError{e.display(), RemoteErrorKind::EnvelopeAuthInvalid};
          } else {
            verdict = Verdict::Reject;
            code = "auth_failed";
            message = e.display();
            details.emplace();
            details->insert_or_assign("kind", json::Value(std::string(wire_text(remote_error_kind(e)))));
          }
        } else {
          auto advanced = session.inbound_sequence.lock()->advance(*sequence);
          if (advanced.ok()) {
            verdict = Verdict::Accept;
          } else {
            verdict = Verdict::Fail;
            failure = RemoteError::transport("inbound sequence advance failed: " + advanced.error().display());
          }
        }
      }
    }
  }
  switch (verdict) {
    case Verdict::Ignore:
      return true;
    case Verdict::Reject: {
      auto sent = send_reverse_error_envelope(request, code, message, std::move(details));
      if (sent.ok()) return true;
      failure = std::move(sent).error();
      break;
    }
    case Verdict::Accept:
      serve_reverse_invoke(std::move(request));
      return true;
    case Verdict::Fail:
      break;
  }
  close_session("reverse invoke serving failed: " + failure.message);
  return false;
}

bool RemoteAdapter::handle_response(const json::Value& message) {
  const std::optional<core::Correlation> correlation = wire_response_correlation(message);
  if (!correlation) return true;
  // Only the peer's signed answer that echoes a pending call, and accepts
  // it, settles it. Anything else naming that call (a forgery, a copy, an
  // answer to another request given this one's id, or the peer's refusal of
  // a copy of the request put on the wire ahead of it) is held, and the call
  // goes on waiting for its answer: otherwise whoever can inject a message
  // could end a running call. The first one held is its result if no answer
  // comes by its deadline.
  bool echoes = false;
  {
    auto map = pending_->lock();
    auto it = map->entries.find(correlation->request_id);
    if (it == map->entries.end()) return true;  // late: timed out, failed to send, or closed
    echoes = it->second.expected == *correlation;
  }
  if (!echoes) {
    hold_refusal(correlation->request_id,
                 RemoteError{"response echo fields do not match the request", RemoteErrorKind::CorrelationMismatch});
    return true;
  }
  std::optional<std::string> session_id;
  {
    auto session = session_.lock();
    if (*session) session_id = (*session)->session_id;
  }
  if (!session_id) {
    close_session("session state missing in receive loop");
    return false;  // the close completes the pending calls
  }
  auto verified = remote_verifying_key_
                      ? core::verify_invoke_response_auth(*remote_verifying_key_, message, *session_id)
                      : core::verify_invoke_response_auth(remote_public_key_, message, *session_id);
  if (!verified.ok()) {
    hold_refusal(correlation->request_id, RemoteError{verified.error().display(), remote_error_kind(verified.error())});
    return true;
  }
  InvokeCompletion result = [&]() -> InvokeCompletion {
    auto response = schemas::from_value<schemas::ConnectInvokeResponse>(message);
    if (response.ok()) return std::move(response).value();
    return RemoteError::transport("response decode failed: " + response.error().display());
  }();
  if (const auto* response = std::get_if<schemas::ConnectInvokeResponse>(&result);
      response != nullptr && is_request_refusal(*response)) {
    hold_refusal(correlation->request_id, std::move(result));
    return true;
  }
  std::optional<PendingInvoke> entry;
  {
    auto map = pending_->lock();
    auto it = map->entries.find(correlation->request_id);
    if (it == map->entries.end()) return true;  // settled meanwhile by its watchdog or a close
    entry.emplace(std::move(it->second));
    map->entries.erase(it);
  }
  // From here on this loop alone completes the request.
  entry->watchdog.cancel();
  (void)entry->completion.send(std::move(result));
  return true;
}

void RemoteAdapter::hold_refusal(const std::string& request_id, InvokeCompletion refusal) {
  // What is not kept goes with the parameter, after the lock is released.
  auto map = pending_->lock();
  auto it = map->entries.find(request_id);
  if (it != map->entries.end() && !it->second.first_refusal) it->second.first_refusal.emplace(std::move(refusal));
}

void RemoteAdapter::serve_reverse_invoke(json::Value request) {
  rt::spawn_detached(dispatch_reverse_invoke(shared_from_this(), std::move(request)));
}

rt::Async<void> RemoteAdapter::dispatch_reverse_invoke(std::shared_ptr<RemoteAdapter> self, json::Value request) {
  auto served = co_await try_dispatch_reverse_invoke(self, request);
  if (!served.ok()) {
    (void)self->send_reverse_error_envelope(request, "INTERNAL_ERROR", "tool invoke failed: " + served.error().message,
                                            std::nullopt);
  }
}

rt::Async<Result<void, RemoteError>> RemoteAdapter::try_dispatch_reverse_invoke(std::shared_ptr<RemoteAdapter> self,
                                                                               const json::Value& request) {
  std::shared_ptr<const core::SigningKey> signing_key;
  std::vector<std::string> granted;
  {
    auto session = self->session_.lock();
    if (!*session) co_return Result<void, RemoteError>();
    signing_key = (*session)->signing_key;
    granted = (*session)->granted_capabilities;
  }
  const std::optional<std::string> op(string_member(request, "op"));
  const std::optional<std::string> session_id(string_member(request, "session_id"));
  const json::Value* sequence_value = request.get("sequence");
  const std::optional<std::int64_t> sequence =
      sequence_value != nullptr ? integer_as_i64(*sequence_value) : std::nullopt;
  const std::optional<std::string> request_id(string_member(request, "request_id"));
  if (!op || !session_id || !sequence || !request_id) co_return Result<void, RemoteError>();

  const std::optional<std::string> required = core::required_capability(*op);
  if (!required || std::find(granted.begin(), granted.end(), *required) == granted.end()) {
    co_return self->send_reverse_error_envelope(request, "op_unsupported", "op " + *op + " is not authorized by this session",
                                                std::nullopt);
  }
  std::optional<ToolHandler> handler;
  {
    auto handlers = self->tool_handlers_.lock();
    auto it = handlers->find(*op);
    if (it != handlers->end()) handler.emplace(it->second);
  }
  if (!handler) {
    co_return self->send_reverse_error_envelope(request, "op_unsupported", "no handler registered for " + *op,
                                                std::nullopt);
  }

  // The one copy: the handler owns its arguments, and a value inside the
  // parsed request cannot leave it without one.
  json::Value arguments{json::Object{}};
  if (const json::Value* payload = request.get("payload")) {
    if (const json::Value* a = payload->get("arguments"); a != nullptr && a->is_object()) arguments = *a;
  }

  std::optional<operations::KorvaResult<json::Value>> outcome;
  try {
    outcome.emplace(co_await (*handler)(std::move(arguments)));
  } catch (const rt::Aborted&) {
    throw;
  } catch (...) {
    outcome.emplace(operations::korva_reject(operations::KorvaRejectCode::InternalError,
                                             panic_payload_message(std::current_exception())));
  }

  core::InvokeResponseSignInput input;
  input.session_id = *session_id;
  input.request_id = *request_id;
  input.sequence = *sequence;
  if (outcome->ok()) {
    json::Object body;
    body.insert_or_assign("result", std::move(*outcome).value());
    input.body = json::Value(std::move(body));
  } else {
    input.body = operations::to_error_envelope(outcome->error());
  }
  self->send_reverse_response(std::move(input), *signing_key);
  co_return Result<void, RemoteError>();
}

Result<void, RemoteError> RemoteAdapter::send_reverse_error_envelope(const json::Value& request, std::string_view code,
                                                                     std::string_view message,
                                                                     std::optional<json::Object> details) {
  const std::optional<std::string_view> session_id = string_member(request, "session_id");
  const std::optional<std::string_view> request_id = string_member(request, "request_id");
  const json::Value* sequence_value = request.get("sequence");
  if (!session_id || !request_id || sequence_value == nullptr) return {};
  const std::int64_t sequence = integer_as_i64(*sequence_value).value_or(-1);

  auto session = session_.lock();
  if (!*session) return {};
  json::Object envelope;
  envelope.insert_or_assign("code", json::Value(std::string(code)));
  envelope.insert_or_assign("message", json::Value(std::string(message)));
  if (details) envelope.insert_or_assign("details", json::Value(std::move(*details)));
  envelope.insert_or_assign("extensions", json::Value(json::Object{}));
  auto error = schemas::from_value<schemas::ErrorEnvelope>(json::Value(std::move(envelope)));
  if (!error.ok()) return korva::unexpected(RemoteError::transport("error envelope build failed: " + error.error().display()));
  core::InvokeResponseSignInput input;
  input.session_id = *session_id;
  input.request_id = *request_id;
  input.sequence = sequence;
  input.body = std::move(error).value();
  send_reverse_response(std::move(input), *(*session)->signing_key);
  return {};
}

void RemoteAdapter::send_reverse_response(core::InvokeResponseSignInput response, const core::SigningKey& key) {
  std::optional<Bytes> bytes = response_bytes(std::move(response), key);
  if (!bytes) return;
  rt::spawn_detached(send_and_forget(transport_, std::move(*bytes)));
}

}  // namespace korva::connect::remote
