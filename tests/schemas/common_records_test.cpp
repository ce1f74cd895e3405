// Scope and ErrorEnvelope: the two common records, and through them the
// record conventions every record shares.
#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"
#include "schemas/common/error_envelope.hpp"
#include "schemas/common/scope.hpp"

namespace korva::schemas {
namespace {

// Reads T from raw text, expects failure and returns the displayed error, which on this path ends
// with the line and column. If the read succeeds it returns an empty string, so the caller's
// comparison fails as well.
template <class T>
std::string text_err(std::string_view text) {
  auto r = from_text<T>(text);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? std::string() : r.error().display();
}
// Parses the text into a generic JSON value, then reads T from that; errors on this path carry no
// position. The JSON parse itself must succeed, so text that is not valid JSON cannot use this
// helper.
template <class T>
std::string value_err(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  auto r = from_value<T>(*v);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? std::string() : r.error().display();
}
// Reads T from text and returns its compact writing. It also reads the same input through the
// generic value path and requires an equal record. It then requires to_value to give the same JSON
// as reparsing the compact text, so both writers agree. Returns empty on a failed read.
template <class T>
std::string roundtrip(std::string_view text) {
  auto r = from_text<T>(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().display());
  if (!r.ok()) return {};
  std::string compact = to_compact(*r);
  // The value path reads the same record and writes the same members.
  auto v = json::parse(text);
  auto r2 = from_value<T>(*v);
  EXPECT_TRUE(r2.ok()) << text;
  if (r2.ok()) {
    EXPECT_EQ(*r, *r2);
  }
  // Both sides go through to_compact, so the two JSON values are compared as written text.
  EXPECT_EQ(json::to_compact(to_value(*r)), json::to_compact(*json::parse(compact)));
  return compact;
}

// Scope's field names as unknown-field messages list them, in alphabetical order.
constexpr const char* kScopeFields =
    "one of `entry_ids`, `entry_types`, `extensions`, `fork_id`, `scope_id`, `source_id`, "
    "`timeline_event_ids`, `timeline_scale`, `viewpoint`";

TEST(Scope, ReadsAndWritesBack) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Each case is an input and its expected compact output. Output keys are sorted, and null
  // optionals and empty arrays or maps are dropped. An empty scope_id, an empty extension map
  // under a key, and repeated array entries are kept.
  const Case cases[] = {
      {R"({"scope_id":"s"})", R"({"scope_id":"s"})"},
      {R"({"scope_id":""})", R"({"scope_id":""})"},
      {R"({"viewpoint":null,"scope_id":"s","fork_id":null,"source_id":null})", R"({"scope_id":"s"})"},
      {R"({"entry_ids":[],"extensions":{},"scope_id":"s"})", R"({"scope_id":"s"})"},
      {R"({"viewpoint":"me","timeline_scale":"day","timeline_event_ids":["t",""],"source_id":"src",
          "scope_id":"s","fork_id":"f","extensions":{"b":{"y":1},"a":{}},"entry_types":["x"],
          "entry_ids":["e","e"]})",
       R"({"entry_ids":["e","e"],"entry_types":["x"],"extensions":{"a":{},"b":{"y":1}},"fork_id":"f",)"
       R"("scope_id":"s","source_id":"src","timeline_event_ids":["t",""],"timeline_scale":"day","viewpoint":"me"})"},
      // Array form: five elements reach scope_id; the missing tail is absent.
      {R"([[],[],{},null,"s"])", R"({"scope_id":"s"})"},
      {R"([["a"],[],{},"f","s",null,[],null,"v"])", R"({"entry_ids":["a"],"fork_id":"f","scope_id":"s","viewpoint":"v"})"},
      // A repeated key inside extensions keeps the later entry.
      {R"({"scope_id":"s","extensions":{"a":{"x":1},"a":{"x":2}}})", R"({"extensions":{"a":{"x":2}},"scope_id":"s"})"},
  };
  // roundtrip returns empty text on a failed read, so a read failure also shows as a mismatch
  // here.
  for (const auto& c : cases) EXPECT_EQ(roundtrip<Scope>(c.in), c.out) << c.in;
}

TEST(Scope, RejectionTexts) {
  struct Case {
    const char* in;
    std::string text;   // from text (with position)
    std::string value;  // from a generic value (no position); empty: same message without position
  };
  // Columns point at the last character of the offending token: in {"scope_id":null} the final l
  // of null is column 16, and in the duplicate case column 26 is the closing quote of the second
  // key. "-" skips the value path: a generic value cannot hold a repeated key, and a trailing
  // comma is not JSON. Arrays map to fields by position and must reach scope_id at index 4. Ten
  // elements overrun the text reader as trailing characters, but the value path reports invalid
  // length 10.
  const Case cases[] = {
      {R"({"limit":1,"scope_id":"s"})", std::string("unknown field `limit`, expected ") + kScopeFields + " at line 1 column 8", ""},
      // The unknown key wins over the missing field: first fault in reading order.
      {R"({"limit":1})", std::string("unknown field `limit`, expected ") + kScopeFields + " at line 1 column 8", ""},
      {R"({})", "missing field `scope_id` at line 1 column 2", ""},
      {R"({"scope_id":"s","scope_id":"t"})", "duplicate field `scope_id` at line 1 column 26", "-"},
      {R"({"scope_id":null})", "invalid type: null, expected a string at line 1 column 16", ""},
      {R"({"scope_id":"s","viewpoint":""})", "shorter than 1 characters at line 1 column 30", ""},
      {R"({"scope_id":"s","viewpoint":5})", "invalid type: integer `5`, expected a string at line 1 column 29", ""},
      {R"({"scope_id":"s","entry_ids":null})", "invalid type: null, expected a sequence at line 1 column 32", ""},
      {R"({"scope_id":"s","entry_ids":[1]})", "invalid type: integer `1`, expected a string at line 1 column 30", ""},
      {R"({"scope_id":"s","extensions":null})", "invalid type: null, expected a map at line 1 column 33", ""},
      {R"({"scope_id":"s","extensions":{"Bad":{}}})",
       "doesn't match pattern \"^[a-z][a-z0-9_-]*$\" at line 1 column 35", ""},
      {R"({"scope_id":"s","extensions":{"a":1}})", "invalid type: integer `1`, expected a map at line 1 column 35", ""},
      {R"("s")", "invalid type: string \"s\", expected struct Scope at line 1 column 3", ""},
      {R"(true)", "invalid type: boolean `true`, expected struct Scope at line 1 column 4", ""},
      {R"([null,[],{},null,"s"])", "invalid type: null, expected a sequence at line 1 column 5", ""},
      {R"([[],[],{},null])", "invalid length 4, expected struct Scope with 9 elements at line 1 column 15", ""},
      {R"([[],[],{},null,"s",null,[],null,null,1])", "trailing characters at line 1 column 38",
       "invalid length 10, expected fewer elements in array"},
      // A bad element comes before the surplus one, on both paths.
      {R"([null,[],{},null,"s",null,[],null,null,1])", "invalid type: null, expected a sequence at line 1 column 5", ""},
      {R"([[],[],{},null,"s",null,[],null,null,])", "trailing comma at line 1 column 38", "-"},
  };
  for (const auto& c : cases) {
    // Always checks the text path first, including for cases the value path skips.
    std::string t = text_err<Scope>(c.in);
    EXPECT_EQ(t, c.text) << c.in;
    if (c.value == "-") continue;  // not expressible as a generic value
    std::string expected_value = c.value;
    if (expected_value.empty()) expected_value = c.text.substr(0, c.text.rfind(" at line "));
    EXPECT_EQ(value_err<Scope>(c.in), expected_value) << c.in;
  }
}

// Unlike Scope, extensions is written even when empty, while empty details are dropped. Details
// keys are sorted and 2.5 stays as written. The array form takes code, details, extensions and
// message in that order.
TEST(ErrorEnvelope, ReadsAndWritesBack) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"message":"m","extensions":{},"code":"C"})", R"({"code":"C","extensions":{},"message":"m"})"},
      {R"({"code":"","details":{},"extensions":{},"message":""})", R"({"code":"","extensions":{},"message":""})"},
      {R"({"code":"C","details":{"z":[1,2.5],"a":null},"extensions":{"k":{"v":true}},"message":"m"})",
       R"({"code":"C","details":{"a":null,"z":[1,2.5]},"extensions":{"k":{"v":true}},"message":"m"})"},
      {R"(["X",{},{},"m"])", R"({"code":"X","extensions":{},"message":"m"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(roundtrip<ErrorEnvelope>(c.in), c.out) << c.in;
}

TEST(ErrorEnvelope, RejectionTexts) {
  // Value path only, so messages have no position. extensions is required here, and details, when
  // present, must be a map and not null.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"code":"C","message":"m"})", "missing field `extensions`"},
      {R"({"extensions":{}})", "missing field `code`"},
      {R"({"code":"C","details":null,"extensions":{},"message":"m"})", "invalid type: null, expected a map"},
      {R"({"code":"C","details":[],"extensions":{},"message":"m"})", "invalid type: sequence, expected a map"},
      {R"({"code":"C","extensions":{"Bad":{}},"message":"m"})", "doesn't match pattern \"^[a-z][a-z0-9_-]*$\""},
      {R"({"code":"C","extensions":{"a":[]},"message":"m"})", "invalid type: sequence, expected a map"},
      {R"({"code":1,"extensions":{},"message":"m"})", "invalid type: integer `1`, expected a string"},
      {R"({"code":"C","extensions":{},"message":"m","x":1})",
       "unknown field `x`, expected one of `code`, `details`, `extensions`, `message`"},
      {R"(["X"])", "invalid length 2, expected struct ErrorEnvelope with 4 elements"},
      {R"([])", "invalid length 0, expected struct ErrorEnvelope with 4 elements"},
      {R"(["X",{},{}])", "invalid length 3, expected struct ErrorEnvelope with 4 elements"},
      {R"(["X",{},{},"m",1])", "invalid length 5, expected fewer elements in array"},
      {R"(null)", "invalid type: null, expected struct ErrorEnvelope"},
  };
  // value_err expects each input to be valid JSON, which every case here is.
  for (const auto& [in, msg] : cases) EXPECT_EQ(value_err<ErrorEnvelope>(in), msg) << in;
}

TEST(ErrorEnvelope, CanonicalForm) {
  ErrorEnvelope e = from_text<ErrorEnvelope>(
                        R"({"code":"C","details":{"b":1,"a":2.0},"extensions":{"k":{}},"message":"m"})")
                        .value();
  // The canonical text sorts details keys and writes 2.0 as 2.
  EXPECT_EQ(error_envelope_canonical(e), R"({"code":"C","details":{"a":2,"b":1},"extensions":{"k":{}},"message":"m"})");
}

}  // namespace
}  // namespace korva::schemas
