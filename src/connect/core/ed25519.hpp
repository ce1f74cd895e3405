// Ed25519 (RFC 8032, pure) through libsodium.
//
// libsodium's verification is stricter than the bare RFC 8032 equation: it
// refuses non-canonical S (S >= L), small-order R, and small-order or
// non-canonical public keys. No honestly made key or signature is affected,
// and it closes forgeries that weak keys allow, so it is kept. A public key
// is checked once, when a VerifyingKey is made from it: a key that is not a
// canonical point of the prime-order subgroup is refused there.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "connect/core/error.hpp"

namespace korva::connect::core {

inline constexpr std::size_t kEd25519SeedBytes = 32;
inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;
// Length of a signature as unpadded base64url text.
inline constexpr std::size_t kSignatureTextBytes = 86;

using PublicKeyBytes = std::array<std::uint8_t, kEd25519PublicKeyBytes>;
using SignatureBytes = std::array<std::uint8_t, kEd25519SignatureBytes>;

// Initialises libsodium on first use (thread-safe); a failure is a fault.
void ensure_sodium();

// A key pair made from a 32-byte seed. The expanded secret lives only inside
// this object and is wiped when it is destroyed or moved from; it is never
// written into any text.
class SigningKey {
 public:
  // A seed that is not 32 bytes: Crypto "secret must be 32 bytes".
  static Result<SigningKey, CoreError> from_seed(std::span<const std::uint8_t> seed);

  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey();

  const PublicKeyBytes& public_key() const noexcept { return public_; }
  // Deterministic signature of `message`.
  SignatureBytes sign(std::string_view message) const noexcept;
  // The signature as unpadded base64url (86 characters).
  std::string sign_to_text(std::string_view message) const;

 private:
  SigningKey() noexcept = default;
  std::array<std::uint8_t, 64> secret_{};  // libsodium layout: seed || public key
  PublicKeyBytes public_{};
};

// A public key that passed the point check; verification with it needs no
// further key checks.
class VerifyingKey {
 public:
  // Not 32 bytes: Crypto "public key must be 32 bytes". Not a canonical point
  // of the prime-order subgroup: Crypto "invalid Ed25519 public key: {}".
  static Result<VerifyingKey, CoreError> from_bytes(std::span<const std::uint8_t> key);

  const PublicKeyBytes& bytes() const noexcept { return key_; }
  bool verify(std::string_view message, const SignatureBytes& signature) const noexcept;

 private:
  explicit VerifyingKey(const PublicKeyBytes& key) noexcept : key_(key) {}
  PublicKeyBytes key_;
};

// Strictly decodes an 86-character unpadded base64url signature text; none
// when the text is not valid base64url or does not hold exactly 64 bytes.
std::optional<SignatureBytes> decode_signature_text(std::string_view text) noexcept;

}  // namespace korva::connect::core
