/*
 * Checks how ConnectInvokeRequest is written and what its length-limited fields accept. Also
 * checks ConnectInvokeResponse, an untagged union whose variant 0 carries a payload and variant 1
 * an error envelope. Any input that fits neither variant gets one generic no-match message with no
 * position, whatever the actual fault. Reading from text parses JSON first, so a syntax error
 * keeps its own message and position.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/write.hpp"
#include "schemas/connect/connect_invoke_request.hpp"
#include "schemas/connect/connect_invoke_response.hpp"

namespace {

using namespace korva;
using namespace korva::schemas;

// 86 characters, the exact signature length required by both request and response.
const std::string kSig(86, 'A');

// Positional members in order: auth (absent), extensions (empty), op, payload, request_id,
// sequence, session_id, signature.
ConnectInvokeRequest request() {
  return ConnectInvokeRequest{std::nullopt,
                              {},
                              *ConnectInvokeRequestOp::from_str("tools.fs.read"),
                              *json::parse(R"({"arguments":{"z":1,"a":"x"}})"),
                              *ConnectInvokeRequestRequestId::from_str("r-1"),
                              -3,
                              *ConnectInvokeRequestSessionId::from_str("s-1"),
                              *ConnectInvokeRequestSignature::from_str(kSig)};
}

TEST(ConnectInvokeRequest, WritesKeysInOrderAuthOnlyWhenPresent) {
  // With auth absent the key is omitted entirely, and payload's nested keys come out sorted.
  const std::string tail = R"("extensions":{},"op":"tools.fs.read","payload":{"arguments":{"a":"x","z":1}},"request_id":"r-1","sequence":-3,"session_id":"s-1","signature":")" + kSig + "\"}";
  ConnectInvokeRequest r = request();
  EXPECT_EQ(to_compact(r), "{" + tail);
  // A JSON null auth differs from nullopt and is written as "auth":null.
  r.auth = json::Value();
  EXPECT_EQ(to_compact(r), R"({"auth":null,)" + tail);
  r.auth = *json::parse(R"({"v":1,"claims":{}})");
  // Extensions are added b before a, yet the output lists a first with its inner keys sorted.
  r.extensions.emplace(*ExtensionsKey::from_str("b"), json::Object{});
  r.extensions.emplace(*ExtensionsKey::from_str("a"), json::parse(R"({"y":1,"x":2})")->as_object());
  EXPECT_EQ(to_compact(r),
            R"({"auth":{"claims":{},"v":1},"extensions":{"a":{"x":2,"y":1},"b":{}},"op":"tools.fs.read","payload":{"arguments":{"a":"x","z":1}},"request_id":"r-1","sequence":-3,"session_id":"s-1","signature":")" +
                kSig + "\"}");
}

TEST(ConnectInvokeRequest, ConstrainedTypes) {
  // The three id types share the same one-character minimum.
  for (auto make : {&ConnectInvokeRequestOp::from_str, &ConnectInvokeRequestRequestId::from_str,
                    &ConnectInvokeRequestSessionId::from_str}) {
    EXPECT_EQ(make("").error().message, "shorter than 1 characters");
    EXPECT_TRUE(make("x").ok());
  }
  // The signature must be exactly 86 long; one fewer or one more each fails with its own message.
  EXPECT_EQ(ConnectInvokeRequestSignature::from_str(std::string(85, 'A')).error().message,
            "shorter than 86 characters");
  EXPECT_EQ(ConnectInvokeRequestSignature::from_str(std::string(87, 'A')).error().message,
            "longer than 86 characters");
  // Bytes, not characters: 43 two-byte characters pass.
  std::string two_byte;
  // 43 × 2 = 86 bytes, meeting the exact signature length.
  for (int i = 0; i < 43; ++i) two_byte += "\xC3\xA9";
  EXPECT_TRUE(ConnectInvokeRequestSignature::from_str(two_byte).ok());
}

// ---- responses --------------------------------------------------------------

constexpr const char* kNoMatch = "data did not match any variant of untagged enum ConnectInvokeResponse";

// Minimal payload response; the payload key is present with a null value.
json::Value payload_response() {
  return *json::parse(
      R"({"extensions":{},"payload":null,"request_id":"r","sequence":0,"session_id":"s","signature":")" +
      kSig + "\"}");
}
// Minimal error response, with no payload key.
json::Value error_response() {
  return *json::parse(
      R"({"error":{"code":"INVALID_INPUT","details":{},"extensions":{},"message":"m"},"extensions":{},"request_id":"r","sequence":0,"session_id":"s","signature":")" +
      kSig + "\"}");
}
// A null value pointer erases the key; otherwise the text is parsed as JSON and set, so it must be
// valid.
json::Value edit(json::Value v, const std::string& key, const char* value) {
  if (value == nullptr) {
    v.as_object().erase(key);
  } else {
    v.as_object().insert_or_assign(key, *json::parse(value));
  }
  return v;
}

TEST(ConnectInvokeResponse, UnionCases) {
  struct Case {
    const char* name;
    json::Value input;
    int variant;  // -1: no match
  };
  const std::string sig85 = '"' + std::string(85, 'A') + '"';
  const std::string sig87 = '"' + std::string(87, 'A') + '"';
  // "both" and "neither" fail: payload must be present even when null, and must not sit beside
  // error. Both variants require extensions. Empty response ids pass, unlike request ids. sequence
  // reads as a signed 64-bit integer: -1 and the minimum pass, 2^63 and 1.0 fail. auth and op are
  // unknown keys here. The error field also takes the envelope's array form, but a whole response
  // in array form matches nothing.
  const std::vector<Case> cases = {
      {"payload null", payload_response(), 0},
      {"payload object", edit(payload_response(), "payload", R"({"result":[1]})"), 0},
      {"error", error_response(), 1},
      {"error in array form", edit(error_response(), "error", R"(["X",{},{},"m"])"), 1},
      {"both", edit(payload_response(), "error", R"({"code":"X","extensions":{},"message":"m"})"), -1},
      {"neither", edit(payload_response(), "payload", nullptr), -1},
      {"payload without extensions", edit(payload_response(), "extensions", nullptr), -1},
      {"error without extensions", edit(error_response(), "extensions", nullptr), -1},
      {"signature 85", edit(payload_response(), "signature", sig85.c_str()), -1},
      {"signature 87", edit(error_response(), "signature", sig87.c_str()), -1},
      {"empty ids", edit(edit(payload_response(), "request_id", R"("")"), "session_id", R"("")"), 0},
      {"sequence 1.0", edit(payload_response(), "sequence", "1.0"), -1},
      {"sequence 2^63", edit(payload_response(), "sequence", "9223372036854775808"), -1},
      {"sequence -1", edit(payload_response(), "sequence", "-1"), 0},
      {"sequence min", edit(error_response(), "sequence", "-9223372036854775808"), 1},
      {"extra auth", edit(payload_response(), "auth", "null"), -1},
      {"extra op", edit(error_response(), "op", R"("x")"), -1},
      {"bad extension key", edit(payload_response(), "extensions", R"({"A":{}})"), -1},
      {"bad envelope", edit(error_response(), "error", R"({"code":"X"})"), -1},
      {"array", *json::parse(R"([{},null,"r",0,"s",")" + kSig + "\"]"), -1},
      {"string", json::Value("x"), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = from_value<ConnectInvokeResponse>(c.input);
    if (c.variant < 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, kNoMatch);
      // The union failure drops any position, even when a single field is at fault.
      EXPECT_FALSE(r.error().has_position());
    } else {
      ASSERT_TRUE(r.ok()) << r.error().display();
      // Index 0 is the payload variant and index 1 the error variant.
      EXPECT_EQ(static_cast<int>(r->value.index()), c.variant);
    }
  }
}

TEST(ConnectInvokeResponse, WritesBackTheVariantHeld) {
  auto p = from_value<ConnectInvokeResponse>(payload_response());
  ASSERT_TRUE(p.ok());
  // The null payload is written back, not dropped.
  EXPECT_EQ(json::to_compact(to_value(*p)),
            R"({"extensions":{},"payload":null,"request_id":"r","sequence":0,"session_id":"s","signature":")" +
                kSig + "\"}");
  auto e = from_value<ConnectInvokeResponse>(error_response());
  ASSERT_TRUE(e.ok());
  const auto& v1 = std::get<ConnectInvokeResponseVariant1>(e->value);
  EXPECT_EQ(v1.error.code, "INVALID_INPUT");
  // The envelope's empty details are not written back.
  EXPECT_EQ(json::to_compact(to_value(*e)),
            R"({"error":{"code":"INVALID_INPUT","extensions":{},"message":"m"},"extensions":{},"request_id":"r","sequence":0,"session_id":"s","signature":")" +
                kSig + "\"}");
  // The envelope is the common ErrorEnvelope type: no conversion needed.
  static_assert(std::is_same_v<decltype(v1.error), ErrorEnvelope>);
  // Extensions come out sorted in a value.
  auto x = from_value<ConnectInvokeResponse>(
      edit(payload_response(), "extensions", R"({"b":{},"a":{"z":1,"y":2}})"));
  ASSERT_TRUE(x.ok());
  EXPECT_NE(json::to_compact(to_value(*x)).find(R"("extensions":{"a":{"y":2,"z":1},"b":{}})"),
            std::string::npos);
}

TEST(ConnectInvokeResponse, WholeTextReadHasNoPosition) {
  // The extra op key fits neither variant. Even with two leading newlines the error has no
  // position, so display() is the bare message.
  auto r = from_text<ConnectInvokeResponse>("\n\n" + json::to_compact(edit(payload_response(), "op", "1")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), kNoMatch);
  // A syntax error keeps its own message and position.
  auto s = from_text<ConnectInvokeResponse>("{\"payload\":}");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().has_position());
  EXPECT_EQ(s.error().message, "expected value");
  // From text a repeated key fails the variant.
  const std::string text = json::to_compact(payload_response());
  // Appends a second "sequence" key before the closing brace. From text, the repeated key makes
  // each variant fail, so the result is no-match and not a duplicate-field message.
  auto dup = from_text<ConnectInvokeResponse>(text.substr(0, text.size() - 1) + R"(,"sequence":1})");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message, kNoMatch);
  // The unchanged text reads as the payload variant.
  auto ok = from_text<ConnectInvokeResponse>(text);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->value.index(), 0u);
}

}  // namespace
