// The exported protocol primitives through the shared library.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "library.hpp"

namespace korva::abi_test {
namespace {

// A valid host manifest, used unchanged for every signing that is meant to succeed.
constexpr std::string_view kManifest =
    R"({"capabilities":["korva-baseline"],"extensions":{},"host_id":"h","namespaces":[],"roles":[],"schema_version":1})";
// The nonce has 22 characters and appears verbatim in the signed hello, so tests can find it there
// and change one byte of it.
constexpr std::string_view kNonce = "nonce-of-sixteen-chars";

struct Keys {
  std::string seed;
  std::string pubkey;
};
// Derives a repeatable Ed25519 key pair from a 32-byte seed filled with `fill`, so keys(1) and
// keys(2) give two distinct, stable identities. The 64-byte secret key is dropped because the
// library is given the seed.
Keys keys(uint8_t fill) {
  Keys k{std::string(32, static_cast<char>(fill)), std::string(32, '\0')};
  std::array<unsigned char, 64> sk{};
  // The public key is written straight into the string's buffer, which is why it was sized to 32
  // zero bytes beforehand.
  crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(k.pubkey.data()), sk.data(),
                           reinterpret_cast<const unsigned char*>(k.seed.data()));
  return k;
}

struct Error {
  int32_t index = 0;
  std::string text;  // the one text field, if any
};
// A declared error with at most one text field.
Error take_core_error(Status& st) {
  // Code 1 marks a declared error whose buffer starts with the variant index; any other code fails
  // this expectation.
  EXPECT_EQ(st.code, 1);
  Dec d(take_error(st));
  Error e{d.i32(), {}};
  // Variants without payload end after the index. A message variant carries one text, and the
  // second done check fails if anything follows it.
  if (!d.done()) e.text = d.text();
  EXPECT_TRUE(d.done());
  return e;
}

std::string peer_id(const std::string& pubkey) {
  Status st = ok_status();
  Buffer b = KC(korva_connect_fn_func_derive_peer_id_from_ed25519_pubkey)(Enc().text(pubkey).buffer(), &st);
  EXPECT_EQ(st.code, 0);
  return take(b);
}

// The hello is written only on success, so after a refusal *hello keeps its old contents and
// callers look at the returned status instead.
Status sign(const std::string& seed, std::string_view nonce, std::string_view manifest, std::string* hello) {
  Status st = ok_status();
  Buffer b = KC(korva_connect_fn_func_sign_hello_ed25519)(Enc().text(seed).buffer(), make_buffer(nonce),
                                                          make_buffer(manifest), &st);
  if (st.code == 0) *hello = take(b);
  return st;
}

// Only the status is returned: code 0 means the hello verified against `pubkey` and the expected
// peer id.
Status verify(const std::string& pubkey, const std::string& expected, const std::string& hello) {
  Status st = ok_status();
  KC(korva_connect_fn_func_verify_hello_ed25519)(Enc().text(pubkey).buffer(), make_buffer(expected),
                                                  make_buffer(hello), &st);
  return st;
}

TEST(Primitives, SignedHelloVerifiesAndAnyChangeOrOtherPeerFails) {
  const Keys k = keys(1);
  std::string hello;
  ASSERT_EQ(sign(k.seed, kNonce, kManifest, &hello).code, 0);
  const std::string id = peer_id(k.pubkey);
  EXPECT_EQ(id.size(), 52u);
  EXPECT_EQ(verify(k.pubkey, id, hello).code, 0);

  std::string changed = hello;
  // Turns the nonce's first character into "N" inside the signed JSON, so the payload no longer
  // matches its signature.
  changed.replace(changed.find(kNonce), 1, "N");
  Status st = verify(k.pubkey, id, changed);
  EXPECT_EQ(take_core_error(st).index, 1);  // InvalidHelloSignature

  // The hello is intact but is checked against another key's peer id, which must be refused with
  // variant 3 rather than 1.
  st = verify(k.pubkey, peer_id(keys(2).pubkey), hello);
  EXPECT_EQ(take_core_error(st).index, 3);  // HandshakeFailed
}

TEST(Primitives, RefusalsCarryTheirVariantAndText) {
  const Keys k = keys(1);
  std::string hello;
  Status st = sign(std::string(31, 'x'), kNonce, kManifest, &hello);
  Error e = take_core_error(st);
  EXPECT_EQ(e.index, 5);  // Crypto
  EXPECT_EQ(e.text, "expected a 32-byte Ed25519 secret key, got 31");

  // The 33-byte key is refused with a message naming the received length, even though "p" and "{}"
  // are not valid inputs either.
  st = verify(std::string(33, 'x'), "p", "{}");
  e = take_core_error(st);
  EXPECT_EQ(e.index, 5);
  EXPECT_EQ(e.text, "expected a 32-byte Ed25519 public key, got 33");

  st = sign(k.seed, "short", kManifest, &hello);
  EXPECT_EQ(take_core_error(st).index, 4);  // InvalidNonce

  st = sign(k.seed, kNonce, "{", &hello);
  e = take_core_error(st);
  EXPECT_EQ(e.index, 3);
  // rfind at position 0 checks only the prefix, since the parser's own detail text follows it.
  EXPECT_EQ(e.text.rfind("invalid host manifest JSON: ", 0), 0u) << e.text;

  st = verify(k.pubkey, peer_id(k.pubkey), "not json");
  e = take_core_error(st);
  EXPECT_EQ(e.index, 3);
  EXPECT_EQ(e.text.rfind("invalid hello JSON: ", 0), 0u) << e.text;

  ASSERT_EQ(sign(k.seed, kNonce, kManifest, &hello).code, 0);
  std::string v2 = hello;
  // The signature is not recomputed after this edit, yet the expected variant is 8, not 1.
  v2.replace(v2.find("\"protocol_version\":1"), 20, "\"protocol_version\":2");
  st = verify(k.pubkey, peer_id(k.pubkey), v2);
  EXPECT_EQ(take_core_error(st).index, 8);  // ProtocolVersionMismatch comes last
}

// A leading byte of 0 means the operation needs no capability; otherwise the required capability
// follows as text.
std::optional<std::string> required(std::string_view op) {
  Status st = ok_status();
  Dec d(take(KC(korva_connect_fn_func_required_capability)(make_buffer(op), &st)));
  EXPECT_EQ(st.code, 0);
  if (d.u8() == 0) return std::nullopt;
  return d.text();
}
// The list is encoded as a 32-bit count followed by each text, and a result of 1 means allowed.
bool allowed(std::string_view op, const std::vector<std::string>& caps) {
  Enc list;
  list.i32(static_cast<int32_t>(caps.size()));
  for (const auto& c : caps) list.text(c);
  Status st = ok_status();
  const int8_t r = KC(korva_connect_fn_func_dispatch_allowed)(make_buffer(op), list.buffer(), &st);
  EXPECT_EQ(st.code, 0);
  return r == 1;
}

TEST(Primitives, CapabilityGate) {
  EXPECT_EQ(required("tools."), "tools.");
  EXPECT_EQ(required("compute"), "l2-computable");
  EXPECT_EQ(required("port.knowledge.get"), std::nullopt);
  // This operation needs no capability according to required(), yet dispatch is refused even with
  // a list that names it.
  EXPECT_FALSE(allowed("port.knowledge.get", {"port.knowledge.get", "korva-baseline"}));
  EXPECT_TRUE(allowed("compute", {"x", "l2-computable"}));
  // Matching is case-sensitive, so "L2-computable" does not satisfy "l2-computable".
  EXPECT_FALSE(allowed("compute", {"L2-computable"}));
}

TEST(Primitives, AllowlistComparesBytes) {
  auto allowlisted = [](std::vector<std::string> list, std::string_view id) {
    Enc e;
    e.i32(static_cast<int32_t>(list.size()));
    for (const auto& s : list) e.text(s);
    Status st = ok_status();
    const int8_t r = KC(korva_connect_fn_func_is_allowlisted)(e.buffer(), make_buffer(id), &st);
    EXPECT_EQ(st.code, 0);
    return r == 1;
  };
  EXPECT_FALSE(allowlisted({}, "abc"));
  EXPECT_FALSE(allowlisted({"ABC"}, "abc"));
  EXPECT_TRUE(allowlisted({"x", "abc"}, "abc"));
}

TEST(Primitives, ResponseCorrelation) {
  // Compares a request's session, sequence and request id with a response's. It returns 0 on a
  // match, else the declared error index.
  auto check = [](std::string_view s1, uint64_t q1, std::string_view r1, std::string_view s2, uint64_t q2,
                  std::string_view r2) {
    Status st = ok_status();
    KC(korva_connect_fn_func_check_response_correlation)(make_buffer(s1), q1, make_buffer(r1), make_buffer(s2), q2,
                                                          make_buffer(r2), &st);
    if (st.code == 0) return 0;
    return take_core_error(st).index;
  };
  EXPECT_EQ(check("s", 4, "r", "s", 4, "r"), 0);
  EXPECT_EQ(check("s", 4, "r", "s", 5, "r"), 3);
  EXPECT_EQ(check("s", 4, "r", "t", 4, "r"), 3);
  EXPECT_EQ(check("s", 4, "r", "s", 4, "R"), 3);
  // 2^63 lies outside the signed 64-bit range, and identical values there are still refused with
  // index 3.
  const uint64_t big = uint64_t{1} << 63;
  EXPECT_EQ(check("s", big, "r", "s", big, "r"), 3);
  EXPECT_EQ(KC(korva_connect_fn_func_protocol_version)(nullptr), 1u);
}

TEST(Primitives, InboundSequenceAcceptsOnlyTheNextOne) {
  Status st = ok_status();
  const uint64_t h = KC(korva_connect_fn_constructor_inboundsequence_new)(&st);
  ASSERT_NE(h, 0u);
  // Each call first clones the handle because the method consumes one reference, which keeps `h`
  // valid until the explicit free.
  auto advance = [&](int64_t seq) {
    KC(korva_connect_fn_clone_inboundsequence)(h, &st);
    return KC(korva_connect_fn_method_inboundsequence_advance)(h, seq, &st);
  };
  EXPECT_EQ(advance(0), 1u);
  EXPECT_EQ(st.code, 0);
  // The values cover a repeat of 0, a negative number and a skip ahead. Each is refused with
  // variant 2, carrying the expected and the actual value, and the expected value stays 1
  // throughout.
  for (int64_t bad : {int64_t{0}, int64_t{-1}, int64_t{5}}) {
    EXPECT_EQ(advance(bad), 0u);
    ASSERT_EQ(st.code, 1);
    Dec d(take_error(st));
    // `st` is shared with the lambda, so it is reset to let the next round start from code 0.
    st = ok_status();
    EXPECT_EQ(d.i32(), 2);
    EXPECT_EQ(d.u64(), 1u);   // expected: unchanged
    EXPECT_EQ(d.i64(), bad);  // actual
    EXPECT_TRUE(d.done());
  }
  EXPECT_EQ(advance(1), 2u);
  KC(korva_connect_fn_free_inboundsequence)(h, &st);
}

TEST(Primitives, OutboundSequenceHandsOutInOrder) {
  Status st = ok_status();
  const uint64_t h = KC(korva_connect_fn_constructor_outboundsequence_new)(&st);
  // Together with the constructor's reference this makes two, one consumed by each allocate call,
  // so no free follows.
  KC(korva_connect_fn_clone_outboundsequence)(h, &st);
  EXPECT_EQ(KC(korva_connect_fn_method_outboundsequence_allocate)(h, &st), 0u);
  // The last reference goes with this call.
  EXPECT_EQ(KC(korva_connect_fn_method_outboundsequence_allocate)(h, &st), 1u);
  EXPECT_EQ(st.code, 0);
}

TEST(Primitives, NonceStoreRecordsEachPairOnceAlsoUnderARace) {
  Status st = ok_status();
  const uint64_t h = KC(korva_connect_fn_constructor_noncestore_new)(&st);
  auto record = [&](std::string_view peer, std::string_view nonce) {
    Status s = ok_status();
    KC(korva_connect_fn_clone_noncestore)(h, &s);
    const int8_t r = KC(korva_connect_fn_method_noncestore_check_and_record)(h, make_buffer(peer), make_buffer(nonce), &s);
    EXPECT_EQ(s.code, 0);
    return r;
  };
  // A first-seen pair gives 1 and a repeat gives 0; the same nonce under peer "q" counts as new.
  EXPECT_EQ(record("p", "n"), 1);
  EXPECT_EQ(record("p", "n"), 0);
  EXPECT_EQ(record("q", "n"), 1);

  // In each of 200 rounds, four threads race to record a fresh nonce, and exactly one of them may
  // get 1.
  for (int round = 0; round < 200; ++round) {
    const std::string nonce = "race-" + std::to_string(round);
    std::atomic<int> firsts{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { firsts += record("p", nonce); });
    for (auto& t : threads) t.join();
    ASSERT_EQ(firsts.load(), 1) << nonce;
  }
  KC(korva_connect_fn_free_noncestore)(h, &st);
}

}  // namespace
}  // namespace korva::abi_test
