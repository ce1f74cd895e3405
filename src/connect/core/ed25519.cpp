/*
 * Wraps libsodium's Ed25519 calls. A SigningKey expands a 32-byte seed into a 64-byte secret and
 * signs. A VerifyingKey holds a public key that passed the point check and verifies with it.
 * decode_signature_text turns signature text back into bytes. Both factories call ensure_sodium
 * before touching libsodium, so sign and verify can run on any key they return.
 */
#include "connect/core/ed25519.hpp"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

#include "connect/core/base64url.hpp"

namespace korva::connect::core {

// These static_asserts tie the header's sizes to libsodium's, so the fixed arrays handed over as
// raw pointers have exactly the lengths libsodium reads and writes.
static_assert(crypto_sign_SEEDBYTES == kEd25519SeedBytes);
static_assert(crypto_sign_PUBLICKEYBYTES == kEd25519PublicKeyBytes);
static_assert(crypto_sign_SECRETKEYBYTES == 64);
static_assert(crypto_sign_BYTES == kEd25519SignatureBytes);

void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; the static runs it once.
  static const bool ok = sodium_init() >= 0;
  // A failed init is cached in the static too, so every later call throws again rather than
  // retrying.
  if (!ok) throw std::runtime_error("libsodium failed to initialise");
}

Result<SigningKey, CoreError> SigningKey::from_seed(std::span<const std::uint8_t> seed) {
  // The length is checked before ensure_sodium, so a wrong-sized seed is reported without
  // initialising the library.
  if (seed.size() != kEd25519SeedBytes) return unexpected(CoreError::crypto("secret must be 32 bytes"));
  ensure_sodium();
  SigningKey key;
  crypto_sign_seed_keypair(key.public_.data(), key.secret_.data(), seed.data());
  return key;
}

// The byte arrays are copied, then the source's secret is wiped, so only one live object holds the
// secret.
SigningKey::SigningKey(SigningKey&& other) noexcept
    : secret_(other.secret_), public_(other.public_) {
  sodium_memzero(other.secret_.data(), other.secret_.size());
}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  // Without this guard, self-assignment would wipe the secret it had just copied onto itself.
  if (this != &other) {
    secret_ = other.secret_;
    public_ = other.public_;
    sodium_memzero(other.secret_.data(), other.secret_.size());
  }
  return *this;
}

SigningKey::~SigningKey() { sodium_memzero(secret_.data(), secret_.size()); }

SignatureBytes SigningKey::sign(std::string_view message) const noexcept {
  SignatureBytes sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret_.data());
  return sig;
}

std::string SigningKey::sign_to_text(std::string_view message) const {
  return base64url_encode(sign(message));
}

Result<VerifyingKey, CoreError> VerifyingKey::from_bytes(std::span<const std::uint8_t> key) {
  if (key.size() != kEd25519PublicKeyBytes) {
    return unexpected(CoreError::crypto("public key must be 32 bytes"));
  }
  ensure_sodium();
  if (crypto_core_ed25519_is_valid_point(key.data()) != 1) {
    return unexpected(CoreError::crypto(
        "invalid Ed25519 public key: not a canonical point of the prime-order subgroup"));
  }
  PublicKeyBytes bytes{};
  std::copy(key.begin(), key.end(), bytes.begin());
  return VerifyingKey(bytes);
}

bool VerifyingKey::verify(std::string_view message, const SignatureBytes& signature) const noexcept {
  return crypto_sign_verify_detached(signature.data(),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key_.data()) == 0;
}

std::optional<SignatureBytes> decode_signature_text(std::string_view text) noexcept {
  // Any other length is rejected before decoding. 64 bytes are 512 bits, and at 6 bits per
  // character that needs 86 unpadded characters.
  if (text.size() != kSignatureTextBytes) return std::nullopt;
  SignatureBytes sig{};
  if (!base64url_decode_into(text, sig)) return std::nullopt;
  return sig;
}

}  // namespace korva::connect::core
