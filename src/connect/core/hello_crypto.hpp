// Hello signatures: a hello proves that its sender holds the Ed25519 key of
// the peer id it claims and, on the serving side's reply, that the reply
// answers one particular dial (its `peer_nonce` is the dialer's nonce).
//
// The signature covers the canonical (RFC 8785) bytes of
//   {"host": <manifest>, "nonce": ..., "peer_id": ..., ["peer_nonce": ...,]
//    "protocol_version": 1}
// built from the hello as read into its record, never from the received
// text: member order, whitespace, escapes, an absent or null `peer_nonce`
// and the manifest's normalisations sign alike. `extensions` and `signature`
// are not covered.
//
// Every function is stateless and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "connect/core/ed25519.hpp"
#include "connect/core/error.hpp"
#include "schemas/connect/connect_hello.hpp"

namespace korva::connect::core {

// The only version of the connect protocol. Hellos carry it and verification
// refuses any other; the canonical bytes always hold the constant.
inline constexpr std::uint64_t kProtocolVersion = 1;

// The exact bytes a hello signature covers. The inputs are not validated.
// Cannot fail: the manifest's canonical writer meets no unwritable value.
std::string canonical_hello_bytes(std::string_view peer_id, std::string_view nonce,
                                  const schemas::HostCapabilityManifest& host,
                                  std::optional<std::string_view> peer_nonce);

// A signer kept for a side's lifetime: the expanded key pair and the peer id
// derived from its public key once. The secret lives only inside the key and
// is wiped when the signer goes away; it never enters any text.
class HelloSigner {
 public:
  // A secret that is not 32 bytes: Crypto "secret must be 32 bytes".
  static Result<HelloSigner, CoreError> from_seed(std::span<const std::uint8_t> secret);
  explicit HelloSigner(SigningKey key);

  const SigningKey& key() const noexcept { return key_; }
  const std::string& peer_id() const noexcept { return peer_id_; }

 private:
  SigningKey key_;
  std::string peer_id_;
};

// Builds and signs a complete hello: `extensions` empty, `host` a copy of the
// given manifest, `peer_id` derived from the key, `protocol_version` 1.
// Failures: a secret that is not 32 bytes (Crypto "secret must be 32 bytes"),
// a nonce or peer nonce shorter than 16 bytes (InvalidNonce "shorter than 16
// characters"). The key pair and the peer id are derived on every call and
// the secret is wiped after it.
Result<schemas::ConnectHello, CoreError> sign_hello_ed25519(
    std::span<const std::uint8_t> secret, std::string_view nonce,
    const schemas::HostCapabilityManifest& host, std::optional<std::string_view> peer_nonce);
// The same with a signer the caller keeps.
Result<schemas::ConnectHello, CoreError> sign_hello_ed25519(
    const HelloSigner& signer, std::string_view nonce, const schemas::HostCapabilityManifest& host,
    std::optional<std::string_view> peer_nonce);

// Verifies a received hello against the public key and the peer id the
// caller has already established for that key (from its allowlist or peer
// key configuration). Steps, in order; the first failure decides:
//  1. protocol_version is 1, else ProtocolVersionMismatch
//     "unsupported protocol_version {} (expected 1)";
//  2. the public key is 32 bytes and a valid point, else Crypto
//     ("public key must be 32 bytes" / "invalid Ed25519 public key: {}");
//  3. the key derives the authenticated peer id, else HandshakeFailed
//     "public key derives peer id {} instead of the authenticated peer {}";
//  4. the hello's peer_id is the authenticated peer id, else HandshakeFailed
//     "hello peer_id {} does not match authenticated peer {}";
//  5. only with an expected peer nonce (dial binding): the hello carries that
//     peer_nonce, else HandshakeFailed "responder hello peer_nonce {} does
//     not match the initiator nonce (dial binding)" or "responder hello is
//     missing peer_nonce (dial binding)";
//  6. the canonical hello bytes (authenticated peer id, the hello's nonce,
//     host and peer_nonce);
//  7. the signature is strict unpadded base64url of 64 bytes that verifies
//     over those bytes, else InvalidHelloSignature (no detail).
// The nonce's length and `extensions` are not looked at; replay of a
// (peer id, nonce) pair is the caller's to refuse with a NonceStore.
//
// Ed25519 verification is libsodium's: besides S >= L it refuses small-order
// and non-canonical public keys (step 2) and small-order R (step 7).
Result<void, CoreError> verify_hello_ed25519(std::span<const std::uint8_t> public_key,
                                             std::string_view authenticated_peer_id,
                                             const schemas::ConnectHello& hello,
                                             std::optional<std::string_view> expected_peer_nonce);
// The same with a key that already passed step 2.
Result<void, CoreError> verify_hello_ed25519(const VerifyingKey& key,
                                             std::string_view authenticated_peer_id,
                                             const schemas::ConnectHello& hello,
                                             std::optional<std::string_view> expected_peer_nonce);

}  // namespace korva::connect::core
