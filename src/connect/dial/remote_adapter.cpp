// The adapter object: construction, getters, establishment, closing and the
// tool-handler registry.
#include "connect/dial/remote_adapter.hpp"

#include <sodium.h>

#include <limits>
#include <stdexcept>
#include <utility>

#include "connect/transport/limits.hpp"
#include "connect/runtime/runtime.hpp"
#include "operations/tools/capability_id.hpp"

namespace korva::connect::remote {

namespace {

// Shared as const so the tasks that sign responses can keep the key while the session lock is
// released; a failed expansion throws std::logic_error instead of returning an error, since the
// seed's size is fixed by SigningSecret.
std::shared_ptr<const core::SigningKey> expand(const SigningSecret& secret) {
  auto key = core::SigningKey::from_seed(secret);
  // A 32-byte seed always makes a key.
  if (!key.ok()) throw std::logic_error("signing key from a 32-byte seed: " + key.error().display());
  return std::make_shared<const core::SigningKey>(std::move(key).value());
}

// Bytes that are not a usable key give nullopt instead of failing the constructor, so the adapter
// can still be built.
std::optional<core::VerifyingKey> checked_key(const core::PublicKeyBytes& bytes) {
  auto key = core::VerifyingKey::from_bytes(bytes);
  if (!key.ok()) return std::nullopt;
  return std::move(key).value();
}

// Takes the transport by shared_ptr so the detached coroutine keeps it alive; the close result is
// dropped, because close_session never fails.
rt::Async<void> close_transport(std::shared_ptr<Transport> transport) {
  (void)co_await transport->close();
}

}  // namespace

EstablishedSession::EstablishedSession(std::string id, std::string peer_id, std::vector<std::string> granted,
                                       const SigningSecret& secret)
    : session_id(std::move(id)),
      remote_peer_id(std::move(peer_id)),
      granted_capabilities(std::move(granted)),
      signing_secret(secret),
      signing_key(expand(secret)) {}

// sodium_memzero is used because a plain fill of memory about to be freed may be optimised away.
EstablishedSession::~EstablishedSession() { sodium_memzero(signing_secret.data(), signing_secret.size()); }

// The Private tag can be named only inside the class, so outside code must go through create and
// the adapter is always owned by a shared_ptr, which shared_from_this needs.
RemoteAdapter::RemoteAdapter(Private, std::shared_ptr<Transport> transport,
                             const core::PublicKeyBytes& remote_public_key, std::uint64_t invoke_timeout_ms,
                             std::optional<core::CapabilityTokenProof> token_proof)
    : transport_(std::move(transport)),
      token_proof_(std::move(token_proof)),
      invoke_timeout_ms_(invoke_timeout_ms),
      invoke_timeout_(invoke_timeout_duration(invoke_timeout_ms)),
      remote_public_key_(remote_public_key),
      remote_verifying_key_(checked_key(remote_public_key)),
      pending_(std::make_shared<PendingMap>("pending lock")) {}

RemoteAdapter::~RemoteAdapter() = default;

std::shared_ptr<RemoteAdapter> RemoteAdapter::create(std::shared_ptr<Transport> transport,
                                                     const core::PublicKeyBytes& remote_public_key,
                                                     std::uint64_t invoke_timeout_ms,
                                                     std::optional<core::CapabilityTokenProof> token_proof) {
  return std::make_shared<RemoteAdapter>(Private{}, std::move(transport), remote_public_key, invoke_timeout_ms,
                                         std::move(token_proof));
}

// A copy taken under the state lock; it may change as soon as the lock is released.
RemoteAdapterState RemoteAdapter::state() const { return *state_.lock(); }

std::optional<std::string> RemoteAdapter::session_id() const {
  auto session = session_.lock();
  // Null until establish; nothing resets it, which is why the id stays readable after close.
  if (!*session) return std::nullopt;
  return (*session)->session_id;
}

std::optional<std::string> RemoteAdapter::remote_peer_id() const {
  auto session = session_.lock();
  if (!*session) return std::nullopt;
  return (*session)->remote_peer_id;
}

std::optional<schemas::HostCapabilityManifest> RemoteAdapter::remote_manifest() const {
  return *remote_manifest_.lock();
}

void RemoteAdapter::begin_handshake() { *state_.lock() = RemoteAdapterState::Handshaking; }

void RemoteAdapter::establish(std::unique_ptr<EstablishedSession> session,
                              schemas::HostCapabilityManifest remote_manifest) {
  std::unique_ptr<EstablishedSession> dropped;  // an earlier session goes after the lock is released
  {
    auto guard = session_.lock();
    // The old session is moved into dropped and destroyed at the end of the function, so its seed
    // wipe runs without the session lock held.
    dropped = std::exchange(*guard, std::move(session));
  }
  *remote_manifest_.lock() = std::move(remote_manifest);
  *state_.lock() = RemoteAdapterState::Established;
  // The exchange lets exactly one call spawn the loop, so a repeated or concurrent establish
  // reuses the loop that is already running.
  if (!receive_loop_started_.exchange(true)) spawn_receive_loop();
}

void RemoteAdapter::close_session(std::string_view reason) {
  {
    auto state = state_.lock();
    // The check and the set happen under one lock, so of several concurrent closers only one goes
    // on to fail the pending requests.
    if (*state == RemoteAdapterState::Closed) return;
    *state = RemoteAdapterState::Closed;
  }
  std::unordered_map<std::string, PendingInvoke> taken;
  {
    auto pending = pending_->lock();
    // The reason is set under the same lock as the take-out, so invoke_op_on, which checks
    // closed_reason before inserting, cannot register an entry after the swap.
    pending->closed_reason = std::string(reason);
    taken.swap(pending->entries);
  }
  // For reason "outbound sequence exhausted", each caller gets "connect session closed: outbound
  // sequence exhausted".
  const std::string message = "connect session closed: " + std::string(reason);
  for (auto& [id, entry] : taken) {
    // The entries are already out of the map, so a watchdog that fires now finds nothing and
    // cannot complete the request a second time.
    entry.watchdog.cancel();
    (void)entry.completion.send(RemoteError::session_closed(message));
  }
  // Closing the transport ends a receive that waits on it, and with it the
  // receive loop. It runs on the runtime whichever thread closes.
  rt::spawn_detached(close_transport(transport_));
}

void RemoteAdapter::register_tool_handler(std::string capability_id, ToolHandler handler) {
  auto parsed = operations::parse_tool_capability_id(capability_id);
  if (!parsed.ok()) throw std::invalid_argument(parsed.error().message);
  // replaced is declared before the guard, so it is destroyed after the guard, and the old
  // handler's destructor runs with the lock released.
  std::optional<ToolHandler> replaced;  // dropped after the lock is released
  auto handlers = tool_handlers_.lock();
  auto it = handlers->find(capability_id);
  if (it == handlers->end()) {
    handlers->emplace(std::move(capability_id), std::move(handler));
  } else {
    replaced.emplace(std::move(it->second));
    it->second = std::move(handler);
  }
}

void RemoteAdapter::set_outbound_sequence_for_testing(std::uint64_t next) {
  auto session = session_.lock();
  // The session lock is taken before the sequence lock, which is the order the header requires.
  if (!*session) throw std::logic_error("no session");
  *(*session)->outbound_sequence.lock() = core::OutboundSequence(next);
}

std::uint64_t RemoteAdapter::inbound_sequence_for_testing() const {
  auto session = session_.lock();
  if (!*session) return 0;
  return (*session)->inbound_sequence.lock()->expected();
}

// Zero after close_session, which swaps every entry out.
std::size_t RemoteAdapter::pending_count_for_testing() const { return pending_->lock()->entries.size(); }

}  // namespace korva::connect::remote
