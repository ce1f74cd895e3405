// Peer ids: the base58btc text of an identity multihash over the protobuf
// public-key record of an Ed25519 key (0x00 0x24 0x08 0x01 0x12 0x20 and the
// 32 key bytes). Always 52 characters, always starting "12D3KooW". Peer ids
// are compared as exact byte strings everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace korva::connect::core {

inline constexpr std::size_t kPeerIdBytes = 52;

// Any 32 bytes give an id: the key is not checked to be a curve point (hello
// verification checks that before it derives).
std::string derive_peer_id_from_ed25519_pubkey(std::span<const std::uint8_t, 32> public_key);

}  // namespace korva::connect::core
