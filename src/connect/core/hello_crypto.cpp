/*
 * Builds the canonical bytes a hello signature covers, signs complete hellos with an Ed25519 key
 * and verifies received ones. Signing and verifying both go through canonical_hello_bytes, so any
 * change to its member order or encoding breaks every signature already made. Verification calls
 * check_version first, then parses the key for the raw-key form, then calls verify_with, which
 * checks identity, dial binding and the signature in that order; the first failure is returned.
 * HelloSigner derives its peer id once, and the span form of sign_hello_ed25519 builds a temporary
 * signer on each call.
 */
#include "connect/core/hello_crypto.hpp"

#include <utility>

#include "connect/core/peer_id.hpp"
#include "json/canonical.hpp"
#include "json/write.hpp"

namespace korva::connect::core {

namespace {

// The five member names are ASCII and written in byte order, which for ASCII
// is the canonical (UTF-16) order.
void write_member(std::string_view name, std::string_view value, std::string& out) {
  // Each member after the first is written with its leading comma, so only host, which the caller
  // writes, opens without one.
  out += ",\"";
  out += name;
  out += "\":";
  json::write_canonical_string(value, out);
}

// Steps 1 and 3 to 7; step 2 is the caller's (the key is already checked).
Result<void, CoreError> verify_with(const VerifyingKey& key, std::string_view authenticated_peer_id,
                                    const schemas::ConnectHello& hello,
                                    std::optional<std::string_view> expected_peer_nonce) {
  // The key must derive the peer id the caller established; a mismatch means the key does not
  // belong to that peer.
  const std::string derived = derive_peer_id_from_ed25519_pubkey(key.bytes());
  if (derived != authenticated_peer_id) {
    std::string m = "public key derives peer id ";
    m += derived;
    m += " instead of the authenticated peer ";
    m += authenticated_peer_id;
    return unexpected(CoreError::handshake_failed(std::move(m)));
  }
  if (hello.peer_id.as_str() != authenticated_peer_id) {
    std::string m = "hello peer_id ";
    m += hello.peer_id.as_str();
    m += " does not match authenticated peer ";
    m += authenticated_peer_id;
    return unexpected(CoreError::handshake_failed(std::move(m)));
  }
  std::optional<std::string_view> peer_nonce;
  // An absent peer_nonce stays empty and is left out of the signed bytes. Without an expected
  // nonce, a present one is still covered by the signature but is not compared.
  if (hello.peer_nonce) peer_nonce = hello.peer_nonce->as_str();
  if (expected_peer_nonce) {
    if (!peer_nonce) {
      return unexpected(
          CoreError::handshake_failed("responder hello is missing peer_nonce (dial binding)"));
    }
    if (*peer_nonce != *expected_peer_nonce) {
      std::string m = "responder hello peer_nonce ";
      m += *peer_nonce;
      m += " does not match the initiator nonce (dial binding)";
      return unexpected(CoreError::handshake_failed(std::move(m)));
    }
  }
  // The authenticated peer id is used rather than the hello's text. The check above has made the
  // two equal, so these bytes match what the sender signed.
  const std::string bytes =
      canonical_hello_bytes(authenticated_peer_id, hello.nonce.as_str(), hello.host, peer_nonce);
  const auto signature = decode_signature_text(hello.signature.as_str());
  // A signature text that does not decode and one that fails verification both give the same
  // InvalidHelloSignature, with no detail on which happened.
  if (!signature || !key.verify(bytes, *signature)) {
    return unexpected(CoreError::invalid_hello_signature());
  }
  return {};
}

Result<void, CoreError> check_version(const schemas::ConnectHello& hello) {
  // For example, a hello with protocol_version 2 yields "unsupported protocol_version 2 (expected
  // 1)".
  if (hello.protocol_version.value == kProtocolVersion) return {};
  return unexpected(CoreError::protocol_version_mismatch(
      "unsupported protocol_version " + std::to_string(hello.protocol_version.value) +
      " (expected " + std::to_string(kProtocolVersion) + ")"));
}

}  // namespace

std::string canonical_hello_bytes(std::string_view peer_id, std::string_view nonce,
                                  const schemas::HostCapabilityManifest& host,
                                  std::optional<std::string_view> peer_nonce) {
  std::string out;
  out.reserve(256);
  out += "{\"host\":";
  schemas::write_canonical(host, out);
  write_member("nonce", nonce, out);
  write_member("peer_id", peer_id, out);
  if (peer_nonce) write_member("peer_nonce", *peer_nonce, out);
  // The constant is written here, never the hello's field; on the verifying side check_version has
  // already required the field to equal it.
  out += ",\"protocol_version\":";
  json::write_u64(kProtocolVersion, out);
  out += '}';
  return out;
}

HelloSigner::HelloSigner(SigningKey key)
    : key_(std::move(key)), peer_id_(derive_peer_id_from_ed25519_pubkey(key_.public_key())) {}

Result<HelloSigner, CoreError> HelloSigner::from_seed(std::span<const std::uint8_t> secret) {
  auto key = SigningKey::from_seed(secret);
  if (!key) return unexpected(std::move(key).error());
  return HelloSigner(std::move(key).value());
}

Result<schemas::ConnectHello, CoreError> sign_hello_ed25519(
    const HelloSigner& signer, std::string_view nonce, const schemas::HostCapabilityManifest& host,
    std::optional<std::string_view> peer_nonce) {
  // Checked before signing, so a refused nonce costs no signature; the
  // outcome is the same as checking after it.
  auto checked_nonce = schemas::ConnectHelloNonce::from_str(nonce);
  if (!checked_nonce) return unexpected(CoreError::invalid_nonce(std::move(checked_nonce).error().message));
  std::optional<schemas::ConnectHelloPeerNonce> checked_peer_nonce;
  if (peer_nonce) {
    auto c = schemas::ConnectHelloPeerNonce::from_str(*peer_nonce);
    if (!c) return unexpected(CoreError::invalid_nonce(std::move(c).error().message));
    checked_peer_nonce = std::move(c).value();
  }
  const std::string& peer_id = signer.peer_id();
  // The raw nonce strings are signed. They are the same texts the checked values just accepted, so
  // the bytes match what a verifier rebuilds from the hello.
  std::string signature =
      signer.key().sign_to_text(canonical_hello_bytes(peer_id, nonce, host, peer_nonce));

  // The peer id (52 characters) and the signature (86) pass their checks by
  // construction.
  return schemas::ConnectHello{
      {},
      host,
      std::move(checked_nonce).value(),
      schemas::ConnectHelloPeerId::from_str(peer_id).value(),
      std::move(checked_peer_nonce),
      schemas::NonZeroU64{kProtocolVersion},
      schemas::ConnectHelloSignature::from_str(signature).value(),
  };
}

Result<schemas::ConnectHello, CoreError> sign_hello_ed25519(
    std::span<const std::uint8_t> secret, std::string_view nonce,
    const schemas::HostCapabilityManifest& host, std::optional<std::string_view> peer_nonce) {
  // The expanded key lives only in this frame; the signer wipes it.
  auto signer = HelloSigner::from_seed(secret);
  if (!signer) return unexpected(std::move(signer).error());
  return sign_hello_ed25519(*signer, nonce, host, peer_nonce);
}

Result<void, CoreError> verify_hello_ed25519(const VerifyingKey& key,
                                             std::string_view authenticated_peer_id,
                                             const schemas::ConnectHello& hello,
                                             std::optional<std::string_view> expected_peer_nonce) {
  // The version is checked first, so a hello of the wrong version fails with
  // ProtocolVersionMismatch even if its signature is also bad.
  if (auto r = check_version(hello); !r) return r;
  return verify_with(key, authenticated_peer_id, hello, expected_peer_nonce);
}

Result<void, CoreError> verify_hello_ed25519(std::span<const std::uint8_t> public_key,
                                             std::string_view authenticated_peer_id,
                                             const schemas::ConnectHello& hello,
                                             std::optional<std::string_view> expected_peer_nonce) {
  if (auto r = check_version(hello); !r) return r;
  // Key parsing comes after the version check and before verify_with, keeping the step order the
  // header promises.
  auto key = VerifyingKey::from_bytes(public_key);
  if (!key) return unexpected(std::move(key).error());
  return verify_with(*key, authenticated_peer_id, hello, expected_peer_nonce);
}

}  // namespace korva::connect::core
