/*
 * Tests four guards: the replay store for hello nonces, the outbound and inbound sequence
 * counters, and the correlation check between a request and its response. Each test drives one
 * guard through ordinary values, repeats and boundary values. It then compares the returned value
 * or the CoreInvokeError.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <type_traits>

#include "connect/core/correlate.hpp"
#include "connect/core/envelope_auth.hpp"
#include "connect/core/nonce.hpp"
#include "connect/core/sequence.hpp"

namespace korva::connect::core {
namespace {

TEST(NonceStoreTest, RecordsEachPairOnce) {
  NonceStore store;
  // check_and_record returns true the first time a (peer, nonce) pair is seen and false on a
  // repeat. The same nonce under another peer counts as a new pair.
  EXPECT_TRUE(store.check_and_record("p", "n"));
  EXPECT_FALSE(store.check_and_record("p", "n"));
  EXPECT_TRUE(store.check_and_record("p", "m"));
  EXPECT_TRUE(store.check_and_record("q", "n"));
  // Empty texts are ordinary values; pairs do not run together.
  EXPECT_TRUE(store.check_and_record("", ""));
  EXPECT_FALSE(store.check_and_record("", ""));
  EXPECT_TRUE(store.check_and_record("pn", ""));
  EXPECT_TRUE(store.check_and_record("", "pn"));
  // Embedded NUL bytes count as data, so these two pairs differ from each other and from the
  // empty-text pairs above.
  EXPECT_TRUE(store.check_and_record(std::string_view("a\0b", 3), "c"));
  EXPECT_TRUE(store.check_and_record("a", std::string_view("b\0c", 3)));
  // Eight distinct pairs were recorded: p/n, p/m, q/n, the empty pair, pn/empty, empty/pn and the
  // two NUL-bearing pairs. Repeats added nothing.
  EXPECT_EQ(store.size(), 8u);
}

// Each pair costs one fixed-size digest, however long the peer made its
// nonce; pairs that differ in any byte still stay apart.
TEST(NonceStoreTest, KeepsAFixedSizeDigestOfEachPair) {
  static_assert(std::is_same_v<NonceStore::Digest, std::array<std::uint8_t, 32>>);
  NonceStore store;
  // 8u << 20 is 8,388,608 bytes, yet the store still grows by one fixed-size digest.
  std::string nonce(8u << 20, 'n');
  EXPECT_TRUE(store.check_and_record("peer", nonce));
  EXPECT_FALSE(store.check_and_record("peer", nonce));
  // Changing only the last of those bytes makes a new pair.
  nonce.back() = 'm';
  EXPECT_TRUE(store.check_and_record("peer", nonce));
  EXPECT_FALSE(store.check_and_record("peer", nonce));
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(NonceStore::digest("peer", nonce), NonceStore::digest("peer", nonce));
  // The same four characters split differently between peer and nonce give different digests, so
  // the digest is not a hash of the plain concatenation.
  EXPECT_NE(NonceStore::digest("pe", "er"), NonceStore::digest("p", "eer"));
}

TEST(OutboundSequenceTest, HandsOutInOrder) {
  OutboundSequence seq;
  // Allocation starts at 0 and hands out 0, 1, 2 in turn.
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(seq.allocate().value(), i);
}

TEST(OutboundSequenceTest, ExhaustionIsFinal) {
  // Starting at kMaxSequence, one allocation still succeeds and returns kMaxSequence itself.
  OutboundSequence seq(kMaxSequence);
  EXPECT_EQ(seq.allocate().value(), 9007199254740991ULL);
  for (int i = 0; i < 3; ++i) {
    auto r = seq.allocate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreInvokeError::sequence_exhausted());
  }
  // Failed allocations leave next() at kMaxSequence + 1 instead of moving further, so every later
  // call keeps reporting exhaustion.
  EXPECT_EQ(seq.next(), kMaxSequence + 1);
}

TEST(InboundSequenceTest, AcceptsOnlyTheNextSequence) {
  struct Step {
    std::int64_t received;
    bool ok;
    std::uint64_t expectation_after;
  };
  // Trace: expected starts at 0. The value -1 is refused; 0 is taken and moves expected to 1. A
  // repeated 0 and a skipped 2 are refused, and 1 moves expected to 2. Both int64 extremes are
  // refused and leave it unchanged.
  const Step steps[] = {
      {-1, false, 0}, {0, true, 1}, {0, false, 1}, {2, false, 1}, {1, true, 2},
      {INT64_MIN, false, 2}, {INT64_MAX, false, 2},
  };
  InboundSequence seq;
  for (const auto& s : steps) {
    // Read before advance so a refusal can be compared with the expectation that was in force when
    // it happened.
    const std::uint64_t before = seq.expected();
    auto r = seq.advance(s.received);
    EXPECT_EQ(r.ok(), s.ok) << s.received;
    if (r) {
      EXPECT_EQ(*r, s.expectation_after);
    } else {
      EXPECT_EQ(r.error(), CoreInvokeError::inbound_sequence_mismatch(before, s.received));
    }
    EXPECT_EQ(seq.expected(), s.expectation_after);
  }
}

TEST(InboundSequenceTest, LargestSequence) {
  InboundSequence seq(static_cast<std::uint64_t>(INT64_MAX));
  // Receiving INT64_MAX at that expectation moves it to INT64_MAX + 1 = 9223372036854775808, which
  // still fits the unsigned counter.
  EXPECT_EQ(seq.advance(INT64_MAX).value(), 9223372036854775808ULL);
}

TEST(CorrelationTest, AllThreeEchoFieldsMustMatch) {
  const Correlation request{"s", "req-a", 4};
  EXPECT_TRUE(request.check("s", "req-a", 4));
  EXPECT_TRUE(request.check(Correlation{"s", "req-a", 4}));
  // Each entry changes one thing: the case of the session or request id, a sequence one above or
  // below, or both ids emptied. Every one must fail with correlation_mismatch.
  const Correlation mismatches[] = {
      {"S", "req-a", 4}, {"s", "req-A", 4}, {"s", "req-a", 5}, {"s", "req-a", 3}, {"", "", 4},
  };
  for (const auto& m : mismatches) {
    auto r = request.check(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreInvokeError::correlation_mismatch());
  }
}

TEST(CorrelationTest, FromASignedRequest) {
  // The key only has to produce a signed request. Correlation::from is checked to yield its
  // session id, request id and sequence.
  auto key = SigningKey::from_seed(std::array<std::uint8_t, 32>{}).value();
  InvokeRequestSignInput in;
  in.session_id = "s";
  in.request_id = "r";
  in.op = "extract";
  in.sequence = 9;
  const auto request = authenticate_invoke_request(key, in, {});
  EXPECT_EQ(Correlation::from(request), (Correlation{"s", "r", 9}));
}

}  // namespace
}  // namespace korva::connect::core
