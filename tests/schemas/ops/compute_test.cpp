/*
 * Reading and writing of ComputeRequest and ComputeResponse is checked through testing::run_case
 * on Case rows. Each row holds an input and the text-path outcome, either "ok " plus compact text
 * or "err " plus a message with position. A third string, where given, is the outcome when the
 * input is first parsed to a generic value, or why that parse fails. ComputeRequest is checked for
 * written forms, the array form, refused values, extension-key patterns and which fault is
 * reported first. ComputeResponse, an untagged union of a result form and an error form, is
 * checked for matching, refusals and kept syntax errors.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

#include "schemas/ops/compute_request.hpp"
#include "schemas/ops/compute_response.hpp"
#include "schemas/ops/outcome.hpp"

namespace korva::schemas {
namespace {

using testing::Case;

// This is the message every refused extension key gives: a lowercase letter first, then lowercase
// letters, digits, "_" or "-".
constexpr std::string_view kPattern = R"(doesn't match pattern "^[a-z][a-z0-9_-]*$")";
// The expectation list names all five ComputeRequest keys in sorted order.
constexpr std::string_view kUnknown =
    "unknown field `Computable`, expected one of `computable`, `entry_id`, `extensions`, `session_id`, `settle`";
// The "err " prefix is already included, so rows can use it as the whole expected outcome.
constexpr std::string_view kNoMatch = "err data did not match any variant of untagged enum ComputeResponse";

// ok builds the success outcome, "ok " followed by the expected compact text.
std::string ok(std::string_view compact) { return std::string("ok ").append(compact); }

// The second row shows output sorting at two levels: extension keys come out as l2-computable,
// router, wire_code, and nested computable keys are sorted too.
TEST(ComputeRequest, WritesMinimalAndFullRecords) {
  const Case cases[] = {
      {R"({"computable":{},"entry_id":"","session_id":""})", ok(R"({"computable":{},"entry_id":"","session_id":""})")},
      {R"({"settle":true,"session_id":"s","extensions":{"wire_code":{},"router":{"r":1},"l2-computable":{}},"entry_id":"e","computable":{"b":1,"a":{"y":2,"x":1}}})",
       ok(R"({"computable":{"a":{"x":1,"y":2},"b":1},"entry_id":"e","extensions":{"l2-computable":{},"router":{"r":1},"wire_code":{}},"session_id":"s","settle":true})")},
      // settle false is written; null reads as absent; an empty extensions
      // map is not written.
      {R"({"computable":{},"entry_id":"","session_id":"","settle":false})",
       ok(R"({"computable":{},"entry_id":"","session_id":"","settle":false})")},
      {R"({"computable":{},"entry_id":"","extensions":{},"session_id":"","settle":null})",
       ok(R"({"computable":{},"entry_id":"","session_id":""})")},
  };
  for (const Case& c : cases) testing::run_case<ComputeRequest>(c);
}

// Array positions follow the key order computable, entry_id, extensions, session_id, settle. Four
// elements suffice, and a null settle is dropped, but a null in the extensions slot is refused.
TEST(ComputeRequest, ReadsTheArrayForm) {
  const Case cases[] = {
      {R"([{},"e",{},"s"])", ok(R"({"computable":{},"entry_id":"e","session_id":"s"})")},
      {R"([{},"e",{"a":{}},"s",null])", ok(R"({"computable":{},"entry_id":"e","extensions":{"a":{}},"session_id":"s"})")},
      {R"([{},"e",{},"s",false])", ok(R"({"computable":{},"entry_id":"e","session_id":"s","settle":false})")},
      {"[]", "err invalid length 0, expected struct ComputeRequest with 5 elements at line 1 column 2"},
      {R"([{},"e"])", "err invalid length 3, expected struct ComputeRequest with 5 elements at line 1 column 8"},
      {R"([{},"e",{}])", "err invalid length 3, expected struct ComputeRequest with 5 elements at line 1 column 11"},
      {R"([{},"e",null,"s"])", "err invalid type: null, expected a map at line 1 column 12"},
      {R"([{},"e",{},"s",null,1])", "err trailing characters at line 1 column 21",
       "err invalid length 6, expected fewer elements in array"},
      {R"([{},"e",{},"s",null,])", "err trailing comma at line 1 column 21",
       "unparsable test input: trailing comma at line 1 column 21"},
  };
  for (const Case& c : cases) testing::run_case<ComputeRequest>(c);
}

// Each column points just past the offending value. For example, session_id 7 ends at column 45,
// and extensions entries must themselves be maps.
TEST(ComputeRequest, RefusesBadValues) {
  const Case cases[] = {
      {R"({"computable":null,"entry_id":"","session_id":""})", "err invalid type: null, expected a map at line 1 column 18"},
      {R"({"computable":[],"entry_id":"","session_id":""})", "err invalid type: sequence, expected a map at line 1 column 15"},
      {R"({"computable":{},"entry_id":null,"session_id":""})", "err invalid type: null, expected a string at line 1 column 32"},
      {R"({"computable":{},"entry_id":"","session_id":7})", "err invalid type: integer `7`, expected a string at line 1 column 45"},
      {R"({"computable":{},"entry_id":"","session_id":"","settle":"yes"})",
       "err invalid type: string \"yes\", expected a boolean at line 1 column 61"},
      {R"({"computable":{},"entry_id":"","extensions":null,"session_id":""})", "err invalid type: null, expected a map at line 1 column 48"},
      {R"({"computable":{},"entry_id":"","extensions":{"a":1},"session_id":""})",
       "err invalid type: integer `1`, expected a map at line 1 column 50"},
      {R"("x")", "err invalid type: string \"x\", expected struct ComputeRequest at line 1 column 3"},
      {"1.5", "err invalid type: floating point `1.5`, expected struct ComputeRequest at line 1 column 3"},
      {"true", "err invalid type: boolean `true`, expected struct ComputeRequest at line 1 column 4"},
      {"null", "err invalid type: null, expected struct ComputeRequest at line 1 column 4"},
  };
  for (const Case& c : cases) testing::run_case<ComputeRequest>(c);
}

TEST(ComputeRequest, ChecksExtensionKeys) {
  // These keys pass both the standalone check and a full request read.
  for (std::string_view key : {"router", "wire_code", "l2-computable", "a"}) {
    EXPECT_TRUE(ComputeRequestExtensionsKey::from_str(key).ok()) << key;
    std::string in = R"({"computable":{},"entry_id":"","extensions":{")" + std::string(key) + R"(":{}},"session_id":""})";
    EXPECT_EQ(testing::text_outcome<ComputeRequest>(in).substr(0, 3), "ok ") << key;
  }
  // "1a", "_a" and "-a" fail on the first character, "Router" on case, and "a.b", "a b" and "a\n"
  // on characters outside the set.
  for (std::string_view key : {"", "Router", "1a", "_a", "-a", "a.b", "a b", "a\n"}) {
    auto k = ComputeRequestExtensionsKey::from_str(key);
    ASSERT_FALSE(k.ok()) << key;
    EXPECT_EQ(k.error().message, kPattern);
  }
  // Inside a record, the key "A" is refused at column 48, which is the end of that key.
  testing::run_case<ComputeRequest>(
      {R"({"computable":{},"entry_id":"","extensions":{"A":{}},"session_id":""})",
       "err " + std::string(kPattern) + " at line 1 column 48"});
}

// An unknown key is reported as soon as it is read, at column 13, the end of "Computable". Missing
// keys are only found at the closing brace, at column 15, 17 or 31 in these rows. A duplicate
// fails on text, but the value path keeps "b".
TEST(ComputeRequest, ReportsTheFirstFault) {
  const Case cases[] = {
      {R"({"Computable":{}})", "err " + std::string(kUnknown) + " at line 1 column 13"},
      {R"({"entry_id":"a","entry_id":"b","computable":{},"session_id":""})", "err duplicate field `entry_id` at line 1 column 26",
       ok(R"({"computable":{},"entry_id":"b","session_id":""})")},
      {R"({"entry_id":""})", "err missing field `computable` at line 1 column 15"},
      {R"({"computable":{}})", "err missing field `entry_id` at line 1 column 17"},
      {R"({"computable":{},"entry_id":""})", "err missing field `session_id` at line 1 column 31"},
      // An unknown key ends the read before a missing key is looked for.
      {R"({"entry_id":"","Computable":1})", "err " + std::string(kUnknown) + " at line 1 column 27"},
  };
  for (const Case& c : cases) testing::run_case<ComputeRequest>(c);
}

// An empty extensions or state map is dropped on output, while non-empty ones are written with
// sorted keys. Any extensions at the outer level are written as well.
TEST(ComputeResponse, ReadsEitherForm) {
  const Case cases[] = {
      {R"({"computable":{},"entry_id":"","session_id":""})", ok(R"({"computable":{},"entry_id":"","session_id":""})")},
      {R"({"computable":{"a":1},"entry_id":"e","extensions":{},"session_id":"s","state":{}})",
       ok(R"({"computable":{"a":1},"entry_id":"e","session_id":"s"})")},
      {R"({"state":{"z":1,"a":[]},"session_id":"s","extensions":{"x":{"b":2}},"entry_id":"e","computable":{"a":1}})",
       ok(R"({"computable":{"a":1},"entry_id":"e","extensions":{"x":{"b":2}},"session_id":"s","state":{"a":[],"z":1}})")},
      {R"({"error":{"code":"C","extensions":{},"message":"m"}})", ok(R"({"error":{"code":"C","extensions":{},"message":"m"}})")},
      {R"({"extensions":{"k":{}},"error":{"message":"m","details":{"d":1},"extensions":{"e":{}},"code":""}})",
       ok(R"({"error":{"code":"","details":{"d":1},"extensions":{"e":{}},"message":"m"},"extensions":{"k":{}}})")},
      // The nested envelope keeps its array form.
      {R"({"error":["C",{"d":1},{},"m"]})", ok(R"({"error":{"code":"C","details":{"d":1},"extensions":{},"message":"m"}})")},
  };
  for (const Case& c : cases) testing::run_case<ComputeResponse>(c);

  // holds_alternative confirms which variant each form fills, not just that reading succeeded.
  auto v0 = from_text<ComputeResponse>(R"({"computable":{},"entry_id":"","session_id":""})");
  ASSERT_TRUE(v0.ok());
  EXPECT_TRUE(std::holds_alternative<ComputeResponseVariant0>(v0->value));
  auto v1 = from_text<ComputeResponse>(R"({"error":{"code":"","extensions":{},"message":""}})");
  ASSERT_TRUE(v1.ok());
  EXPECT_TRUE(std::holds_alternative<ComputeResponseVariant1>(v1->value));
}

// Rows fail for several reasons: keys of both forms together, a null state, an envelope missing
// message, or a bad extension key. The bad key reports the union mismatch instead of the pattern
// text. Array forms are refused at the top level even when their element count fits a form.
TEST(ComputeResponse, RefusesWhatMatchesNeitherForm) {
  const std::string no(kNoMatch);
  const Case cases[] = {
      {R"({"computable":{},"entry_id":"","session_id":"","error":{"code":"","extensions":{},"message":""}})", no},
      {"{}", no},
      {"[]", no},
      {R"([{},"",{},""])", no},
      {R"(["C",{},{},"m"])", no},
      {R"("x")", no},
      {"1", no},
      {"null", no},
      {R"({"computable":{},"entry_id":"","session_id":"","state":null})", no},
      {R"({"computable":{},"entry_id":"","extensions":{"Bad":{}},"session_id":""})", no},
      {R"({"computable":{},"entry_id":"","extensions":null,"session_id":""})", no},
      {R"({"error":{"code":"","extensions":{}}})", no},
      {R"({"error":null})", no},
      // A key repeated in text fails the form; the same input read into a
      // generic value first keeps the later occurrence and matches.
      {R"({"computable":{},"entry_id":"a","entry_id":"b","session_id":""})", no,
       ok(R"({"computable":{},"entry_id":"b","session_id":""})")},
      {R"({"error":{"code":"","code":"c","extensions":{},"message":""}})", no,
       ok(R"({"error":{"code":"c","extensions":{},"message":""}})")},
  };
  for (const Case& c : cases) testing::run_case<ComputeResponse>(c);
}

// Empty input reports column 0, and trailing whitespace after a complete value is accepted.
TEST(ComputeResponse, KeepsSyntaxAndTrailingTexts) {
  const Case cases[] = {
      {"", "err EOF while parsing a value at line 1 column 0", "unparsable test input: EOF while parsing a value at line 1 column 0"},
      {R"({"computable":{},"entry_id":)", "err EOF while parsing a value at line 1 column 28",
       "unparsable test input: EOF while parsing a value at line 1 column 28"},
      {R"({"error":{"code":"","extensions":{},"message":""}} x)", "err trailing characters at line 1 column 52",
       "unparsable test input: trailing characters at line 1 column 52"},
      {"{\"error\":{\"code\":\"\",\"extensions\":{},\"message\":\"\"}} \n\t\r ",
       ok(R"({"error":{"code":"","extensions":{},"message":""}})")},
  };
  for (const Case& c : cases) testing::run_case<ComputeResponse>(c);
}

}  // namespace
}  // namespace korva::schemas
