// The connect core's closed error vocabularies. Each is a plain value with a
// fixed display text; the dialing and serving sides embed these texts in
// their own messages, so they are part of the interface and must not change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korva::connect::core {

// Hello-gate and identity failures.
struct CoreError {
  enum Kind : std::uint8_t {
    InvalidHelloSignature,    // "hello signature invalid"
    NonceReplay,              // "hello nonce replayed"
    HandshakeFailed,          // "handshake failed: {}"
    ProtocolVersionMismatch,  // "protocol version mismatch: {}"
    InvalidNonce,             // "invalid hello nonce: {}"
    Crypto,                   // "crypto: {}"
    Canonicalization,         // "JCS canonicalization failed: {}"
    TokenInvalid,             // "capability token invalid: {}"
  };

  Kind kind = InvalidHelloSignature;
  std::string message;  // empty for the variants that carry nothing

  static CoreError invalid_hello_signature() { return {InvalidHelloSignature, {}}; }
  static CoreError nonce_replay() { return {NonceReplay, {}}; }
  static CoreError handshake_failed(std::string m) { return {HandshakeFailed, std::move(m)}; }
  static CoreError protocol_version_mismatch(std::string m) {
    return {ProtocolVersionMismatch, std::move(m)};
  }
  static CoreError invalid_nonce(std::string m) { return {InvalidNonce, std::move(m)}; }
  static CoreError crypto(std::string m) { return {Crypto, std::move(m)}; }
  static CoreError canonicalization(std::string m) { return {Canonicalization, std::move(m)}; }
  static CoreError token_invalid(std::string m) { return {TokenInvalid, std::move(m)}; }

  std::string display() const;
  bool operator==(const CoreError&) const = default;
};

// Invoke-path failures: sequences and request/response correlation.
struct CoreInvokeError {
  enum Kind : std::uint8_t {
    SequenceExhausted,        // "sequence space exhausted — reopen session"
    InboundSequenceMismatch,  // "inbound sequence {actual} is not the next expected {expected}"
    CorrelationMismatch,      // "request/response mismatch"
  };

  Kind kind = SequenceExhausted;
  std::uint64_t expected = 0;  // InboundSequenceMismatch only
  std::int64_t actual = 0;     // InboundSequenceMismatch only

  static CoreInvokeError sequence_exhausted() { return {SequenceExhausted, 0, 0}; }
  static CoreInvokeError inbound_sequence_mismatch(std::uint64_t expected, std::int64_t actual) {
    return {InboundSequenceMismatch, expected, actual};
  }
  static CoreInvokeError correlation_mismatch() { return {CorrelationMismatch, 0, 0}; }

  std::string display() const;
  bool operator==(const CoreInvokeError&) const = default;
};

// Connect-level failures. Inside the library only `Transport` is produced
// (a failing random source); the others are for the layers above.
struct ConnectError {
  enum Kind : std::uint8_t {
    PeerNotAllowlisted,       // "peer not in allowlist: {}" (the peer id's text form)
    InvalidHelloSignature,    // "hello signature invalid"
    NonceReplay,              // "hello nonce replayed"
    HandshakeFailed,          // "handshake failed: {}"
    ProtocolVersionMismatch,  // "protocol version mismatch: {}"
    Transport,                // "transport: {}"
    InvalidConfig,            // "invalid config: {}"
    TokenInvalid,             // "capability token invalid: {}"
    Timeout,                  // "timed out waiting for {}"
  };

  Kind kind = Transport;
  std::string message;  // for PeerNotAllowlisted: the peer id

  static ConnectError peer_not_allowlisted(std::string peer_id) {
    return {PeerNotAllowlisted, std::move(peer_id)};
  }
  static ConnectError transport(std::string m) { return {Transport, std::move(m)}; }

  std::string display() const;
  bool operator==(const ConnectError&) const = default;
};

// Failure of a signed-envelope verification.
struct EnvelopeAuthError {
  enum Kind : std::uint8_t {
    Crypto,          // the configured key cannot be used: "crypto: {}"
    Missing,         // "envelope authentication failed (envelope_auth_missing): {}"
    Invalid,         // "envelope authentication failed (envelope_auth_invalid): {}"
    SessionUnbound,  // "envelope authentication failed (envelope_auth_session_unbound): {}"
  };

  Kind kind = Invalid;
  std::string message;

  // The name under which callers report the failure; none for Crypto.
  std::optional<std::string_view> wire_kind() const noexcept;
  std::string display() const;
  bool operator==(const EnvelopeAuthError&) const = default;
};

}  // namespace korva::connect::core
