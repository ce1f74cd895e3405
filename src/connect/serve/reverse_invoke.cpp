// Reverse invoke: the serving host calls a tool of the dialer over the
// session. Each call is registered as pending, bounded by the invoke budget
// through a watchdog, and sent under the send lock, which keeps outbound
// sequences in transmission order; the serve loop completes it with the
// dialer's response.
//
// The dialer refuses any gap in the sequences it receives, so a sequence,
// once taken, is always transmitted or the session closed: a call takes its
// sequence only just before its send begins, so one settled (timed out or
// closed) while it queued for the send lock, out of time by then, or too
// long for the dialer to accept ends without one; signing with the kept key
// pair and writing the request cannot fail; and a send that fails, does not
// end within the budget or is abandoned closes the session.
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "connect/core/envelope_auth.hpp"
#include "connect/core/random.hpp"
#include "connect/serve/responder_ops.hpp"
#include "connect/session/wire_helpers.hpp"
#include "connect/runtime/sleep.hpp"
#include "connect/runtime/task.hpp"
#include "connect/runtime/timeout.hpp"
#include "operations/tools/capability_id.hpp"
#include "schemas/connect/connect_invoke_request.hpp"

namespace korva::connect::remote {

namespace {

using operations::KorvaResult;

KorvaResult<json::Value> fail(RemoteErrorKind kind, std::string message) {
  return unexpected(internal_error(remote_error(kind, std::move(message))));
}

std::string state_text(RemoteAdapterState state) { return std::string(to_text(state)); }

// The watchdog's action at the deadline.
void watchdog_fired(const std::shared_ptr<PendingReverseMap>& pending, const std::string& request_id,
                    std::string_view op, std::chrono::milliseconds budget) {
  std::optional<PendingReverseInvoke> entry;
  {
    auto map = pending->lock();
    auto it = map->find(request_id);
    if (it == map->end()) return;  // settled otherwise
    entry.emplace(std::move(it->second));
    map->erase(it);
  }
  const auto ms = static_cast<std::uint64_t>(budget.count());
  (void)entry->completion.send(
      unexpected(remote_error(RemoteErrorKind::Timeout, invoke_timeout_message(op, request_id, ms))));
}

rt::Async<Result<void, TransportError>> send_on(std::shared_ptr<Transport> transport, Bytes bytes) {
  co_return co_await transport->send(std::move(bytes));
}

// Closes the session when the call is abandoned (its task aborted) while its
// request is being sent: whether the sequence reached the dialer is unknown.
struct SendInFlight {
  ConnectResponder& responder;
  bool armed = true;
  ~SendInFlight() {
    if (!armed) return;
    try {
      responder.close_session("transport loss: invoke send abandoned");
    } catch (...) {  // NOLINT: a destructor cannot report; a poisoned lock is reported by its next user
    }
  }
};

// The one result of the call, as the caller sees it.
KorvaResult<json::Value> map_result(Result<ReverseInvokeResult, rt::Closed> received, const std::string& op) {
  if (!received.ok()) return fail(RemoteErrorKind::Transport, "invoke channel closed unexpectedly");
  ReverseInvokeResult& result = *received;
  if (!result.ok()) return unexpected(internal_error(std::move(result).error()));
  schemas::ConnectInvokeResponse& response = *result;
  if (auto* ok = std::get_if<schemas::ConnectInvokeResponseVariant0>(&response.value)) {
    if (json::Object* payload = ok->payload.if_object()) {
      if (json::Value* value = payload->find("result")) return std::move(*value);
    }
    return fail(RemoteErrorKind::Transport,
                "response payload decode failed: payload does not match the " + op + " success shape");
  }
  return unexpected(map_error_envelope(std::get<schemas::ConnectInvokeResponseVariant1>(response.value).error));
}

}  // namespace

void ResponderOps::drop_pending(const ConnectResponder& self, const std::string& request_id) {
  std::optional<PendingReverseInvoke> entry;
  {
    auto map = self.pending_->lock();
    auto it = map->find(request_id);
    if (it == map->end()) return;
    entry.emplace(std::move(it->second));
    map->erase(it);
  }
  entry->watchdog.cancel();
}

bool ResponderOps::fail_pending(const ConnectResponder& self, const std::string& request_id, RemoteError error) {
  std::optional<PendingReverseInvoke> entry;
  {
    auto map = self.pending_->lock();
    auto it = map->find(request_id);
    if (it == map->end()) return false;
    entry.emplace(std::move(it->second));
    map->erase(it);
  }
  entry->watchdog.cancel();
  (void)entry->completion.send(unexpected(std::move(error)));
  return true;
}

bool ResponderOps::fail_pending_send(const ConnectResponder& self, const std::string& request_id,
                                     std::string message) {
  return fail_pending(self, request_id, remote_error(RemoteErrorKind::Transport, std::move(message)));
}

rt::Async<KorvaResult<json::Value>> ResponderOps::invoke_tool(ResponderRef self, std::string capability_id,
                                                              json::Value arguments) {
  ConnectResponder& r = *self;
  if (auto parsed = operations::parse_tool_capability_id(capability_id); !parsed.ok()) {
    co_return unexpected(std::move(parsed).error());
  }
  json::Object payload;
  payload.insert_or_assign("arguments", std::move(arguments));

  if (const RemoteAdapterState state = r.state(); state != RemoteAdapterState::Established) {
    co_return fail(RemoteErrorKind::SessionClosed,
                   "connect session is not established (state " + state_text(state) + ")");
  }
  const std::shared_ptr<ResponderSession> session = ResponderOps::session(r);
  if (!session) co_return fail(RemoteErrorKind::SessionClosed, "connect session is not established");
  auto request_id = core::generate_request_id();
  if (!request_id.ok()) co_return fail(RemoteErrorKind::Transport, request_id.error().display());
  const std::string id = std::move(request_id).value();

  auto [sender, receiver] = rt::oneshot<ReverseInvokeResult>();
  // One deadline bounds the whole call: the queue for the send lock, the
  // send and the wait for the answer.
  const rt::Clock::time_point deadline = rt::detail::deadline_after(r.invoke_budget_);
  // The entry is registered before its watchdog starts, so that even a
  // budget of zero settles it (with a time-out) instead of leaving the call
  // unbounded.
  {
    auto map = r.pending_->lock();
    map->emplace(id, PendingReverseInvoke{session->session_id, id, -1, std::move(sender), {}});
  }
  if (is_closed(r)) {
    // Closed after the state was read: close_session may have drained the
    // pending map before this entry came in.
    drop_pending(r, id);
    co_return fail(RemoteErrorKind::SessionClosed,
                   "connect session is not established (state " + state_text(RemoteAdapterState::Closed) + ")");
  }
  {
    rt::Timer watchdog(deadline, [pending = r.pending_, id, op = capability_id, budget = r.invoke_budget_] {
      watchdog_fired(pending, id, op, budget);
    });
    auto map = r.pending_->lock();
    if (auto it = map->find(id); it != map->end()) it->second.watchdog = std::move(watchdog);
  }

  rt::AsyncMutex::Guard send_guard = co_await r.send_lock_.lock();
  bool settled = false;
  {
    // A call settled while it queued takes no sequence: skipping it leaves
    // no gap, and the session stays open.
    auto map = r.pending_->lock();
    settled = !map->contains(id);
  }
  if (settled) {
    send_guard.unlock();
    co_return map_result(co_await receiver.recv(), capability_id);
  }
  // The request is signed with the next sequence, which is read here and
  // taken only once the request is known to go out; the send lock keeps the
  // counter as it is until then.
  core::OutboundSequence next = *session->outbound.lock();
  auto allocated = next.allocate();
  if (!allocated.ok()) {
    drop_pending(r, id);
    r.close_session("outbound sequence exhausted");
    co_return fail(RemoteErrorKind::SequenceExhausted, "outbound sequence space exhausted — reopen session");
  }
  const auto sequence = static_cast<std::int64_t>(*allocated);

  core::InvokeRequestSignInput input;
  input.session_id = session->session_id;
  input.request_id = id;
  input.op = capability_id;
  input.payload = json::Value(std::move(payload));
  input.sequence = sequence;
  const schemas::ConnectInvokeRequest request = core::authenticate_invoke_request(r.signer_.key(), std::move(input), {});
  Bytes bytes;
  bytes.reserve(128);
  schemas::write_compact(request, bytes);

  // A call that is not going to be sent ends here, before its sequence is
  // taken: the dialer sees no gap and the session stays open.
  std::optional<RemoteError> unsent;
  if (bytes.size() > kMaxInboundMessageBytes) {
    // The dialer would refuse it and close the session.
    unsent = remote_error(RemoteErrorKind::Transport,
                          "invoke encode failed: " + outbound_message_too_large("request", bytes.size()));
  } else if (rt::Clock::now() >= deadline) {
    // Out of time before its send began, its watchdog not yet run: a send
    // started now could only be cut short, and that closes the session.
    const auto budget_ms = static_cast<std::uint64_t>(r.invoke_budget_.count());
    unsent = remote_error(RemoteErrorKind::Timeout, invoke_timeout_message(capability_id, id, budget_ms));
  }
  if (unsent) {
    // Unless the call was settled meanwhile (its watchdog, or a close): then
    // that one result stands.
    if (fail_pending(r, id, *unsent)) co_return unexpected(internal_error(std::move(*unsent)));
    send_guard.unlock();
    co_return map_result(co_await receiver.recv(), capability_id);
  }
  {
    auto counter = session->outbound.lock();
    auto taken = counter->allocate();
    if (!taken.ok() || *taken != *allocated) {
      throw std::logic_error("outbound sequence moved while a reverse invoke held the send lock");
    }
  }
  // From here the sequence is transmitted even if the call is settled
  // meanwhile; the dialer's answer then finds no entry and is dropped.
  {
    auto map = r.pending_->lock();
    if (auto it = map->find(id); it != map->end()) it->second.sequence = sequence;
  }

  // A sequence that may not have reached the dialer leaves a gap it refuses
  // for good: a send that fails, does not end within the budget or is
  // abandoned closes the session.
  SendInFlight in_flight{r};
  auto sent = co_await rt::with_timeout(deadline - rt::Clock::now(), send_on(r.transport_, std::move(bytes)));
  in_flight.armed = false;
  // A send that did not complete fails the call, unless the call was settled
  // meanwhile (its watchdog, or a close that got there first): then that one
  // result stands.
  if (!sent.ok()) {
    std::string message =
        invoke_timeout_message(capability_id, id, static_cast<std::uint64_t>(r.invoke_budget_.count()));
    const bool ours = fail_pending(r, id, remote_error(RemoteErrorKind::Timeout, message));
    r.close_session("transport loss: invoke send timed out after " + std::to_string(r.invoke_budget_.count()) + "ms");
    if (ours) co_return fail(RemoteErrorKind::Timeout, std::move(message));
  } else if (!sent->ok()) {
    const std::string cause = sent->error().display();
    std::string message = "invoke send failed: " + cause;
    const bool ours = fail_pending_send(r, id, message);
    r.close_session("transport loss: " + cause);
    if (ours) co_return fail(RemoteErrorKind::Transport, std::move(message));
  }
  send_guard.unlock();
  co_return map_result(co_await receiver.recv(), capability_id);
}

}  // namespace korva::connect::remote
