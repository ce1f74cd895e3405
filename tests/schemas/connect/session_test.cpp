/*
 * Tests reading the connect session record from parsed JSON values. Each table case must either
 * read or fail with an exact message that carries no position. Inputs are built from one valid
 * session value by replacing, adding or erasing members. Further tests check that writing emits
 * every member in sorted order, that the fractional seconds of `opened_at` take none, three, six
 * or nine digits as needed, and that time offsets are converted to UTC.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/write.hpp"
#include "schemas/connect/connect_session.hpp"

namespace {

using namespace korva;
using namespace korva::schemas;

// A signature of exactly 86 characters; the cases below show that 85 and 87 are refused.
const std::string kSig(86, 'A');
constexpr const char* kSessionKeys =
    "one of `extensions`, `initial_sequence`, `initiator_peer_id`, `negotiated_capabilities`, "
    "`opened_at`, `responder_peer_id`, `session_id`, `signature`";

// A valid session with every member present, keys in sorted order. `negotiated_capabilities` is
// not empty here.
json::Value session() {
  return *json::parse(
      R"({"extensions":{},"initial_sequence":0,"initiator_peer_id":"i","negotiated_capabilities":["c"],"opened_at":"2024-01-02T03:04:05Z","responder_peer_id":"r","session_id":"s","signature":")" +
      kSig + "\"}");
}
// Unlike the manifest tests, these helpers return the patched value rather than compact text,
// because every case goes to the value reader.
json::Value with(const std::string& key, const std::string& value) {
  json::Value v = session();
  v.as_object().insert_or_assign(key, *json::parse(value));
  return v;
}
json::Value with_two(const std::string& k1, const std::string& v1, const std::string& k2,
                     const std::string& v2) {
  json::Value v = with(k1, v1);
  v.as_object().insert_or_assign(k2, *json::parse(v2));
  return v;
}
// Removes each named key from a valid session, so that missing-field order can be checked with
// more than one key gone.
json::Value without(std::initializer_list<const char*> keys) {
  json::Value v = session();
  for (const char* k : keys) v.as_object().erase(k);
  return v;
}

struct Case {
  json::Value input;
  std::string message;  // empty: reads
};

// With both `opened_at` and `signature` removed, only `opened_at`, the first in sorted order, is
// reported. `initial_sequence` accepts 0 and the largest u64 but refuses 1.0. `opened_at` accepts
// a space separator and an offset. The array form needs all eight elements, and a ninth gives the
// too-many message.
TEST(ConnectSession, ValueReaderCases) {
  const std::vector<Case> cases = {
      {session(), ""},
      {with("signature", '"' + std::string(85, 'A') + '"'), "shorter than 86 characters"},
      {with("signature", '"' + std::string(87, 'A') + '"'), "longer than 86 characters"},
      {without({"opened_at", "signature"}), "missing field `opened_at`"},
      {without({"extensions"}), "missing field `extensions`"},
      {with("x", "1"), std::string("unknown field `x`, expected ") + kSessionKeys},
      // Members are examined in sorted key order: the bad `extensions` comes
      // before the unknown `zz`.
      {with_two("zz", "1", "extensions", "5"),
       "invalid type: integer `5`, expected a map"},
      {with("extensions", R"({"Ab":{}})"), R"(doesn't match pattern "^[a-z][a-z0-9_-]*$")"},
      {with("extensions", R"({"1a":{}})"), R"(doesn't match pattern "^[a-z][a-z0-9_-]*$")"},
      {with("extensions", R"({"a":[]})"), "invalid type: sequence, expected a map"},
      {with("initial_sequence", "-1"), "invalid value: integer `-1`, expected u64"},
      {with("initial_sequence", "1.5"), "invalid type: floating point `1.5`, expected u64"},
      {with("initial_sequence", "1.0"), "invalid type: floating point `1.0`, expected u64"},
      {with("initial_sequence", "18446744073709551615"), ""},
      {with("initiator_peer_id", R"("")"), "shorter than 1 characters"},
      {with("session_id", "7"), "invalid type: integer `7`, expected a string"},
      {with("negotiated_capabilities", "[]"), ""},
      {with("negotiated_capabilities", "[1]"), "invalid type: integer `1`, expected a string"},
      {with("opened_at", R"("2024-01-02 03:04:05+02:00")"), ""},
      {with("opened_at", R"("yesterday")"), "input contains invalid characters"},
      {with("opened_at", "0"),
       "invalid type: integer `0`, expected an RFC 3339 formatted date and time string"},
      {json::Value("s"), R"(invalid type: string "s", expected struct ConnectSession)"},
      {*json::parse(R"([{},0,"i",[],"2024-01-02T03:04:05Z","r","s"])"),
       "invalid length 7, expected struct ConnectSession with 8 elements"},
      {*json::parse(R"([{},0,"i",[],"2024-01-02T03:04:05Z","r","s",")" + kSig + "\"]"), ""},
      {*json::parse(R"([{},0,"i",[],"2024-01-02T03:04:05Z","r","s",")" + kSig + "\",1]"),
       "invalid length 9, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::to_compact(c.input));
    auto r = from_value<ConnectSession>(c.input);
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().display();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.message);
      // Values carry no text, so no error from the value reader may have a position.
      EXPECT_FALSE(r.error().has_position());
    }
  }
}

TEST(ConnectSession, WritesEveryMemberAndTheTimeForms) {
  struct TimeCase {
    // Nanoseconds within the second, each paired with the exact text the writer must produce for
    // it.
    std::uint32_t nanosecond;
    const char* text;
  };
  const TimeCase times[] = {{0, "2024-01-02T03:04:05Z"},
                            {120'000'000, "2024-01-02T03:04:05.120Z"},
                            {120'000, "2024-01-02T03:04:05.000120Z"},
                            {1, "2024-01-02T03:04:05.000000001Z"}};
  for (const TimeCase& t : times) {
    auto s = from_value<ConnectSession>(with("negotiated_capabilities", "[]"));
    ASSERT_TRUE(s.ok());
    // The field is set directly after reading, then must survive writing and reading back. A value
    // of 120000000 is written as three digits, 120000 as six, 1 as nine, and 0 with no fraction.
    s->opened_at.nanosecond = t.nanosecond;
    const std::string expected =
        std::string(R"({"extensions":{},"initial_sequence":0,"initiator_peer_id":"i","negotiated_capabilities":[],"opened_at":")") +
        t.text + R"(","responder_peer_id":"r","session_id":"s","signature":")" + kSig + "\"}";
    EXPECT_EQ(to_compact(*s), expected);
    auto back = from_value<ConnectSession>(*json::parse(to_compact(*s)));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, *s);
  }
}

TEST(ConnectSession, OffsetsAreConvertedToUtc) {
  // The +02:00 offset is removed on reading, so the stored time is two hours earlier and is
  // formatted with Z.
  auto s = from_value<ConnectSession>(with("opened_at", R"("2024-01-02T03:04:05+02:00")"));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(json::format_datetime(s->opened_at), "2024-01-02T01:04:05Z");
}

}  // namespace
