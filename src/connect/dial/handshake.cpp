/*
 * Runs the dialer's side of the handshake. connect_remote_adapter derives the remote peer id,
 * refuses it unless it is allowlisted, creates the adapter and awaits exchange. exchange signs and
 * sends our hello, receives and verifies the server hello, and records it against replay. It then
 * receives and authenticates the session snapshot and establishes the adapter with the
 * capabilities both manifests share. Each transport step goes through bounded with the adapter's
 * invoke time-out, and a process-wide record of accepted server hellos is shared by every
 * handshake.
 */
#include "connect/dial/handshake.hpp"

#include <span>

#include "connect/core/dispatch.hpp"
#include "connect/core/envelope_auth.hpp"
#include "connect/core/hello_crypto.hpp"
#include "connect/core/nonce.hpp"
#include "connect/core/peer_id.hpp"
#include "connect/core/random.hpp"
#include "connect/transport/limits.hpp"
#include "connect/session/wire_helpers.hpp"
#include "connect/runtime/named_mutex.hpp"
#include "json/reader.hpp"
#include "schemas/connect/connect_hello.hpp"
#include "schemas/connect/connect_session.hpp"
#include "schemas/engine/codec.hpp"

namespace korva::connect::remote {

namespace {

using Outcome = Result<std::shared_ptr<RemoteAdapter>, RemoteAdapterError>;

RemoteAdapterError handshake_error(std::string message) {
  return RemoteAdapterError{RemoteAdapterError::Handshake, std::move(message)};
}

// Each transport call gets a coroutine of its own that holds the shared transport pointer, so
// bounded has an Async to race against the deadline.
rt::Async<Result<void, TransportError>> send_on(std::shared_ptr<Transport> transport, Bytes bytes) {
  co_return co_await transport->send(std::move(bytes));
}

rt::Async<Result<Bytes, TransportError>> recv_on(std::shared_ptr<Transport> transport) {
  co_return co_await transport->recv();
}

// One inbound handshake message: the step's time-out, its transport error
// ("{what} recv failed: {}"), or a message over the limit, refused unread.
rt::Async<Result<Bytes, RemoteAdapterError>> receive_step(std::shared_ptr<Transport> transport,
                                                          std::shared_ptr<RemoteAdapter> adapter, std::string what) {
  // The result is nested: the outer layer carries the time-out and the inner one the transport's
  // own result, so they are unwrapped in that order below.
  auto received = co_await bounded(recv_on(std::move(transport)), adapter->invoke_timeout(),
                                   adapter->invoke_timeout_ms(), what);
  if (!received.ok()) co_return korva::unexpected(std::move(received).error());
  if (!received->ok()) co_return korva::unexpected(handshake_error(what + " recv failed: " + received->error().display()));
  // The size is checked before anything is parsed; an over-limit message fails the step unread.
  if ((*received)->size() > kMaxInboundMessageBytes) {
    co_return korva::unexpected(handshake_error(what + " recv failed: " + inbound_message_too_large((*received)->size())));
  }
  co_return std::move(*received).value();
}

// Steps from the nonce on, once the adapter exists; the caller closes the
// adapter when this fails.
rt::Async<Result<void, RemoteAdapterError>> exchange(std::shared_ptr<RemoteAdapter> adapter,
                                                     std::shared_ptr<Transport> transport, SigningSecret local_seed,
                                                     schemas::HostCapabilityManifest local_manifest,
                                                     core::PublicKeyBytes remote_public_key,
                                                     std::string remote_peer_id) {
  using Failed = RemoteAdapterError;
  // The local peer id comes from the signer, so it belongs to the key that signs our hello, and it
  // is the local id used in the snapshot check.
  auto signer = core::HelloSigner::from_seed(local_seed);
  if (!signer.ok()) co_return korva::unexpected(handshake_error("local hello sign failed: " + signer.error().display()));
  const std::string local_peer_id = signer->peer_id();

  auto nonce = core::generate_nonce();
  // A failing random source is reported as Config rather than Handshake; this nonce is also the
  // one the server hello is verified against below.
  if (!nonce.ok()) co_return korva::unexpected(Failed{Failed::Config, nonce.error().display()});

  auto hello = core::sign_hello_ed25519(*signer, *nonce, connect_manifest(local_manifest), std::nullopt);
  if (!hello.ok()) co_return korva::unexpected(handshake_error("local hello sign failed: " + hello.error().display()));
  Bytes hello_bytes;
  // Reserving 128 bytes only sets an initial capacity; it limits nothing.
  hello_bytes.reserve(128);
  schemas::write_compact(*hello, hello_bytes);

  auto sent = co_await bounded(send_on(transport, std::move(hello_bytes)), adapter->invoke_timeout(),
                               adapter->invoke_timeout_ms(), "hello send");
  if (!sent.ok()) co_return korva::unexpected(std::move(sent).error());
  if (!sent->ok()) co_return korva::unexpected(handshake_error("hello send failed: " + sent->error().display()));

  auto server_hello_bytes = co_await receive_step(transport, adapter, "server hello");
  if (!server_hello_bytes.ok()) co_return korva::unexpected(std::move(server_hello_bytes).error());
  auto server_hello = schemas::from_bytes<schemas::ConnectHello>(*server_hello_bytes);
  if (!server_hello.ok()) co_return korva::unexpected(handshake_error("expected ConnectHello from server"));

  // The hello is checked against the configured public key and the peer id derived from it, with
  // our own nonce passed as the expected one.
  auto verified = core::verify_hello_ed25519(std::span<const std::uint8_t>(remote_public_key), remote_peer_id,
                                             *server_hello, std::string_view(*nonce));
  if (!verified.ok()) {
    const core::CoreError& e = verified.error();
    // Only a protocol version mismatch keeps a kind of its own; every other verification failure
    // becomes a Handshake error.
    if (e.kind == core::CoreError::ProtocolVersionMismatch) {
      co_return korva::unexpected(
          Failed{Failed::ProtocolVersionMismatch, "remote hello protocol version mismatch: " + e.message});
    }
    co_return korva::unexpected(handshake_error("remote hello verification failed: " + e.display()));
  }
  const std::string server_nonce(server_hello->nonce.as_str());
  // Recording happens only after verification succeeds, so an unverified hello never takes a (peer
  // id, nonce) slot. A second hello from that peer with the same nonce is refused for the life of
  // the process.
  if (!record_server_hello(remote_peer_id, server_nonce)) {
    co_return korva::unexpected(handshake_error("server hello replay rejected: (peer_id " + remote_peer_id + ", nonce " +
                                                server_nonce + ") was already accepted"));
  }
  // The hello's manifest and the stored one are one record type: the hello's
  // reader has already applied every check of the stored record.
  schemas::HostCapabilityManifest remote_manifest = std::move(server_hello->host);

  auto snapshot_bytes = co_await receive_step(transport, adapter, "session snapshot");
  if (!snapshot_bytes.ok()) co_return korva::unexpected(std::move(snapshot_bytes).error());
  static constexpr const char* kNoSnapshot = "expected ConnectSession snapshot after server hello";
  // The snapshot is parsed to a generic value first because its authentication is checked on that
  // value before it is read as a ConnectSession. A parse failure and a read failure both give
  // kNoSnapshot.
  auto snapshot_value = json::parse_bytes(*snapshot_bytes);
  if (!snapshot_value.ok()) co_return korva::unexpected(handshake_error(kNoSnapshot));
  auto authenticated = core::verify_session_auth(std::span<const std::uint8_t>(remote_public_key), *snapshot_value,
                                                 local_peer_id, remote_peer_id);
  if (!authenticated.ok()) {
    co_return korva::unexpected(handshake_error("session snapshot verification failed: " + authenticated.error().display()));
  }
  auto snapshot = schemas::from_value<schemas::ConnectSession>(*snapshot_value);
  if (!snapshot.ok()) co_return korva::unexpected(handshake_error(kNoSnapshot));
  // A verified snapshot can still fail here: one that says initial_sequence 5 is refused.
  if (snapshot->initial_sequence != 0) {
    co_return korva::unexpected(handshake_error("session snapshot initial_sequence must be 0"));
  }

  // The session is granted what shared_capabilities computes from the two manifests' capability
  // lists, and it is given local_seed.
  auto session = std::make_unique<EstablishedSession>(
      snapshot->session_id.str(), remote_peer_id,
      shared_capabilities(local_manifest.capabilities, remote_manifest.capabilities), local_seed);
  // establish is the final step, so every failure path above returns before the adapter is
  // established.
  adapter->establish(std::move(session), std::move(remote_manifest));
  co_return Result<void, RemoteAdapterError>();
}

}  // namespace

std::string_view RemoteAdapterError::kind_text() const noexcept {
  switch (kind) {
    case Config:
      return "config";
    case Handshake:
      return "handshake";
    case ProtocolVersionMismatch:
      return "protocol_version_mismatch";
    case Timeout:
      return "timeout";
  }
  // Reached only for a value outside the enum, which falls back to the default kind's text.
  return "handshake";
}

rt::Async<Outcome> connect_remote_adapter(std::shared_ptr<Transport> transport, SigningSecret local_seed,
                                          schemas::HostCapabilityManifest local_manifest,
                                          core::PublicKeyBytes remote_public_key, std::vector<std::string> allowlist,
                                          std::optional<std::uint64_t> invoke_timeout_ms,
                                          std::optional<core::CapabilityTokenProof> token_proof) {
  // An absent time-out becomes kDefaultInvokeTimeoutMs, and that one value bounds each handshake
  // step separately.
  const std::uint64_t timeout_ms = invoke_timeout_ms.value_or(kDefaultInvokeTimeoutMs);
  std::string remote_peer_id = core::derive_peer_id_from_ed25519_pubkey(remote_public_key);
  // The allowlist is checked before the adapter is created, so a refused peer gets nothing sent
  // and the transport is not closed.
  if (!core::is_allowlisted(remote_peer_id, allowlist)) {
    co_return korva::unexpected(RemoteAdapterError{
        RemoteAdapterError::Config, "remote peer " + remote_peer_id + " is not on the allowlist (fail-closed)"});
  }
  std::shared_ptr<RemoteAdapter> adapter =
      RemoteAdapter::create(transport, remote_public_key, timeout_ms, std::move(token_proof));
  adapter->begin_handshake();
  auto done = co_await exchange(adapter, std::move(transport), local_seed, std::move(local_manifest),
                                remote_public_key, std::move(remote_peer_id));
  // Any exchange failure closes the adapter with "local shutdown" before the error is returned.
  if (!done.ok()) {
    adapter->close_session("local shutdown");
    co_return korva::unexpected(std::move(done).error());
  }
  co_return adapter;
}

bool record_server_hello(std::string_view peer_id, std::string_view nonce) {
  // Built on first use, never destroyed: a hello accepted once stays
  // recorded for the life of the process.
  static auto* const accepted = new rt::NamedMutex<core::NonceStore>("accepted-server-hellos lock");
  // check_and_record runs while the named mutex is held, so two concurrent handshakes cannot both
  // accept the same (peer id, nonce) pair.
  return accepted->lock()->check_and_record(peer_id, nonce);
}

}  // namespace korva::connect::remote
