/*
 * Keeps the replay store as a set of 32-byte BLAKE2b digests. digest hashes the peer id's length,
 * the peer id and the nonce; check_and_record inserts that digest and reports whether it was new.
 */
#include "connect/core/nonce.hpp"

#include <sodium.h>

#include <cstring>

#include "connect/core/ed25519.hpp"

namespace korva::connect::core {

static_assert(NonceStore::kDigestBytes >= crypto_generichash_BYTES_MIN &&
              NonceStore::kDigestBytes <= crypto_generichash_BYTES_MAX);

std::size_t NonceStore::DigestHash::operator()(const Digest& d) const noexcept {
  // The digest is already uniform: any eight of its bytes make a hash.
  std::size_t h = 0;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

NonceStore::Digest NonceStore::digest(std::string_view peer_id, std::string_view nonce) {
  ensure_sodium();
  std::array<std::uint8_t, 8> length{};
  std::uint64_t n = peer_id.size();
  // Writes the length as eight little-endian bytes: a 52-byte peer id gives 0x34 followed by seven
  // zeros. Without this prefix, ("ab","c") and ("a","bc") would hash the same bytes.
  for (std::uint8_t& b : length) {
    b = static_cast<std::uint8_t>(n & 0xffU);
    n >>= 8;
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, kDigestBytes);
  crypto_generichash_update(&state, length.data(), length.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(peer_id.data()), peer_id.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size());
  Digest out{};
  crypto_generichash_final(&state, out.data(), out.size());
  return out;
}

bool NonceStore::check_and_record(std::string_view peer_id, std::string_view nonce) {
  // insert's second member is false when an equal digest is already present, and the set is then
  // left untouched.
  return digests_.insert(digest(peer_id, nonce)).second;
}

}  // namespace korva::connect::core
