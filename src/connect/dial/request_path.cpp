// The request path: every call the dialing side makes on its peer is one
// signed, sequenced request, registered as pending before it is sent and
// completed exactly once (by its response, its watchdog, a close, or the
// failure of its send).
//
// Time: one deadline per request, the invoke time-out from the call's start
// (its wait for the send lock included). The
// watchdog fires at it, whatever the send does: the send goes on on a task of
// its own, holding the send lock, so that a slow send costs its own call
// alone and the session stays open. A send that fails, or has not ended
// after the send bound (send_bound.hpp), has spent a sequence the peer may
// never see, and the peer refuses every later sequence after such a gap: the
// session is closed instead of being left to look healthy. So a request
// takes its sequence only just before its send begins: one that is out of
// time by then, or too long for the peer to accept, ends with its error,
// sends nothing and leaves the session open.
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "connect/core/envelope_auth.hpp"
#include "connect/core/random.hpp"
#include "connect/transport/limits.hpp"
#include "connect/dial/remote_adapter.hpp"
#include "connect/session/send_bound.hpp"
#include "connect/session/wire_helpers.hpp"
#include "connect/runtime/sleep.hpp"
#include "connect/runtime/task.hpp"
#include "connect/runtime/timeout.hpp"
#include "operations/tools/capability_id.hpp"
#include "operations/tools/debug_text.hpp"
#include "schemas/common/constrained.hpp"
#include "schemas/engine/codec.hpp"

namespace korva::connect::remote {

using operations::KorvaReject;
using operations::KorvaResult;

namespace {

rt::Async<Result<void, TransportError>> send_on(std::shared_ptr<Transport> transport, Bytes bytes) {
  co_return co_await transport->send(std::move(bytes));
}

// The watchdog's action at the deadline. Holds only what it needs: the
// pending map and a sending end of its request's channel.
void watchdog_fired(const std::shared_ptr<PendingMap>& pending, const std::string& request_id, std::string_view op,
                    std::uint64_t timeout_ms, rt::OneshotSender<InvokeCompletion>& completion) {
  std::optional<PendingInvoke> removed;
  {
    auto map = pending->lock();
    auto it = map->entries.find(request_id);
    if (it != map->entries.end()) {
      removed.emplace(std::move(it->second));
      map->entries.erase(it);
    }
  }
  if (!removed) return;  // completed otherwise
  if (removed->first_refusal) {
    (void)completion.send(std::move(*removed->first_refusal));
    return;
  }
  (void)completion.send(RemoteError::timeout(invoke_timeout_message(op, request_id, timeout_ms)));
}

// The one result of a request, once it is registered.
rt::Async<RemoteAdapter::InvokeResult> receive_completion(rt::OneshotReceiver<InvokeCompletion> receiver) {
  auto outcome = co_await receiver.recv();
  if (!outcome.ok()) co_return korva::unexpected(RemoteError::transport("invoke channel closed unexpectedly"));
  if (auto* response = std::get_if<schemas::ConnectInvokeResponse>(&*outcome)) co_return std::move(*response);
  co_return korva::unexpected(std::get<RemoteError>(std::move(*outcome)));
}

}  // namespace

rt::Async<RemoteAdapter::InvokeResult> RemoteAdapter::invoke_op(std::string op, json::Value payload) {
  return invoke_op_on(shared_from_this(), std::move(op), std::move(payload));
}

rt::Async<RemoteAdapter::InvokeResult> RemoteAdapter::invoke_op_on(std::shared_ptr<RemoteAdapter> self,
                                                                   std::string op, json::Value payload) {
  // One deadline bounds the whole call, its wait for the send lock included:
  // a call queued behind a slow send ends at its own time-out instead of
  // waiting for that send to end or to be cut at the send bound.
  const rt::Clock::time_point deadline = rt::detail::deadline_after(self->invoke_timeout_);
  auto generated = core::generate_request_id();
  if (!generated.ok()) co_return korva::unexpected(RemoteError::transport(generated.error().display()));
  std::string request_id = std::move(generated).value();
  auto locked = co_await rt::with_timeout(deadline - rt::Clock::now(), self->send_lock_.lock());
  if (!locked.ok()) {
    co_return korva::unexpected(RemoteError::timeout(invoke_timeout_message(op, request_id, self->invoke_timeout_ms_)));
  }
  rt::AsyncMutex::Guard send_guard = std::move(locked).value();
  auto built = self->build_request(op, request_id, std::move(payload));
  if (!built.ok()) co_return korva::unexpected(std::move(built).error());
  const schemas::ConnectInvokeRequest& request = built->request;

  auto channel = rt::oneshot<InvokeCompletion>();
  {
    // The watchdog starts under the pending lock, so it cannot look for the
    // entry before it is there, however short the time-out.
    auto map = self->pending_->lock();
    if (map->closed_reason) {
      co_return korva::unexpected(RemoteError::session_closed("connect session closed: " + *map->closed_reason));
    }
    PendingInvoke entry{core::Correlation::from(request), channel.first, {}, std::nullopt};
    entry.watchdog = rt::Timer(deadline, [pending = self->pending_, request_id, op, ms = self->invoke_timeout_ms_,
                                          completion = std::move(channel.first)]() mutable {
      watchdog_fired(pending, request_id, op, ms, completion);
    });
    map->entries.insert_or_assign(request_id, std::move(entry));
  }

  if (rt::Clock::now() >= deadline) {
    // Out of time before its send began (a time-out of zero or a few
    // milliseconds): its caller is answered already or about to be, and the
    // peer would run the call for nobody. It ends here, before its sequence
    // is taken, so the peer sees no gap; unless it was completed meanwhile
    // (its watchdog, or a close): then that one result stands.
    RemoteError late = RemoteError::timeout(invoke_timeout_message(op, request_id, self->invoke_timeout_ms_));
    if (self->fail_pending(request_id, late)) co_return korva::unexpected(std::move(late));
    send_guard.unlock();
    co_return co_await receive_completion(std::move(channel.second));
  }
  self->take_sequence(request.sequence);
  // The send starts here and goes on on its own task, which holds the send
  // lock until it ends; the call waits only for its result, and its deadline
  // bounds that wait.
  (void)rt::spawn_now(
      finish_send(self, self->transport_, std::move(built->bytes), std::move(send_guard), request_id, op));
  co_return co_await receive_completion(std::move(channel.second));
}

rt::Async<void> RemoteAdapter::finish_send(std::weak_ptr<RemoteAdapter> adapter, std::shared_ptr<Transport> transport,
                                           Bytes bytes, rt::AsyncMutex::Guard send_guard, std::string request_id,
                                           std::string op) {
  std::chrono::nanoseconds bound{};
  {
    auto self = adapter.lock();
    if (!self) co_return;
    bound = request_send_bound(self->invoke_timeout_);
  }
  auto sent = co_await rt::with_timeout(bound, send_on(std::move(transport), std::move(bytes)));
  if (sent.ok() && sent->ok()) co_return;  // the send lock passes on
  // The session closes while the send lock is still held, so that no later
  // request goes out after the gap. Nothing to close once the adapter is
  // gone.
  auto self = adapter.lock();
  if (!self) co_return;
  if (!sent.ok()) {
    // The call has had its time-out long since (the bound is far beyond it),
    // unless its watchdog has not run yet.
    self->fail_pending_closing(request_id,
                               RemoteError::timeout(invoke_timeout_message(op, request_id, self->invoke_timeout_ms_)),
                               send_timed_out_reason(bound));
  } else {
    const std::string cause = sent->error().display();
    self->fail_pending_closing(request_id, RemoteError::transport("invoke send failed: " + cause),
                               "transport loss: " + cause);
  }
  send_guard.unlock();
}

Result<SignedRequest, RemoteError> RemoteAdapter::build_request(const std::string& op, std::string request_id,
                                                                 json::Value payload) {
  const RemoteAdapterState state = *state_.lock();
  const auto not_established = [state] {
    return korva::unexpected(RemoteError::session_closed("connect session is not established (state " +
                                                         std::string(to_text(state)) + ")"));
  };
  if (state != RemoteAdapterState::Established) return not_established();
  // Everything that can refuse the request is checked before its sequence is
  // taken: a sequence taken and never sent is a gap the peer refuses for good.
  if (auto c = schemas::NonEmptyString::from_str(op); !c.ok()) {
    return korva::unexpected(
        RemoteError::transport("invalid op " + operations::debug_quote(op) + ": " + c.error().display()));
  }
  if (auto c = schemas::NonEmptyString::from_str(request_id); !c.ok()) {
    return korva::unexpected(RemoteError::transport("invalid request_id: " + c.error().display()));
  }
  std::optional<json::Value> auth;
  if (token_proof_) auth = token_proof_->to_json_value();
  std::optional<core::InvokeRequestSignInput> input;
  std::shared_ptr<const core::SigningKey> key;
  {
    auto session_guard = session_.lock();
    if (!*session_guard) return not_established();
    EstablishedSession& session = **session_guard;
    if (auto c = schemas::NonEmptyString::from_str(session.session_id); !c.ok()) {
      return korva::unexpected(RemoteError::transport("invalid session_id: " + c.error().display()));
    }
    // Read, not taken: the request is signed with the next sequence, which
    // is taken only once the request is known to go out (take_sequence).
    // The send lock keeps the counter as it is until then.
    core::OutboundSequence next = *session.outbound_sequence.lock();
    if (auto allocated = next.allocate(); allocated.ok()) {
      input.emplace(core::InvokeRequestSignInput{session.session_id, std::move(request_id), op, std::move(payload),
                                                 static_cast<std::int64_t>(*allocated), std::move(auth)});
      key = session.signing_key;
    }
  }
  if (!input) {
    // Exhausted: closed after the session and sequence locks are released.
    close_session("outbound sequence exhausted");
    return korva::unexpected(RemoteError{"outbound sequence space exhausted \xE2\x80\x94 reopen session",
                                         RemoteErrorKind::SequenceExhausted});
  }
  // Written and signed outside the session lock (the send lock keeps the
  // sequence), so that a long request holds up no reverse invoke. One too
  // long for the peer is refused before it is signed.
  auto built = request_bytes(*key, std::move(*input));
  if (!built.ok()) return korva::unexpected(RemoteError::transport("invoke encode failed: " + built.error()));
  return std::move(built).value();
}

void RemoteAdapter::take_sequence(std::int64_t signed_with) {
  std::optional<std::uint64_t> taken;
  {
    auto session = session_.lock();
    if (*session) {
      auto allocated = (*session)->outbound_sequence.lock()->allocate();
      if (allocated.ok()) taken = *allocated;
    }
  }
  if (taken != static_cast<std::uint64_t>(signed_with)) {
    throw std::logic_error("outbound sequence moved while a request held the send lock");
  }
}

namespace {

std::optional<PendingInvoke> take_pending(PendingMap& table, const std::string& request_id) {
  auto map = table.lock();
  auto it = map->entries.find(request_id);
  if (it == map->entries.end()) return std::nullopt;
  std::optional<PendingInvoke> removed(std::move(it->second));
  map->entries.erase(it);
  return removed;
}

void settle(PendingInvoke& entry, RemoteError error) {
  entry.watchdog.cancel();
  (void)entry.completion.send(std::move(error));
}

}  // namespace

bool RemoteAdapter::fail_pending(const std::string& request_id, RemoteError error) {
  std::optional<PendingInvoke> removed = take_pending(*pending_, request_id);
  if (!removed) return false;
  settle(*removed, std::move(error));
  return true;
}

void RemoteAdapter::fail_pending_closing(const std::string& request_id, RemoteError error, std::string_view reason) {
  // Taken out before the close, so that the close does not complete it with
  // its own reason; completed after it.
  std::optional<PendingInvoke> removed = take_pending(*pending_, request_id);
  close_session(reason);
  if (removed) settle(*removed, std::move(error));
}

rt::Async<KorvaResult<json::Value>> RemoteAdapter::invoke_tool(std::string capability_id, json::Value arguments) {
  return invoke_tool_on(shared_from_this(), std::move(capability_id), std::move(arguments));
}

rt::Async<KorvaResult<json::Value>> RemoteAdapter::invoke_tool_on(std::shared_ptr<RemoteAdapter> self,
                                                                  std::string capability_id, json::Value arguments) {
  auto parsed = operations::parse_tool_capability_id(capability_id);
  if (!parsed.ok()) co_return korva::unexpected(std::move(parsed).error());
  json::Object payload;
  payload.insert_or_assign("arguments", std::move(arguments));
  auto r = co_await invoke_op_on(self, capability_id, json::Value(std::move(payload)));
  if (!r.ok()) co_return korva::unexpected(internal_error(r.error()));
  if (auto* error = std::get_if<schemas::ConnectInvokeResponseVariant1>(&r->value)) {
    co_return korva::unexpected(map_error_envelope(error->error));
  }
  const json::Value& body = std::get<schemas::ConnectInvokeResponseVariant0>(r->value).payload;
  if (const json::Object* o = body.if_object()) {
    if (const json::Value* result = o->find("result")) co_return *result;
  }
  co_return korva::unexpected(internal_error(
      "transport", "response payload decode failed: payload does not match the " + capability_id + " success shape"));
}

template <class T>
rt::Async<KorvaResult<T>> RemoteAdapter::invoke_mapped(std::string op, json::Value payload) {
  return invoke_mapped_on<T>(shared_from_this(), std::move(op), std::move(payload));
}

template <class T>
rt::Async<KorvaResult<T>> RemoteAdapter::invoke_mapped_on(std::shared_ptr<RemoteAdapter> self, std::string op,
                                                          json::Value payload) {
  auto r = co_await invoke_op_on(std::move(self), std::move(op), std::move(payload));
  if (!r.ok()) co_return korva::unexpected(internal_error(r.error()));
  if (auto* error = std::get_if<schemas::ConnectInvokeResponseVariant1>(&r->value)) {
    co_return korva::unexpected(map_error_envelope(error->error));
  }
  auto decoded = schemas::from_value<T>(std::get<schemas::ConnectInvokeResponseVariant0>(r->value).payload);
  if (!decoded.ok()) {
    co_return korva::unexpected(
        internal_error("transport", "response payload decode failed: " + decoded.error().display()));
  }
  co_return std::move(decoded).value();
}

rt::Async<KorvaResult<schemas::ExtractResponse>> RemoteAdapter::extract(schemas::ExtractRequest request) {
  return invoke_mapped<schemas::ExtractResponse>("extract", schemas::to_value(request));
}

// The result types of the port operations and of extract.
#define KORVA_INVOKE_MAPPED(T) \
  template rt::Async<KorvaResult<T>> RemoteAdapter::invoke_mapped<T>(std::string, json::Value);
KORVA_INVOKE_MAPPED(schemas::KnowledgeEntry)
KORVA_INVOKE_MAPPED(schemas::Relation)
KORVA_INVOKE_MAPPED(std::vector<schemas::KnowledgeEntry>)
KORVA_INVOKE_MAPPED(std::vector<schemas::TimelineEvent>)
KORVA_INVOKE_MAPPED(std::vector<schemas::Finding>)
KORVA_INVOKE_MAPPED(std::vector<schemas::Rule>)
KORVA_INVOKE_MAPPED(std::vector<schemas::HostCapabilityManifest>)
KORVA_INVOKE_MAPPED(schemas::ProjectResponse)
KORVA_INVOKE_MAPPED(schemas::ComputeResponse)
KORVA_INVOKE_MAPPED(schemas::ExtractResponse)
#undef KORVA_INVOKE_MAPPED

}  // namespace korva::connect::remote
