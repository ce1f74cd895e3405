#include "connect/core/base64url.hpp"

#include <gtest/gtest.h>

namespace korva::connect::core {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64UrlTest, EncodesWithoutPaddingAndRoundTrips) {
  // RFC 4648 test vectors, padding removed.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg"},         {"fo", "Zm8"},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(base64url_encode(bytes(plain)), text);
    EXPECT_EQ(base64url_decode(text), bytes(plain)) << text;
  }
  // The two alphabet differences from standard base64: "-" and "_".
  EXPECT_EQ(base64url_encode(std::vector<std::uint8_t>{0xfb, 0xff}), "-_8");
  EXPECT_EQ(base64url_decode("-_8"), (std::vector<std::uint8_t>{0xfb, 0xff}));
}

TEST(Base64UrlTest, DecodingIsStrict) {
  const std::string_view refused[] = {
      "Zg==",   // padding
      "Zg=",    // padding
      "Zm9v=",  // padding after a full group
      "Z",      // a single dangling character
      "Zm9vY",  // a dangling character after a full group
      "+_8",    // standard-base64 character
      "-/8",    // standard-base64 character
      "Zh",     // non-zero unused bits (4 of them)
      "Zm9",    // non-zero unused bits (2 of them)
      "Zm 9v",  // whitespace
      "Zm9\n",  // line feed
      std::string_view("Zm\0v", 4),
      "Zm9\xC3\xA9",
  };
  for (std::string_view text : refused) {
    EXPECT_FALSE(base64url_decode(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace korva::connect::core
