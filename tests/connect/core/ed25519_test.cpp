/*
 * Tests Ed25519 signing and verification against the RFC 8032 vectors, then the rules beyond the
 * bare equation. A non-canonical S is refused. Public keys of the wrong length or that fail the
 * point checks are refused with a crypto error. Signing is deterministic and still works after a
 * move, and the 86-character base64url signature text is decoded strictly.
 */
#include "connect/core/ed25519.hpp"

#include <gtest/gtest.h>

#include "connect/core/base64url.hpp"
#include "test_util.hpp"

namespace korva::connect::core {
namespace {

using test::hex;

// One RFC 8032 case with every field as hex text; the first vector's message is the empty string.
struct Vector {
  const char* name;
  const char* secret;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1.
const Vector kVectors[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
     "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

// Copies a hex-decoded signature into the fixed-size array that sign and verify use; the input
// must be no longer than that array.
SignatureBytes to_sig(const std::vector<std::uint8_t>& v) {
  SignatureBytes s{};
  std::copy(v.begin(), v.end(), s.begin());
  return s;
}

TEST(Ed25519Test, Rfc8032Vectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    const auto secret = hex(v.secret);
    const auto pk = hex(v.public_key);
    const auto msg = hex(v.message);
    const auto sig = hex(v.signature);

    // The seed alone fixes the key pair, so the derived public key and both signature forms must
    // match the vector byte for byte.
    auto key = SigningKey::from_seed(secret);
    ASSERT_TRUE(key);
    EXPECT_EQ(std::vector<std::uint8_t>(key->public_key().begin(), key->public_key().end()), pk);
    EXPECT_EQ(key->sign(test::as_text(msg)), to_sig(sig));
    // The text form carries the same bytes as the binary signature, written as unpadded base64url.
    EXPECT_EQ(key->sign_to_text(test::as_text(msg)), base64url_encode(sig));

    auto vk = VerifyingKey::from_bytes(pk);
    ASSERT_TRUE(vk);
    EXPECT_TRUE(vk->verify(test::as_text(msg), to_sig(sig)));
    // Appending one zero byte to the message must make the same signature fail.
    auto other = msg;
    other.push_back(0);
    EXPECT_FALSE(vk->verify(test::as_text(other), to_sig(sig)));
  }
}

// S + L verifies under the bare RFC 8032 equation ([S+L]B = [S]B) but is not
// the canonical encoding of S: it must be refused.
TEST(Ed25519Test, RefusesSignaturePlusGroupOrder) {
  const auto& v = kVectors[0];
  auto vk = VerifyingKey::from_bytes(hex(v.public_key));
  ASSERT_TRUE(vk);
  SignatureBytes sig = to_sig(hex(v.signature));
  // S is the second half of the signature, bytes 32 to 63. The loop adds this value to it byte by
  // byte, least significant first, carrying into the next byte.
  const auto order = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {  // little-endian S += L
    const unsigned sum = sig[32 + i] + order[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // A carry out of the top byte would mean the sum no longer fits in 32 bytes, and the signature
  // would not be the intended S plus order.
  ASSERT_EQ(carry, 0u);
  // The first vector signs the empty message, so the empty string is the message checked here.
  EXPECT_FALSE(vk->verify("", sig));
}

TEST(Ed25519Test, KeyChecks) {
  // The length checks carry exact messages. The point checks below are pinned only by error kind
  // and message prefix.
  EXPECT_EQ(SigningKey::from_seed(std::vector<std::uint8_t>(16)).error(),
            CoreError::crypto("secret must be 32 bytes"));
  EXPECT_EQ(VerifyingKey::from_bytes(std::vector<std::uint8_t>(31)).error(),
            CoreError::crypto("public key must be 32 bytes"));

  const char* refused[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
      "0100000000000000000000000000000000000000000000000000000000000000",  // identity
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // not canonical
  };
  for (const char* k : refused) {
    auto r = VerifyingKey::from_bytes(hex(k));
    ASSERT_FALSE(r) << k;
    EXPECT_EQ(r.error().kind, CoreError::Crypto);
    EXPECT_EQ(r.error().message.rfind("invalid Ed25519 public key: ", 0), 0u) << r.error().message;
  }
}

TEST(Ed25519Test, SigningIsDeterministic) {
  auto key = SigningKey::from_seed(test::seed_of(7));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->sign("abc"), key->sign("abc"));
  EXPECT_NE(key->sign("abc"), key->sign("abd"));
  // The moved-to key must still expose a public key and produce signatures that verify under it.
  auto moved = std::move(*key);
  auto vk = VerifyingKey::from_bytes(moved.public_key());
  ASSERT_TRUE(vk);
  EXPECT_TRUE(vk->verify("abc", moved.sign("abc")));
}

TEST(Ed25519Test, DecodeSignatureText) {
  const auto sig = hex(kVectors[0].signature);
  const std::string text = base64url_encode(sig);
  // 64 bytes give 21 full 3-byte groups, which make 84 characters, and the one leftover byte adds
  // 2, so the text is 86 characters.
  ASSERT_EQ(text.size(), kSignatureTextBytes);
  EXPECT_EQ(decode_signature_text(text), to_sig(sig));
  // A pad character added to the end and a truncation to 85 characters are both refused.
  EXPECT_FALSE(decode_signature_text(text + "="));
  EXPECT_FALSE(decode_signature_text(text.substr(0, 85)));
  std::string bad_bits = text;
  bad_bits.back() = 'B';  // the last character's unused bits are no longer zero
  EXPECT_FALSE(decode_signature_text(bad_bits));
}

}  // namespace
}  // namespace korva::connect::core
