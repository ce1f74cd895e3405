// The dialing handshake: connect_remote_adapter checks the peer against the
// allowlist, sends a signed hello, verifies the server's hello and signed
// session snapshot, grants the capabilities both manifests list, and hands
// out an Established adapter with its receive loop running. It is the only
// way to obtain an established adapter.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "connect/core/capability_token.hpp"
#include "connect/core/ed25519.hpp"
#include "connect/transport/limits.hpp"
#include "connect/dial/remote_adapter.hpp"
#include "connect/transport/transport.hpp"
#include "connect/runtime/timeout.hpp"
#include "schemas/data/host_capability_manifest.hpp"

namespace korva::connect::remote {

struct RemoteAdapterError {
  enum Kind : std::uint8_t {
    Config,                   // "config"
    Handshake,                // "handshake"
    ProtocolVersionMismatch,  // "protocol_version_mismatch"
    Timeout,                  // "timeout"
  };
  Kind kind = Handshake;
  std::string message;

  std::string_view kind_text() const noexcept;
  const std::string& display() const noexcept { return message; }
  bool operator==(const RemoteAdapterError&) const = default;
};

// Failures: Config "remote peer {} is not on the allowlist (fail-closed)"
// (nothing sent, the transport let go unclosed) or a failing random source;
// Timeout "connect: {step} timed out after {ms}ms" for "hello send",
// "server hello" and "session snapshot", each bounded by the full invoke
// time-out; ProtocolVersionMismatch; Handshake for everything else. An
// inbound message over kMaxInboundMessageBytes is refused unread as a
// handshake failure. After the adapter exists, every failure closes it
// ("local shutdown"), which starts closing the transport.
rt::Async<Result<std::shared_ptr<RemoteAdapter>, RemoteAdapterError>> connect_remote_adapter(
    std::shared_ptr<Transport> transport, SigningSecret local_seed, schemas::HostCapabilityManifest local_manifest,
    core::PublicKeyBytes remote_public_key, std::vector<std::string> allowlist,
    std::optional<std::uint64_t> invoke_timeout_ms, std::optional<core::CapabilityTokenProof> token_proof);

// A transport step bounded by `limit`: its own result if it completes first
// (also when the deadline has passed meanwhile), else Timeout "connect:
// {step_name} timed out after {limit_ms}ms".
template <class T>
rt::Async<Result<T, RemoteAdapterError>> bounded(rt::Async<T> step, std::chrono::nanoseconds limit,
                                                 std::uint64_t limit_ms, std::string step_name) {
  auto r = co_await rt::with_timeout(limit, std::move(step));
  if (!r.ok()) {
    co_return korva::unexpected(RemoteAdapterError{
        RemoteAdapterError::Timeout, "connect: " + step_name + " timed out after " + std::to_string(limit_ms) + "ms"});
  }
  co_return std::move(r).value();
}

// The process-wide record of accepted server hellos ("accepted-server-hellos
// lock"): true when (peer id, nonce) was new and is recorded now.
bool record_server_hello(std::string_view peer_id, std::string_view nonce);

}  // namespace korva::connect::remote
