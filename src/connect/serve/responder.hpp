// ConnectResponder: the serving side of one connection. It answers exactly
// one allowlisted dialer over the transport the host accepted, opens one
// signed session, gates and dispatches the dialer's invokes to tool
// handlers, the extract service and the served ports, and calls tools back
// on the dialer (invoke_tool).
//
//   auto responder = connect_responder(transport, seed, manifest, allowlist, keys, ports, std::nullopt);
//   responder->register_tool_handler("tools.demo.echo", handler);
//   ... responder->state() == RemoteAdapterState::Established ...
//   auto r = co_await responder->invoke_tool("tools.peer.ping", json::Object{});
//   responder->close_session("local shutdown");
//
// connect_responder returns at once in Handshaking; the hello exchange runs
// on a task of its own and, when it succeeds, starts the serve loop, another
// task. Each accepted invoke runs on a task of its own, which close_session
// aborts. A session costs tasks and timers, never a thread.
//
// The object is shared: the host's reference, the handshake task, the serve
// loop while it runs and every invoke task each hold one. Releasing the last
// reference closes nothing; the host closes the responder first.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "connect/core/ed25519.hpp"
#include "connect/core/hello_crypto.hpp"
#include "connect/core/nonce.hpp"
#include "connect/core/sequence.hpp"
#include "connect/session/adapter_state.hpp"
#include "connect/session/remote_error.hpp"
#include "connect/serve/serve_ports.hpp"
#include "connect/session/tool_handler.hpp"
#include "connect/transport/transport.hpp"
#include "connect/runtime/async_mutex.hpp"
#include "connect/runtime/named_mutex.hpp"
#include "connect/runtime/oneshot.hpp"
#include "connect/runtime/sleep.hpp"
#include "connect/runtime/task.hpp"
#include "json/value.hpp"
#include "operations/result.hpp"
#include "schemas/connect/connect_invoke_response.hpp"
#include "schemas/data/host_capability_manifest.hpp"

namespace korva::connect::remote {

// Every session id starts with this, followed by the dialer's peer id, "-"
// and the responder's own hello nonce, so that no two sessions share an id
// and the signed requests of one session never verify in another.
inline constexpr std::string_view kResponderSessionPrefix = "connect-responder-session-";

// The serving side's record of its one session.
struct ResponderSession {
  ResponderSession(std::string id, std::vector<std::string> caps, core::VerifyingKey key)
      : session_id(std::move(id)), capabilities(std::move(caps)), remote_public_key(key) {}

  const std::string session_id;
  // As negotiated by the handshake, possibly empty; the invoke gate reads it.
  const std::vector<std::string> capabilities;
  // The dialer's preconfigured key (checked once by the handshake).
  const core::VerifyingKey remote_public_key;
  rt::NamedMutex<core::InboundSequence> inbound{"inbound lock"};
  rt::NamedMutex<core::OutboundSequence> outbound{"outbound lock"};
};

// The result that completes one reverse invoke.
using ReverseInvokeResult = Result<schemas::ConnectInvokeResponse, RemoteError>;

// One outstanding reverse invoke. Only whoever removes it from the pending
// map completes it, at most once, without waiting.
struct PendingReverseInvoke {
  std::string session_id;
  std::string request_id;
  std::int64_t sequence = -1;  // -1 until its outbound sequence is allocated
  rt::OneshotSender<ReverseInvokeResult> completion;
  rt::Timer watchdog;  // cancelled by whoever settles the call otherwise
  // The first answer naming this call that did not settle it (a refusal,
  // one that does not verify, or one that does not echo it): its result if
  // no genuine answer comes by the deadline, in place of the time-out.
  std::optional<ReverseInvokeResult> first_refusal;
};

using PendingReverseMap = rt::NamedMutex<std::unordered_map<std::string, PendingReverseInvoke>>;

using Seed = std::array<std::uint8_t, core::kEd25519SeedBytes>;
using PeerKeys = std::map<std::string, core::PublicKeyBytes>;

class ConnectResponder : public std::enable_shared_from_this<ConnectResponder> {
 public:
  // Nothing is validated here and nothing runs; connect_responder starts it.
  ConnectResponder(std::shared_ptr<Transport> transport, const Seed& seed,
                   schemas::HostCapabilityManifest local_manifest, std::vector<std::string> allowlist,
                   PeerKeys peer_keys, std::shared_ptr<RemoteServePorts> ports,
                   std::optional<std::uint64_t> invoke_timeout_ms);
  ConnectResponder(const ConnectResponder&) = delete;
  ConnectResponder& operator=(const ConnectResponder&) = delete;

  RemoteAdapterState state() const;
  std::optional<std::string> session_id() const;
  // Derived from the session's key at each call.
  std::optional<std::string> remote_peer_id() const;
  std::optional<schemas::HostCapabilityManifest> remote_manifest() const;

  // Any state, also before the handshake and after close. An id that fails
  // the tool grammar is refused with that reject; a second handler under one
  // id replaces the first.
  operations::KorvaResult<void> register_tool_handler(std::string_view capability_id, ToolHandler handler);

  // Closes once: every pending reverse invoke fails with "connect session
  // closed: {reason}", every running invoke task is aborted and the
  // transport is closed in the background. Later calls change nothing.
  void close_session(std::string_view reason);

  // Calls a tool of the dialer over the session, bounded by the invoke
  // budget. The tool's "result" value, or a reject.
  rt::Async<operations::KorvaResult<json::Value>> invoke_tool(std::string capability_id, json::Value arguments);

  // True when the op's required capability is among `capabilities`: the
  // core-op table first, then the serving side's port-op table; an op known
  // to neither is never allowed.
  static bool gate_allows(std::string_view op, std::span<const std::string> capabilities);

  std::chrono::milliseconds invoke_budget() const noexcept { return invoke_budget_; }
  // True while the serve loop task exists.
  bool serve_loop_running() const noexcept { return serve_loop_running_.load(std::memory_order_acquire); }

  // ---- test seams ----------------------------------------------------------
  // Sets the next outbound sequence of the established session.
  void set_outbound_sequence_for_testing(std::uint64_t next);
  // Leaves the state lock poisoned, as a fault of its holder would: every
  // later close_session is then a fault (rt::LockPoisoned).
  void poison_state_lock_for_testing();

 private:
  friend class ResponderOps;

  const std::shared_ptr<Transport> transport_;
  const schemas::HostCapabilityManifest local_manifest_;
  const std::vector<std::string> allowlist_;
  const PeerKeys peer_keys_;
  const std::shared_ptr<RemoteServePorts> ports_;
  mutable rt::NamedMutex<core::NonceStore> accepted_hellos_{"nonce lock"};
  mutable rt::NamedMutex<RemoteAdapterState> state_{"state lock", RemoteAdapterState::Disconnected};
  // Set once by the handshake, never cleared.
  mutable rt::NamedMutex<std::shared_ptr<ResponderSession>> session_{"session lock"};
  mutable rt::NamedMutex<std::optional<schemas::HostCapabilityManifest>> remote_manifest_{"manifest lock"};
  mutable rt::NamedMutex<std::map<std::string, ToolHandler, std::less<>>> tool_handlers_{"tool handlers lock"};
  // Shared with every watchdog.
  const std::shared_ptr<PendingReverseMap> pending_;
  mutable rt::NamedMutex<std::vector<rt::Task<void>>> invoke_tasks_{"serve task lock"};
  // Serialises allocating, signing and sending reverse requests, so that
  // outbound sequences reach the wire in order.
  rt::AsyncMutex send_lock_;
  // The local key pair made from the seed once (the seed itself is not
  // kept): it signs the reply hello, the snapshot, responses and requests.
  const core::HelloSigner signer_;
  const std::chrono::milliseconds invoke_budget_;
  std::atomic<bool> serve_loop_running_{false};
};

// Creates the responder in Handshaking and starts its handshake task.
// Never fails and never waits; a failed handshake shows only as Closed.
std::shared_ptr<ConnectResponder> connect_responder(std::shared_ptr<Transport> transport, const Seed& seed,
                                                    schemas::HostCapabilityManifest local_manifest,
                                                    std::vector<std::string> allowlist, PeerKeys peer_keys,
                                                    std::shared_ptr<RemoteServePorts> ports,
                                                    std::optional<std::uint64_t> invoke_timeout_ms);

}  // namespace korva::connect::remote
