/*
 * Tests nonce and request-id generation through the replaceable random source: the shape and
 * uniqueness of normal output, an error when the source fails, and which bytes reach the output
 * when the source writes all ones. ScopedSource swaps the process's source for one test and puts
 * the previous one back on destruction.
 */
#include "connect/core/random.hpp"

#include <gtest/gtest.h>

#include <set>

#include "connect/core/base64url.hpp"

namespace korva::connect::core {
namespace {

// Fails through the out-parameter; the generators are expected to wrap this text into their
// transport error.
bool failing_source(std::span<std::uint8_t>, std::string& failure) {
  failure = "entropy exhausted";
  return false;
}

// Installs a source for one test and restores the previous one.
class ScopedSource {
 public:
  explicit ScopedSource(RandomSource s) : previous_(set_random_source_for_testing(s)) {}
  ~ScopedSource() { set_random_source_for_testing(previous_); }
  // Copying is deleted so only one destructor restores the saved source.
  ScopedSource(const ScopedSource&) = delete;
  ScopedSource& operator=(const ScopedSource&) = delete;

 private:
  RandomSource previous_;
};

TEST(RandomTest, NoncesAre22Base64UrlCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto n = generate_nonce();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->size(), 22u);
    EXPECT_EQ(n->find('='), std::string::npos);
    auto decoded = base64url_decode(*n);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), 16u);
    seen.insert(*n);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(RandomTest, RequestIdsAreLowerCaseUuidV4) {
  for (int i = 0; i < 50; ++i) {
    auto id = generate_request_id();
    ASSERT_TRUE(id);
    const std::string& s = *id;
    ASSERT_EQ(s.size(), 36u);
    for (std::size_t k = 0; k < s.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(s[k], '-');
      } else {
        EXPECT_TRUE((s[k] >= '0' && s[k] <= '9') || (s[k] >= 'a' && s[k] <= 'f')) << s;
      }
    }
    // Position 14 holds the version digit and position 19 the variant digit, which may only be 8,
    // 9, a or b.
    EXPECT_EQ(s[14], '4');
    EXPECT_NE(std::string_view("89ab").find(s[19]), std::string_view::npos) << s;
  }
}

TEST(RandomTest, AFailingSourceIsAnErrorNeverAnEmptyValue) {
  ScopedSource scoped(&failing_source);
  const ConnectError expected = ConnectError::transport("CSPRNG failure: entropy exhausted");
  auto n = generate_nonce();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), expected);
  EXPECT_EQ(n.error().display(), "transport: CSPRNG failure: entropy exhausted");
  auto id = generate_request_id();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), expected);
}

TEST(RandomTest, TheSourceFillsEveryByte) {
  // A source that writes a pattern shows which bytes the generators use.
  ScopedSource scoped(+[](std::span<std::uint8_t> out, std::string&) {
    for (auto& b : out) b = 0xFF;
    return true;
  });
  // 16 bytes of 0xFF are 128 one bits: 21 characters carry 126 of them as '_', and the last holds
  // the remaining two followed by four zero bits, 110000, which is 'w'.
  EXPECT_EQ(generate_nonce().value(), "_____________________w");
  // The version and variant bits overwrite source bits: byte 6 becomes 0x4f and byte 8 becomes
  // 0xbf.
  EXPECT_EQ(generate_request_id().value(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
}

}  // namespace
}  // namespace korva::connect::core
