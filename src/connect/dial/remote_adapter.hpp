// RemoteAdapter: the dialing side's session with one remote peer over one
// Transport. connect_remote_adapter (handshake.hpp) makes it and hands it out
// only once it is Established; from then on it sends signed, sequenced,
// time-bounded requests (tools, "extract" and the port operations), runs one
// receive loop that completes them with the peer's responses, and serves the
// peer's reverse tool invokes through registered ToolHandlers.
//
// Ownership: always held by std::shared_ptr (create). Every task the adapter
// starts (receive loop, reverse-invoke tasks) holds its own reference; a
// request's watchdog (a runtime timer, not a task: it costs no wake-up to
// start or to cancel) holds only the pending map and its completion channel.
// Dropping the last outside reference does not close the session: call
// close_session first.
//
// A session costs tasks, never threads: the receive loop, the watchdogs and
// the requests of every adapter share the runtime's workers. Host code that
// blocks (a host transport, a host tool handler) is run by its bridge on the
// blocking pool.
//
// Locks, each a member named after its text: "state lock", "session lock"
// (with "sequence lock" and "inbound lock" of the session inside it),
// "pending lock", "manifest lock", "tool handlers lock"; plain locks held
// only for a read, a replacement or a take-out, never across a wait. The
// asynchronous send lock is taken before any of them. Order when two are
// held: session lock, then sequence lock or inbound lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "connect/core/capability_token.hpp"
#include "connect/core/correlate.hpp"
#include "connect/core/envelope_auth.hpp"
#include "connect/core/ed25519.hpp"
#include "connect/core/sequence.hpp"
#include "connect/session/adapter_state.hpp"
#include "connect/session/outbound_bytes.hpp"
#include "connect/session/remote_error.hpp"
#include "connect/session/tool_handler.hpp"
#include "connect/transport/transport.hpp"
#include "connect/runtime/async_mutex.hpp"
#include "connect/runtime/named_mutex.hpp"
#include "connect/runtime/oneshot.hpp"
#include "connect/runtime/sleep.hpp"
#include "connect/runtime/task.hpp"
#include "json/value.hpp"
#include "operations/ports/ports.hpp"
#include "schemas/connect/connect_invoke_request.hpp"
#include "schemas/connect/connect_invoke_response.hpp"
#include "schemas/data/host_capability_manifest.hpp"
#include "schemas/ops/extract_request.hpp"
#include "schemas/ops/extract_response.hpp"

namespace korva::connect::remote {

using SigningSecret = std::array<std::uint8_t, core::kEd25519SeedBytes>;

// The dialing side's record of an established session.
struct EstablishedSession {
  EstablishedSession(std::string session_id, std::string remote_peer_id,
                     std::vector<std::string> granted_capabilities, const SigningSecret& signing_secret);
  EstablishedSession(const EstablishedSession&) = delete;
  EstablishedSession& operator=(const EstablishedSession&) = delete;
  ~EstablishedSession();

  std::string session_id;
  std::string remote_peer_id;
  // Granted by the dialer: local capabilities the remote manifest also lists.
  std::vector<std::string> granted_capabilities;
  SigningSecret signing_secret;  // the local seed; wiped on destruction
  // The key pair expanded from signing_secret once, shared with the tasks
  // that sign responses.
  std::shared_ptr<const core::SigningKey> signing_key;
  rt::NamedMutex<core::OutboundSequence> outbound_sequence{"sequence lock"};
  rt::NamedMutex<core::InboundSequence> inbound_sequence{"inbound lock"};
};

// The one result of a request: the peer's response (either branch) or why
// there is none.
using InvokeCompletion = std::variant<schemas::ConnectInvokeResponse, RemoteError>;

// One request sent and not yet completed. Whoever removes it from the
// pending map completes it, and only they.
struct PendingInvoke {
  core::Correlation expected;
  rt::OneshotSender<InvokeCompletion> completion;
  rt::Timer watchdog;  // cancelled by whoever completes the request otherwise
  // The first answer naming this request that did not settle it (a refusal,
  // one that does not verify, or one that does not echo it): its result if
  // no genuine answer comes by the deadline, in place of the time-out.
  std::optional<InvokeCompletion> first_refusal;
};

// The requests in flight by request id. Once the session has closed, the
// table records why and registers nothing more, so that no request slips in
// after close_session has completed the others.
struct PendingTable {
  std::unordered_map<std::string, PendingInvoke> entries;
  std::optional<std::string> closed_reason;
};
using PendingMap = rt::NamedMutex<PendingTable>;

class RemoteAdapter final : public std::enable_shared_from_this<RemoteAdapter>,
                            public operations::ports::BaselinePorts,
                            public operations::ports::ComputablePort,
                            public operations::ports::ForkTimelineQueryPort {
 public:
  template <class T>
  using PortResult = operations::ports::PortResult<T>;
  using InvokeResult = Result<schemas::ConnectInvokeResponse, RemoteError>;

  // A new adapter in Disconnected: nothing pending, no session, no manifest,
  // no tool handlers, no receive loop. `invoke_timeout_ms` bounds each
  // handshake step and each request.
  static std::shared_ptr<RemoteAdapter> create(std::shared_ptr<Transport> transport,
                                               const core::PublicKeyBytes& remote_public_key,
                                               std::uint64_t invoke_timeout_ms,
                                               std::optional<core::CapabilityTokenProof> token_proof);
  RemoteAdapter(const RemoteAdapter&) = delete;
  RemoteAdapter& operator=(const RemoteAdapter&) = delete;
  ~RemoteAdapter() override;

  // ---- state and close (remote_adapter.cpp) ------------------------------
  RemoteAdapterState state() const;
  // None before establishment; kept after closing.
  std::optional<std::string> session_id() const;
  std::optional<std::string> remote_peer_id() const;
  std::optional<schemas::HostCapabilityManifest> remote_manifest() const;
  std::uint64_t invoke_timeout_ms() const noexcept { return invoke_timeout_ms_; }
  // The same as a duration for timers (saturated at their range).
  std::chrono::nanoseconds invoke_timeout() const noexcept { return invoke_timeout_; }

  void begin_handshake();
  // Stores the session and the peer's manifest, sets Established and starts
  // the receive loop unless one runs.
  void establish(std::unique_ptr<EstablishedSession> session, schemas::HostCapabilityManifest remote_manifest);
  // The first call sets Closed, completes every pending request with
  // session_closed "connect session closed: {reason}" and starts closing the
  // transport in the background; later calls do nothing. Never fails.
  void close_session(std::string_view reason);
  // Replaces any handler under the id. An id outside the tool capability
  // grammar is a caller fault (std::invalid_argument with the reject's
  // message); nothing is registered.
  void register_tool_handler(std::string capability_id, ToolHandler handler);

  // ---- request path (request_path.cpp) -----------------------------------
  // Builds, signs, registers and sends one request and waits for its result.
  rt::Async<InvokeResult> invoke_op(std::string op, json::Value payload);
  // The tool's result (the success payload's "result"), or a reject.
  rt::Async<operations::KorvaResult<json::Value>> invoke_tool(std::string capability_id, json::Value arguments);
  // The success payload read as T, or a reject.
  template <class T>
  rt::Async<operations::KorvaResult<T>> invoke_mapped(std::string op, json::Value payload);
  rt::Async<operations::KorvaResult<schemas::ExtractResponse>> extract(schemas::ExtractRequest request);

  // ---- port operations (port_operations.cpp) -----------------------------
  PortResult<schemas::KnowledgeEntry> get_knowledge_entry(std::string entry_id) override;
  PortResult<schemas::KnowledgeEntry> put_knowledge_entry(
      schemas::KnowledgeEntry entry, std::optional<std::uint64_t> expected_base_revision) override;
  PortResult<schemas::Relation> get_relation(std::string relation_id) override;
  PortResult<schemas::Relation> put_relation(schemas::Relation relation,
                                             std::optional<std::uint64_t> expected_base_revision) override;
  PortResult<std::vector<schemas::KnowledgeEntry>> list_knowledge_entries(schemas::Scope scope) override;
  PortResult<std::vector<schemas::TimelineEvent>> list_timeline_events(schemas::Scope scope) override;
  PortResult<std::vector<schemas::Finding>> put_findings(std::vector<schemas::Finding> findings) override;
  PortResult<std::vector<schemas::Rule>> list_rules(std::vector<std::string> rule_refs) override;
  // The manifest cached from the peer's hello; sends nothing.
  PortResult<schemas::HostCapabilityManifest> get_host_capability_manifest() override;
  PortResult<std::vector<schemas::HostCapabilityManifest>> list_peer_host_capability_manifests() override;
  PortResult<schemas::ProjectResponse> project(schemas::ProjectRequest request) override;
  PortResult<schemas::ComputeResponse> compute(schemas::ComputeRequest request) override;
  PortResult<std::vector<schemas::TimelineEvent>> list_fork_timeline_events(schemas::Scope scope) override;

  // ---- test seams ----------------------------------------------------------
  // Sets the next outbound sequence of the established session.
  void set_outbound_sequence_for_testing(std::uint64_t next);
  // The next expected inbound sequence (0 without a session).
  std::uint64_t inbound_sequence_for_testing() const;
  bool receive_loop_running_for_testing() const noexcept { return receive_loop_started_.load(); }
  std::size_t pending_count_for_testing() const;

 private:
  struct Private {};

 public:
  RemoteAdapter(Private, std::shared_ptr<Transport> transport, const core::PublicKeyBytes& remote_public_key,
                std::uint64_t invoke_timeout_ms, std::optional<core::CapabilityTokenProof> token_proof);

 private:
  // request path
  static rt::Async<InvokeResult> invoke_op_on(std::shared_ptr<RemoteAdapter> self, std::string op,
                                              json::Value payload);
  static rt::Async<operations::KorvaResult<json::Value>> invoke_tool_on(std::shared_ptr<RemoteAdapter> self,
                                                                       std::string capability_id,
                                                                       json::Value arguments);
  template <class T>
  static rt::Async<operations::KorvaResult<T>> invoke_mapped_on(std::shared_ptr<RemoteAdapter> self,
                                                                std::string op, json::Value payload);
  // The signed request and its bytes, carrying the next outbound sequence
  // without taking it; called under the send lock.
  Result<SignedRequest, RemoteError> build_request(const std::string& op, std::string request_id, json::Value payload);
  // The send of a request, on a task of its own that holds the send lock
  // until the send ends or the send bound passes.
  static rt::Async<void> finish_send(std::weak_ptr<RemoteAdapter> adapter, std::shared_ptr<Transport> transport,
                                     Bytes bytes, rt::AsyncMutex::Guard send_guard, std::string request_id,
                                     std::string op);
  // Takes the sequence a built request carries, just before it is sent; the
  // send lock is held from building to here, so it is the next one.
  void take_sequence(std::int64_t signed_with);
  // Takes the request's entry out, if still there, and completes it with
  // `error`; false when someone else had completed it.
  bool fail_pending(const std::string& request_id, RemoteError error);
  // The same for a request whose send failed, but the session is closed
  // with `reason` first: its caller, once it has the send's error, reads the
  // session as closed (and does not retry into it).
  void fail_pending_closing(const std::string& request_id, RemoteError error, std::string_view reason);

  // receive loop
  void spawn_receive_loop();
  static rt::Async<void> receive_loop(std::shared_ptr<RemoteAdapter> self);
  // False when the loop must end.
  bool handle_reverse_request(json::Value request);
  bool handle_response(const json::Value& message);
  // Keeps `refusal` as the request's result at its deadline, unless an
  // earlier one is kept or the request is no longer pending.
  void hold_refusal(const std::string& request_id, InvokeCompletion refusal);
  void serve_reverse_invoke(json::Value request);
  static rt::Async<void> dispatch_reverse_invoke(std::shared_ptr<RemoteAdapter> self, json::Value request);
  // `request` lives in the frame of dispatch_reverse_invoke, which awaits this at once.
  static rt::Async<Result<void, RemoteError>> try_dispatch_reverse_invoke(std::shared_ptr<RemoteAdapter> self,
                                                                          const json::Value& request);
  Result<void, RemoteError> send_reverse_error_envelope(const json::Value& request, std::string_view code,
                                                        std::string_view message,
                                                        std::optional<json::Object> details);
  // Signs the response with `key` and hands it to a detached send task; its
  // outcome is ignored. A response too long to send is replaced by an error
  // (outbound_bytes.hpp).
  void send_reverse_response(core::InvokeResponseSignInput response, const core::SigningKey& key);

  // Fields, in the order of the design.
  const std::shared_ptr<Transport> transport_;
  const std::optional<core::CapabilityTokenProof> token_proof_;
  const std::uint64_t invoke_timeout_ms_;
  const std::chrono::nanoseconds invoke_timeout_;
  const core::PublicKeyBytes remote_public_key_;
  // The key checked once; none when it is not a usable point (verification
  // then reports the crypto error from the bytes).
  const std::optional<core::VerifyingKey> remote_verifying_key_;
  const std::shared_ptr<PendingMap> pending_;
  rt::AsyncMutex send_lock_;
  mutable rt::NamedMutex<RemoteAdapterState> state_{"state lock", RemoteAdapterState::Disconnected};
  mutable rt::NamedMutex<std::unique_ptr<EstablishedSession>> session_{"session lock"};
  mutable rt::NamedMutex<std::optional<schemas::HostCapabilityManifest>> remote_manifest_{"manifest lock"};
  mutable rt::NamedMutex<std::map<std::string, ToolHandler, std::less<>>> tool_handlers_{"tool handlers lock"};
  std::atomic<bool> receive_loop_started_{false};
};

}  // namespace korva::connect::remote
