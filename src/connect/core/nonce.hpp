// The replay store: every accepted (peer id, hello nonce) pair, so that a
// recorded hello cannot be played again. Unbounded, never pruned. It holds
// no lock: its owner keeps it under one and runs check_and_record as one step.
//
// A pair is kept as a fixed-size BLAKE2b digest of both texts, not as the
// texts: a nonce is whatever the peer sent, and the dialing side's store
// lives as long as the process, so each entry costs the same few bytes
// however long the nonce was.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_set>

namespace korva::connect::core {

class NonceStore {
 public:
  static constexpr std::size_t kDigestBytes = 32;
  using Digest = std::array<std::uint8_t, kDigestBytes>;

  // True when the pair was new (it is now recorded); false on a replay, which
  // leaves the store unchanged. Texts are compared byte for byte (through
  // their digest).
  bool check_and_record(std::string_view peer_id, std::string_view nonce);

  std::size_t size() const noexcept { return digests_.size(); }

  // The digest a pair is kept as; the peer id's length goes in first, so
  // that two pairs never run together.
  static Digest digest(std::string_view peer_id, std::string_view nonce);

 private:
  struct DigestHash {
    std::size_t operator()(const Digest& d) const noexcept;
  };
  std::unordered_set<Digest, DigestHash> digests_;
};

}  // namespace korva::connect::core
