/*
 * Checks reading and writing ConnectHello, a record with a nested host manifest, length-limited
 * strings, an optional peer_nonce and extension maps. Every read case goes through both from_text
 * and from_bytes and must give the same outcome, message and a position. The with and without
 * helpers change one key of a valid hello, so each case differs from a good record in one field.
 * Writing sorts keys, nested ones included, and drops a null peer_nonce.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/write.hpp"
#include "schemas/connect/connect_hello.hpp"

namespace {

using namespace korva;
using namespace korva::schemas;

// Smallest valid host manifest, shared by hello() and the array-form cases.
constexpr const char* kHost =
    R"({"capabilities":[],"extensions":{},"host_id":"h","namespaces":[],"roles":[],"schema_version":1})";
// Key list that follows an unknown-field message, in alphabetical order.
constexpr const char* kHelloKeys =
    "one of `extensions`, `host`, `nonce`, `peer_id`, `peer_nonce`, `protocol_version`, `signature`";

// A valid hello with keys sorted and no peer_nonce; this is also the exact text written back for
// it.
std::string hello() {
  return std::string(R"({"extensions":{},"host":)") + kHost +
         R"(,"nonce":"0123456789abcdef","peer_id":"p","protocol_version":1,"signature":"s"})";
}
// Replaces or adds one key with a parsed JSON value, so value must be valid JSON text; the result
// is written compactly, with sorted keys.
std::string with(const std::string& key, const std::string& value) {
  json::Value v = *json::parse(hello());
  v.as_object().insert_or_assign(key, *json::parse(value));
  return json::to_compact(v);
}
// Erasing a key that is not there leaves the hello unchanged.
std::string without(const std::string& key) {
  json::Value v = *json::parse(hello());
  v.as_object().erase(key);
  return json::to_compact(v);
}

struct Case {
  std::string input;
  std::string message;  // empty: reads
};

TEST(ConnectHello, ReadCasesFromTextAndBytes) {
  // Nonce and peer_nonce need at least 16 characters, counted in bytes: eight two-byte characters
  // (16 bytes) pass. protocol_version must be a nonzero unsigned integer, so 0, -2 and 1.5 fail.
  // The array form holds seven elements in key order, with peer_nonce null at index 4. Trailing
  // whitespace is allowed but a trailing value is not. A repeated key fails even when its first
  // value is null.
  const std::vector<Case> cases = {
      {hello(), ""},
      {with("peer_nonce", "null"), ""},
      {with("peer_nonce", R"("fedcba9876543210")"), ""},
      {with("peer_nonce", R"("short")"), "shorter than 16 characters"},
      {with("peer_nonce", "5"), "invalid type: integer `5`, expected a string"},
      {with("nonce", R"("0123456789abcde")"), "shorter than 16 characters"},
      {with("nonce", "\"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\""), ""},
      {with("nonce", "null"), "invalid type: null, expected a string"},
      {with("peer_id", R"("")"), "shorter than 1 characters"},
      {with("signature", R"("")"), "shorter than 1 characters"},
      {with("signature", "[]"), "invalid type: sequence, expected a string"},
      {with("protocol_version", "0"), "invalid value: integer `0`, expected a nonzero u64"},
      {with("protocol_version", "-2"), "invalid value: integer `-2`, expected a nonzero u64"},
      {with("protocol_version", "1.5"), "invalid type: floating point `1.5`, expected a nonzero u64"},
      {with("protocol_version", "2"), ""},
      {without("extensions"), "missing field `extensions`"},
      {without("signature"), "missing field `signature`"},
      {with("extensions", R"({"1a":{}})"), R"(doesn't match pattern "^[a-z][a-z0-9_-]*$")"},
      {with("extensions", R"({"aB":{}})"), R"(doesn't match pattern "^[a-z][a-z0-9_-]*$")"},
      {with("extensions", R"({"a":1})"), "invalid type: integer `1`, expected a map"},
      {with("extensions", R"({"a":[]})"), "invalid type: sequence, expected a map"},
      {with("extensions", R"({"a":{"x":1}})"), ""},
      {with("host", R"({"capabilities":[],"extensions":{},"host_id":"","namespaces":[],"roles":[],"schema_version":1})"),
       "shorter than 1 characters"},
      {with("host", "[]"), "invalid length 1, expected struct HostCapabilityManifest with 8 elements"},
      {with("x", "1"), std::string("unknown field `x`, expected ") + kHelloKeys},
      {"[]", "invalid length 0, expected struct ConnectHello with 7 elements"},
      {"true", "invalid type: boolean `true`, expected struct ConnectHello"},
      {std::string("[{},") + kHost + R"(,"0123456789abcdef","p",null,1,"s"])", ""},
      {std::string("[{},") + kHost + R"(,"0123456789abcdef","p"])",
       "invalid length 5, expected struct ConnectHello with 7 elements"},
      {std::string("[{},") + kHost + R"(,"0123456789abcdef","p",null,1,"s",1])", "trailing characters"},
      {hello() + " {}", "trailing characters"},
      {hello() + " \t\r\n", ""},
      {R"({"peer_nonce":null,"peer_nonce":"fedcba9876543210"})", "duplicate field `peer_nonce`"},
      {R"({"nonce":"0123456789abcdef","nonce":"0123456789abcdef"})", "duplicate field `nonce`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    for (bool bytes : {false, true}) {
      // The same std::string goes to both readers.
      auto r = bytes ? from_bytes<ConnectHello>(c.input) : from_text<ConnectHello>(c.input);
      if (c.message.empty()) {
        // gtest evaluates the streamed message only on failure, so error() is never called on a
        // success.
        EXPECT_TRUE(r.ok()) << r.error().display();
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, c.message);
        // Every failure, including trailing characters and duplicate fields, must report a
        // position.
        EXPECT_NE(r.error().display().find(" at line 1 column "), std::string::npos);
      }
    }
  }
}

TEST(ConnectHello, BytesReaderRefusesInvalidUtf8AtAnyDepth) {
  // Each input corrupts a valid hello: the first byte of the nonce is replaced by an invalid byte,
  // or a two-byte character nested inside an extension is broken. The first relies on with()
  // writing hello() unchanged, so the offset found in hello() matches. The second relies on
  // to_compact writing the escaped character as its raw two bytes, which find then locates.
  const std::vector<std::string> inputs = {
      with("nonce", R"("0123456789abcdef")").replace(hello().find("0123456789abcdef"), 1, "\xFF"),
      with("extensions", R"({"a":{"k":"\u00e9"}})").replace(
          with("extensions", R"({"a":{"k":"\u00e9"}})").find("\xC3\xA9"), 2, "\xC3("),
  };
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in);
    auto r = from_bytes<ConnectHello>(in);
    ASSERT_FALSE(r.ok());
    // One fixed message for invalid bytes, wherever they sit in the document.
    EXPECT_EQ(r.error().message, "invalid unicode code point");
  }
}

TEST(ConnectHello, NullAndAbsentPeerNonceAreAlike) {
  auto absent = from_text<ConnectHello>(hello());
  auto null = from_text<ConnectHello>(with("peer_nonce", "null"));
  ASSERT_TRUE(absent.ok() && null.ok());
  // The absent and null forms read into equal records, with peer_nonce empty.
  EXPECT_EQ(*absent, *null);
  EXPECT_FALSE(null->peer_nonce.has_value());
  // Writing omits the empty peer_nonce, giving exactly hello().
  EXPECT_EQ(to_compact(*null), hello());
}

TEST(ConnectHello, WritesKeysInFieldOrderAndRoundTrips) {
  // Top-level keys in reverse order and nested extension keys unsorted, so the output order can
  // only come from the writer.
  const std::string reversed =
      std::string(R"({"signature":"sig","protocol_version":1,"peer_nonce":"fedcba9876543210","peer_id":"p","nonce":"0123456789abcdef","host":)") +
      kHost + R"(,"extensions":{"b":{},"a":{"y":2,"x":1}}})";
  auto h = from_text<ConnectHello>(reversed);
  ASSERT_TRUE(h.ok()) << h.error().display();
  const std::string written = to_compact(*h);
  EXPECT_EQ(written, std::string(R"({"extensions":{"a":{"x":1,"y":2},"b":{}},"host":)") + kHost +
                         R"(,"nonce":"0123456789abcdef","peer_id":"p","peer_nonce":"fedcba9876543210","protocol_version":1,"signature":"sig"})");
  // The written text reads back through the bytes path into an equal record.
  auto back = from_bytes<ConnectHello>(written);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *h);
}

TEST(ConnectHello, ConstrainedTypes) {
  // Constrained types built directly give the same messages as reading does.
  EXPECT_EQ(ConnectHelloNonce::from_str("0123456789abcde").error().message, "shorter than 16 characters");
  EXPECT_TRUE(ConnectHelloPeerNonce::try_from("0123456789abcdef").ok());
  EXPECT_EQ(ConnectHelloPeerId::from_str("").error().message, "shorter than 1 characters");
  EXPECT_TRUE(ConnectHelloSignature::from_str("x").ok());
  const auto key = ConnectHelloExtensionsKey::from_str("A");
  ASSERT_FALSE(key.ok());
  // Only the message length is pinned: `doesn't match pattern "^[a-z][a-z0-9_-]*$"` is 23 bytes
  // before the pattern, 18 for the pattern and 1 for the closing quote, 42 in all.
  EXPECT_EQ(key.error().message.size(), 42u);
}

}  // namespace
