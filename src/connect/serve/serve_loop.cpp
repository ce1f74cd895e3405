// The serve loop: the only reader of the transport once the session is
// established. A request is checked for its inbound sequence and signature
// in arrival order, the counter advanced, and the request handed to an
// invoke task of its own; a request that fails a check is answered at once,
// except a copy of one already accepted, which is dropped. A response
// settles its pending reverse invoke only when it echoes that call, its
// signature verifies and it does not refuse the call; any other is held as
// the call's result should no answer come in time. Transport loss and
// unreadable input close the session.
#include <string>
#include <utility>

#include "connect/core/envelope_auth.hpp"
#include "connect/serve/responder_ops.hpp"
#include "connect/runtime/task.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"

namespace korva::connect::remote {

namespace {

// All five request keys present, whatever their values.
bool is_request(const json::Value& value) {
  const json::Object* o = value.if_object();
  return o && o->contains("session_id") && o->contains("sequence") && o->contains("request_id") &&
         o->contains("op") && o->contains("payload");
}

std::string invalid_sequence_message(std::string_view shown) {
  return "inbound sequence " + std::string(shown) + " is not the next expected";
}

// Clears the running flag however the loop ends.
struct LoopRunningFlag {
  std::atomic<bool>& flag;
  ~LoopRunningFlag() { flag.store(false, std::memory_order_release); }
};

}  // namespace

void ResponderOps::start_serve_loop(const ResponderRef& self) {
  if (self->serve_loop_running_.exchange(true, std::memory_order_acq_rel)) return;
  rt::spawn_detached(run_serve_loop(self));
}

rt::Async<void> ResponderOps::run_serve_loop(ResponderRef self) {
  ConnectResponder& r = *self;
  LoopRunningFlag running{r.serve_loop_running_};
  for (;;) {
    if (r.state() != RemoteAdapterState::Established) co_return;
    auto received = co_await r.transport_->recv();
    if (!received.ok()) {
      r.close_session("transport loss");
      co_return;
    }
    if (received->size() > kMaxInboundMessageBytes) {
      r.close_session("unparseable inbound message: " + inbound_message_too_large(received->size()));
      co_return;
    }
    auto value = json::parse_bytes(*received);
    if (!value.ok()) {
      r.close_session("unparseable inbound message: " + value.error().display());
      co_return;
    }
    if (is_request(*value)) {
      auto served = co_await serve_invoke(self, std::move(value).value());
      if (!served.ok()) {
        r.close_session("invoke serving failed: " + served.error().message);
        co_return;
      }
    } else {
      serve_response(self, *value);
    }
  }
}

rt::Async<Result<void, RemoteError>> ResponderOps::serve_invoke(ResponderRef self, json::Value request) {
  ConnectResponder& r = *self;
  const std::shared_ptr<ResponderSession> session = ResponderOps::session(r);
  if (!session) co_return Result<void, RemoteError>();

  std::string code;
  std::string message;
  std::optional<json::Object> details;
  do {
    const json::Value* sequence_value = request.get("sequence");
    const std::optional<std::int64_t> sequence = i64_member(sequence_value);
    if (!sequence) {
      code = "invalid_sequence";
      message = invalid_sequence_message(json::to_compact(*sequence_value));
      break;
    }
    const std::uint64_t expected = session->inbound.lock()->expected();
    // A sequence already accepted: a copy of a request that has been (or is
    // being) served. Answering it would hand whoever sent the copy a signed
    // error under the original's ids; it is dropped unanswered.
    if (*sequence >= 0 && static_cast<std::uint64_t>(*sequence) < expected) co_return Result<void, RemoteError>();
    if (*sequence < 0 || static_cast<std::uint64_t>(*sequence) != expected) {
      code = "invalid_sequence";
      message = invalid_sequence_message(std::to_string(*sequence));
      break;
    }
    auto verified = core::verify_invoke_request_auth(session->remote_public_key, request, session->session_id);
    if (!verified.ok()) {
      const core::EnvelopeAuthError& e = verified.error();
      const std::optional<std::string_view> wire_kind = e.wire_kind();
      // A key that cannot be used fails every later request too.
      if (!wire_kind) co_return unexpected(remote_error(RemoteErrorKind::EnvelopeAuthInvalid, e.display()));
      code = "auth_failed";
      message = e.display();
      details.emplace();
      details->insert_or_assign("kind", json::Value(*wire_kind));
      break;
    }
    {
      auto inbound = session->inbound.lock();
      if (auto advanced = inbound->advance(*sequence); !advanced.ok()) {
        co_return unexpected(remote_error(RemoteErrorKind::Transport, "inbound sequence advance failed: " + advanced.error().display()));
      }
    }
    {
      // The state is read under the task list's lock: close_session sets
      // Closed before it drains the list, so a task is either started before
      // the drain (and aborted by it) or not at all.
      auto tasks = r.invoke_tasks_.lock();
      if (r.state() == RemoteAdapterState::Closed) co_return Result<void, RemoteError>();
      std::erase_if(*tasks, [](const rt::Task<void>& t) { return t.is_finished(); });
      tasks->push_back(rt::spawn(dispatch_invoke(self, std::move(request))));
    }
    co_return Result<void, RemoteError>();
  } while (false);

  co_return send_reverse_error_envelope(r, request, code, message, details ? &*details : nullptr);
}

void ResponderOps::serve_response(const ResponderRef& self, const json::Value& response) {
  ConnectResponder& r = *self;
  const std::optional<core::Correlation> correlation = wire_response_correlation(response);
  if (!correlation) return;  // neither a request nor a response: dropped
  // Only the dialer's signed answer that echoes a pending call, and accepts
  // it, settles it. Anything else naming that call (a forgery, a copy, an
  // answer to another request given this one's id, or the dialer's refusal
  // of a copy of the request put on the wire ahead of it) is held, and the
  // call goes on waiting for its answer: otherwise whoever can inject a
  // message could end a running call. The first one held is its result if
  // no answer comes by its deadline.
  bool echoes = false;
  {
    auto pending = r.pending_->lock();
    auto it = pending->find(correlation->request_id);
    if (it == pending->end()) return;  // late, timed out, closed or unsolicited
    const PendingReverseInvoke& call = it->second;
    echoes = correlation->session_id == call.session_id && correlation->sequence == call.sequence &&
             correlation->request_id == call.request_id;
  }
  if (!echoes) {
    hold_refusal(r, correlation->request_id,
                 unexpected(remote_error(RemoteErrorKind::CorrelationMismatch,
                                         "response echo fields do not match the request")));
    return;
  }
  const std::shared_ptr<ResponderSession> session = ResponderOps::session(r);
  if (!session) {
    r.close_session("session state missing in serve loop");
    return;
  }
  if (auto verified = core::verify_invoke_response_auth(session->remote_public_key, response, session->session_id);
      !verified.ok()) {
    hold_refusal(r, correlation->request_id,
                 unexpected(remote_error(remote_error_kind(verified.error()), verified.error().display())));
    return;
  }
  ReverseInvokeResult result = [&]() -> ReverseInvokeResult {
    auto read = schemas::from_value<schemas::ConnectInvokeResponse>(response);
    if (!read.ok()) {
      return unexpected(remote_error(RemoteErrorKind::Transport, "response decode failed: " + read.error().display()));
    }
    return std::move(read).value();
  }();
  if (result.ok() && is_request_refusal(*result)) {
    hold_refusal(r, correlation->request_id, std::move(result));
    return;
  }
  std::optional<PendingReverseInvoke> entry;
  {
    auto pending = r.pending_->lock();
    auto it = pending->find(correlation->request_id);
    if (it == pending->end()) return;  // settled meanwhile by its watchdog or a close
    entry.emplace(std::move(it->second));
    pending->erase(it);
  }
  entry->watchdog.cancel();
  (void)entry->completion.send(std::move(result));
}

void ResponderOps::hold_refusal(const ConnectResponder& self, const std::string& request_id,
                                ReverseInvokeResult refusal) {
  // What is not kept goes with the parameter, after the lock is released.
  auto pending = self.pending_->lock();
  auto it = pending->find(request_id);
  if (it != pending->end() && !it->second.first_refusal) it->second.first_refusal.emplace(std::move(refusal));
}

rt::Async<void> ResponderOps::dispatch_invoke(ResponderRef self, json::Value request) {
  auto dispatched = co_await try_dispatch_invoke(self, request);
  if (!dispatched.ok()) {
    (void)send_reverse_error_envelope(*self, request, "INTERNAL_ERROR",
                                      "invoke failed: " + dispatched.error().message, nullptr);
  }
}

}  // namespace korva::connect::remote
