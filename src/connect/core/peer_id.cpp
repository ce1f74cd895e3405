#include "connect/core/peer_id.hpp"

#include <array>
#include <algorithm>

#include "connect/core/base58.hpp"

namespace korva::connect::core {

std::string derive_peer_id_from_ed25519_pubkey(std::span<const std::uint8_t, 32> public_key) {
  // identity multihash (code 0, length 36) of the protobuf record
  // {key type 1 (Ed25519), key data (32 bytes)}.
  std::array<std::uint8_t, 38> buf{0x00, 0x24, 0x08, 0x01, 0x12, 0x20};
  std::copy(public_key.begin(), public_key.end(), buf.begin() + 6);
  return base58btc_encode(buf);
}

}  // namespace korva::connect::core
