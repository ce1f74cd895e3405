/*
 * Checks peer-id derivation from 32-byte Ed25519 public keys against fixed expected ids, checks
 * that ids from real keys have the expected length and leading text, and tests the base58btc
 * encoder on edge cases and known values.
 */
#include "connect/core/peer_id.hpp"

#include <gtest/gtest.h>

#include "connect/core/base58.hpp"
#include "connect/core/ed25519.hpp"
#include "test_util.hpp"

namespace korva::connect::core {
namespace {

TEST(PeerIdTest, KnownIds) {
  std::array<std::uint8_t, 32> zero{};
  std::array<std::uint8_t, 32> ff{};
  ff.fill(0xFF);
  EXPECT_EQ(derive_peer_id_from_ed25519_pubkey(zero),
            "12D3KooW9pNAk8aiBuGVQtWRdbkLmo5qVL3e2h5UxbN2Nz9ttwiw");
  // Neither key is a valid point: the id is derived anyway.
  EXPECT_EQ(derive_peer_id_from_ed25519_pubkey(ff),
            "12D3KooWT3gYEvLJyx1FyyHqrmvdy1tMjpgxmu9aSeKMEuafQtyC");
}

TEST(PeerIdTest, EveryIdHas52CharactersAndThePrefix) {
  // Each fill gives a distinct seed through seed_of, so five keys are tried, including one whose
  // seed bytes wrap past 0xFF.
  for (std::uint8_t fill : {0, 1, 0x42, 0x80, 0xFE}) {
    auto key = SigningKey::from_seed(test::seed_of(fill));
    ASSERT_TRUE(key);
    const std::string id = derive_peer_id_from_ed25519_pubkey(key->public_key());
    EXPECT_EQ(id.size(), kPeerIdBytes);
    EXPECT_EQ(id.substr(0, 8), "12D3KooW");
  }
}

TEST(Base58Test, LeadingZerosAndKnownValues) {
  // Each leading zero byte becomes one '1', as {0,0,1} shows; 57 is the last single-digit value
  // and 58 carries into a second digit.
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      {{}, ""},
      {{0}, "1"},
      {{0, 0, 1}, "112"},
      {{57}, "z"},
      {{58}, "21"},
      {{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, "StV1DL6CwTryKyV"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base58btc_encode(in), out);
}

}  // namespace
}  // namespace korva::connect::core
