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
// pair and writing the request cannot fail. The send then goes on on a task
// of its own, holding the send lock: the call ends at its deadline whatever
// the send does, a send that ends late leaves the session open, and one that
// fails or has not ended after the send bound (send_bound.hpp) closes it.
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "connect/core/envelope_auth.hpp"
#include "connect/core/random.hpp"
#include "connect/serve/responder_ops.hpp"
#include "connect/session/outbound_bytes.hpp"
#include "connect/session/send_bound.hpp"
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
  if (entry->first_refusal) {
    (void)entry->completion.send(std::move(*entry->first_refusal));
    return;
  }
  const auto ms = static_cast<std::uint64_t>(budget.count());
  (void)entry->completion.send(
      unexpected(remote_error(RemoteErrorKind::Timeout, invoke_timeout_message(op, request_id, ms))));
}

rt::Async<Result<void, TransportError>> send_on(std::shared_ptr<Transport> transport, Bytes bytes) {
  co_return co_await transport->send(std::move(bytes));
}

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

namespace {

std::optional<PendingReverseInvoke> take_pending(PendingReverseMap& table, const std::string& request_id) {
  auto map = table.lock();
  auto it = map->find(request_id);
  if (it == map->end()) return std::nullopt;
  std::optional<PendingReverseInvoke> entry(std::move(it->second));
  map->erase(it);
  return entry;
}

void settle(PendingReverseInvoke& entry, RemoteError error) {
  entry.watchdog.cancel();
  (void)entry.completion.send(unexpected(std::move(error)));
}

}  // namespace

void ResponderOps::drop_pending(const ConnectResponder& self, const std::string& request_id) {
  if (std::optional<PendingReverseInvoke> entry = take_pending(*self.pending_, request_id)) entry->watchdog.cancel();
}

bool ResponderOps::fail_pending(const ConnectResponder& self, const std::string& request_id, RemoteError error) {
  std::optional<PendingReverseInvoke> entry = take_pending(*self.pending_, request_id);
  if (!entry) return false;
  settle(*entry, std::move(error));
  return true;
}

void ResponderOps::fail_pending_closing(ConnectResponder& self, const std::string& request_id, RemoteError error,
                                        std::string_view reason) {
  // Taken out before the close, so that the close does not complete it with
  // its own reason; completed after it.
  std::optional<PendingReverseInvoke> entry = take_pending(*self.pending_, request_id);
  self.close_session(reason);
  if (entry) settle(*entry, std::move(error));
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
    map->emplace(id, PendingReverseInvoke{session->session_id, id, -1, std::move(sender), {}, std::nullopt});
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

  // The deadline bounds the queue as well: a call behind a slow send is
  // settled by its watchdog and answered at its deadline, not when that send
  // ends.
  auto locked = co_await rt::with_timeout(deadline - rt::Clock::now(), r.send_lock_.lock());
  if (!locked.ok()) co_return map_result(co_await receiver.recv(), capability_id);
  rt::AsyncMutex::Guard send_guard = std::move(locked).value();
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
  // A request too long for the dialer is refused before it is signed.
  auto built = request_bytes(r.signer_.key(), std::move(input));

  // A call that is not going to be sent ends here, before its sequence is
  // taken: the dialer sees no gap and the session stays open.
  std::optional<RemoteError> unsent;
  if (!built.ok()) {
    // The dialer would refuse it and close the session.
    unsent = remote_error(RemoteErrorKind::Transport, "invoke encode failed: " + built.error());
  } else if (rt::Clock::now() >= deadline) {
    // Out of time before its send began, its watchdog not yet run: its
    // caller is answered already or about to be, and the dialer would run
    // the call for nobody.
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
  // The send starts here and goes on on its own task, which holds the send
  // lock until it ends; the call waits only for its result, and its deadline
  // bounds that wait.
  (void)rt::spawn_now(
      finish_send(self, r.transport_, std::move(built->bytes), std::move(send_guard), id, capability_id));
  co_return map_result(co_await receiver.recv(), capability_id);
}

rt::Async<void> ResponderOps::finish_send(std::weak_ptr<ConnectResponder> responder,
                                          std::shared_ptr<Transport> transport, Bytes bytes,
                                          rt::AsyncMutex::Guard send_guard, std::string request_id, std::string op) {
  std::chrono::nanoseconds bound{};
  {
    auto self = responder.lock();
    if (!self) co_return;
    bound = request_send_bound(self->invoke_budget_);
  }
  auto sent = co_await rt::with_timeout(bound, send_on(std::move(transport), std::move(bytes)));
  if (sent.ok() && sent->ok()) co_return;  // the send lock passes on
  // The session closes while the send lock is still held, so that no later
  // call goes out after the gap. Nothing to close once the responder is
  // gone.
  auto self = responder.lock();
  if (!self) co_return;
  ConnectResponder& r = *self;
  if (!sent.ok()) {
    // The call has had its time-out long since (the bound is far beyond it),
    // unless its watchdog has not run yet.
    const auto budget_ms = static_cast<std::uint64_t>(r.invoke_budget_.count());
    fail_pending_closing(r, request_id,
                         remote_error(RemoteErrorKind::Timeout, invoke_timeout_message(op, request_id, budget_ms)),
                         send_timed_out_reason(bound));
  } else {
    const std::string cause = sent->error().display();
    fail_pending_closing(r, request_id, remote_error(RemoteErrorKind::Transport, "invoke send failed: " + cause),
                         "transport loss: " + cause);
  }
  send_guard.unlock();
}

}  // namespace korva::connect::remote
