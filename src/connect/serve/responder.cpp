/*
 * Implements the responder's public methods and two shared helpers. connect_responder builds the
 * object and hands it to begin_handshake, which marks it Handshaking and spawns the handshake
 * task. The accessors read the session pointer under its lock, so they return nothing until a
 * handshake has stored a session. close_session is the one teardown path: it marks the responder
 * Closed, fails pending reverse invokes, aborts invoke tasks and closes the transport, and only
 * its first call does any of this.
 */
#include "connect/serve/responder.hpp"

#include <stdexcept>
#include <utility>

#include "connect/core/peer_id.hpp"
#include "connect/transport/limits.hpp"
#include "connect/serve/responder_ops.hpp"
#include "connect/runtime/task.hpp"
#include "operations/tools/capability_id.hpp"

namespace korva::connect::remote {

namespace {

core::HelloSigner signer_from(const Seed& seed) {
  // A 32-byte seed always makes a key pair.
  return std::move(core::HelloSigner::from_seed(seed)).value();
}

// The transport is taken by value, so the detached task keeps it alive even if the responder is
// released first; the close result is discarded.
rt::Async<void> close_transport(std::shared_ptr<Transport> transport) {
  (void)co_await transport->close();
}

}  // namespace

// With no timeout given, the budget comes from kDefaultInvokeTimeoutMs. The state starts as
// Disconnected, its member default, until begin_handshake runs.
ConnectResponder::ConnectResponder(std::shared_ptr<Transport> transport, const Seed& seed,
                                   schemas::HostCapabilityManifest local_manifest,
                                   std::vector<std::string> allowlist, PeerKeys peer_keys,
                                   std::shared_ptr<RemoteServePorts> ports,
                                   std::optional<std::uint64_t> invoke_timeout_ms)
    : transport_(std::move(transport)),
      local_manifest_(std::move(local_manifest)),
      allowlist_(std::move(allowlist)),
      peer_keys_(std::move(peer_keys)),
      ports_(std::move(ports)),
      pending_(std::make_shared<PendingReverseMap>("pending lock")),
      signer_(signer_from(seed)),
      invoke_budget_(invoke_timeout_duration(invoke_timeout_ms.value_or(kDefaultInvokeTimeoutMs))) {}

RemoteAdapterState ConnectResponder::state() const { return *state_.lock(); }

std::optional<std::string> ConnectResponder::session_id() const {
  // The shared pointer is copied under the session lock, so the returned session stays usable
  // after the lock is released.
  auto s = ResponderOps::session(*this);
  if (!s) return std::nullopt;
  return s->session_id;
}

void ConnectResponder::set_outbound_sequence_for_testing(std::uint64_t next) {
  auto s = ResponderOps::session(*this);
  // This throws if no handshake has stored a session yet.
  if (!s) throw std::logic_error("no session");
  *s->outbound.lock() = core::OutboundSequence(next);
}

void ConnectResponder::poison_state_lock_for_testing() {
  try {
    // The guard is destroyed while the throw unwinds, as a holder's fault would destroy it; only
    // that runtime_error is caught, so the method returns normally.
    auto state = state_.lock();
    throw std::runtime_error("a fault while the state lock is held");
  } catch (const std::runtime_error&) {  // NOLINT: the poisoned lock is what is wanted
  }
}

std::optional<std::string> ConnectResponder::remote_peer_id() const {
  auto s = ResponderOps::session(*this);
  if (!s) return std::nullopt;
  // This uses the same derivation as the handshake's dialer id, applied to the key bytes the
  // session stored.
  return core::derive_peer_id_from_ed25519_pubkey(s->remote_public_key.bytes());
}

std::optional<schemas::HostCapabilityManifest> ConnectResponder::remote_manifest() const {
  return *remote_manifest_.lock();
}

operations::KorvaResult<void> ConnectResponder::register_tool_handler(std::string_view capability_id,
                                                                      ToolHandler handler) {
  auto parsed = operations::parse_tool_capability_id(capability_id);
  if (!parsed.ok()) return unexpected(std::move(parsed).error());
  std::optional<ToolHandler> replaced;  // released after the lock
  {
    auto handlers = tool_handlers_.lock();
    // The map's std::less<> allows lookup by string_view, so a std::string is built only when a
    // new handler is inserted.
    auto it = handlers->find(capability_id);
    if (it == handlers->end()) {
      handlers->emplace(std::string(capability_id), std::move(handler));
    } else {
      replaced.emplace(std::exchange(it->second, std::move(handler)));
    }
  }
  return {};
}

void ConnectResponder::close_session(std::string_view reason) {
  {
    auto state = state_.lock();
    // Testing and setting Closed under one lock lets only the first caller go on to tear down.
    if (*state == RemoteAdapterState::Closed) return;
    *state = RemoteAdapterState::Closed;
  }
  std::unordered_map<std::string, PendingReverseInvoke> taken;
  {
    auto pending = pending_->lock();
    // The pending entries are swapped out under the lock and completed outside it. Once taken, no
    // watchdog or answer can find them, so each is completed exactly once here.
    taken.swap(*pending);
  }
  const std::string message = "connect session closed: " + std::string(reason);
  for (auto& [id, entry] : taken) {
    entry.watchdog.cancel();
    (void)entry.completion.send(unexpected(remote_error(RemoteErrorKind::SessionClosed, message)));
  }
  taken.clear();
  std::vector<rt::Task<void>> tasks;
  {
    auto list = invoke_tasks_.lock();
    // The task list is swapped out so that aborting does not happen while the serve task lock is
    // held.
    tasks.swap(*list);
  }
  for (auto& t : tasks) t.abort();
  tasks.clear();
  // Closing the transport also ends a handshake that still waits for the
  // dialer's hello, and the serve loop's pending receive. The runtime runs
  // tasks started from any thread, so the transport is closed whoever closes
  // the responder.
  rt::spawn_detached(close_transport(transport_));
}

rt::Async<operations::KorvaResult<json::Value>> ConnectResponder::invoke_tool(std::string capability_id,
                                                                             json::Value arguments) {
  return ResponderOps::invoke_tool(shared_from_this(), std::move(capability_id), std::move(arguments));
}

std::shared_ptr<ResponderSession> ResponderOps::session(const ConnectResponder& self) {
  return *self.session_.lock();
}

void ResponderOps::begin_handshake(const ResponderRef& self) {
  *self->state_.lock() = RemoteAdapterState::Handshaking;
  rt::spawn_detached(run_handshake(self));
}

bool ResponderOps::is_closed(const ConnectResponder& self) { return self.state() == RemoteAdapterState::Closed; }

std::shared_ptr<ConnectResponder> connect_responder(std::shared_ptr<Transport> transport, const Seed& seed,
                                                    schemas::HostCapabilityManifest local_manifest,
                                                    std::vector<std::string> allowlist, PeerKeys peer_keys,
                                                    std::shared_ptr<RemoteServePorts> ports,
                                                    std::optional<std::uint64_t> invoke_timeout_ms) {
  auto responder = std::make_shared<ConnectResponder>(std::move(transport), seed, std::move(local_manifest),
                                                      std::move(allowlist), std::move(peer_keys), std::move(ports),
                                                      invoke_timeout_ms);
  // The handshake task needs a shared reference to the responder, so it starts here after
  // make_shared rather than in the constructor.
  ResponderOps::begin_handshake(responder);
  return responder;
}

}  // namespace korva::connect::remote
