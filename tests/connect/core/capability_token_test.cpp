/*
 * Checks that a capability-token proof writes compact JSON with its members in key order. The
 * required claims appear even when capabilities is empty, and the optional iat and jti appear only
 * once they are set.
 */
#include "connect/core/capability_token.hpp"

#include <gtest/gtest.h>

#include "json/write.hpp"

namespace korva::connect::core {
namespace {

TEST(CapabilityTokenTest, WritesOptionalClaimsOnlyWhenPresent) {
  CapabilityTokenProof p;
  p.v = 1;
  p.sig = "s";
  p.claims = {"i", "u", "a", {}, 100, std::nullopt, std::nullopt};
  EXPECT_EQ(json::to_compact(p.to_json_value()),
            R"({"claims":{"aud":"a","capabilities":[],"exp":100,"iss":"i","sub":"u"},"sig":"s","v":1})");

  p.claims.capabilities = {"korva-baseline", "tools.a.b"};
  p.claims.iat = 7;
  p.claims.jti = "t";
  EXPECT_EQ(json::to_compact(p.to_json_value()),
            R"({"claims":{"aud":"a","capabilities":["korva-baseline","tools.a.b"],"exp":100,)"
            R"("iat":7,"iss":"i","jti":"t","sub":"u"},"sig":"s","v":1})");
}

}  // namespace
}  // namespace korva::connect::core
