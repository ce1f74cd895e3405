// The exported protocol primitives: each passes its arguments to the connect
// core and maps the outcome onto the boundary types.
#include "connect/ffi/primitives.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>

#include "connect/core/dispatch.hpp"
#include "connect/core/hello_crypto.hpp"
#include "connect/core/peer_id.hpp"
#include "connect/ffi/exports.hpp"
#include "schemas/connect/connect_hello.hpp"

namespace korva::ffi::exports {

namespace {

using Key = std::span<const std::uint8_t, 32>;

// A byte string of exactly 32 bytes, else Crypto "expected a 32-byte {label}, got {n}".
Result<Key, CoreError> ed25519_key(const std::string& bytes, std::string_view label) {
  // The length must be exactly 32, so a 64-byte string fails with "got 64" and an empty one with
  // "got 0".
  if (bytes.size() != 32) {
    return unexpected(CoreError::crypto("expected a 32-byte " + std::string(label) + ", got " +
                                        std::to_string(bytes.size())));
  }
  // The span views the bytes of `bytes` in place and copies nothing, so it is usable only while
  // that string lives; each caller passes its own parameter, which outlives the core call.
  return Key(reinterpret_cast<const std::uint8_t*>(bytes.data()), 32);
}

}  // namespace

// The key is checked first, then the manifest parsed, then the hello signed and written compactly:
// a bad key is reported as Crypto even when the JSON is bad too.
Result<std::string, CoreError> sign_hello_ed25519(std::string secret, std::string nonce, std::string host_json) {
  auto key = ed25519_key(secret, "Ed25519 secret key");
  if (!key.ok()) return unexpected(std::move(key).error());
  auto host = schemas::from_text<schemas::HostCapabilityManifest>(host_json);
  if (!host.ok()) return unexpected(CoreError::handshake_failed("invalid host manifest JSON: " + host.error().display()));
  auto hello = connect::core::sign_hello_ed25519(*key, nonce, *host, std::nullopt);
  if (!hello.ok()) return unexpected(std::move(hello).error());
  // A std::exception thrown while serialising is returned as a Canonicalization error instead of
  // escaping.
  try {
    return schemas::to_compact(*hello);
  } catch (const std::exception& e) {
    return unexpected(CoreError::canonicalization(std::string("serialize hello: ") + e.what()));
  }
}

// Checks the key length, then parses the hello; the core verification's result, success or its
// error, is returned unchanged.
Result<void, CoreError> verify_hello_ed25519(std::string public_key, std::string expected_peer_id,
                                             std::string hello_json) {
  auto key = ed25519_key(public_key, "Ed25519 public key");
  if (!key.ok()) return unexpected(std::move(key).error());
  auto hello = schemas::from_text<schemas::ConnectHello>(hello_json);
  if (!hello.ok()) return unexpected(CoreError::handshake_failed("invalid hello JSON: " + hello.error().display()));
  return connect::core::verify_hello_ed25519(*key, expected_peer_id, *hello, std::nullopt);
}

// The peer id is derived only after the length check, so any key other than 32 bytes fails as
// Crypto before the core is reached.
Result<std::string, CoreError> derive_peer_id_from_ed25519_pubkey(std::string pubkey) {
  auto key = ed25519_key(pubkey, "Ed25519 public key");
  if (!key.ok()) return unexpected(std::move(key).error());
  return connect::core::derive_peer_id_from_ed25519_pubkey(*key);
}

std::optional<std::string> required_capability(std::string op) { return connect::core::required_capability(op); }

bool dispatch_allowed(std::string op, std::vector<std::string> negotiated_capabilities) {
  return connect::core::dispatch_allowed(op, negotiated_capabilities);
}

// The byte-for-byte membership of connect::core::is_allowlisted, read in
// place: the host's list is not copied into strings for one look-up.
bool is_allowlisted(TextListView allowlist, std::string_view peer_id) {
  // Exact byte comparison in a linear walk; an empty allowlist admits no peer.
  return std::ranges::find(allowlist, peer_id) != allowlist.end();
}

Result<void, CoreInvokeError> check_response_correlation(std::string expected_session_id,
                                                         std::uint64_t expected_sequence,
                                                         std::string expected_request_id,
                                                         std::string actual_session_id, std::uint64_t actual_sequence,
                                                         std::string actual_request_id) {
  // A sequence that does not fit a signed 64-bit sequence never matches.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // For example, 9223372036854775808 (2^63) on both sides still fails here, although the values
  // are equal.
  if (expected_sequence > kMax || actual_sequence > kMax) return unexpected(CoreInvokeError::correlation_mismatch());
  // Any difference among the three fields gives the same error as an out-of-range sequence, so a
  // caller cannot tell the cases apart.
  if (expected_session_id != actual_session_id || expected_sequence != actual_sequence ||
      expected_request_id != actual_request_id) {
    return unexpected(CoreInvokeError::correlation_mismatch());
  }
  return {};
}

std::uint64_t protocol_version() { return connect::core::kProtocolVersion; }

// Each call makes a separate store, and nonces recorded in one are not seen by another.
Ref<NonceStore> noncestore_new() { return Ref<NonceStore>::make(); }

bool noncestore_check_and_record(Ref<NonceStore> self, std::string peer_id, std::string nonce) {
  // The lock is held only for this check-and-record, so two callers with the same peer and nonce
  // are serialised and the core store decides for each.
  return self->store.lock()->check_and_record(peer_id, nonce);
}

Ref<InboundSequence> inboundsequence_new() { return Ref<InboundSequence>::make(); }

Result<std::uint64_t, CoreInvokeError> inboundsequence_advance(Ref<InboundSequence> self, std::int64_t sequence) {
  // The signed sequence goes to the core counter under its lock; its result or error is returned
  // as is.
  return self->sequence.lock()->advance(sequence);
}

Ref<OutboundSequence> outboundsequence_new() { return Ref<OutboundSequence>::make(); }

Result<std::uint64_t, CoreInvokeError> outboundsequence_allocate(Ref<OutboundSequence> self) {
  // Allocation is serialised by the lock, so concurrent callers on one handle never receive the
  // same value from this counter.
  return self->sequence.lock()->allocate();
}

}  // namespace korva::ffi::exports
