/*
 * Tests for ProjectRequest and for ProjectResponse, the untagged choice between a success form
 * (computable, entry_id, session_id, optional extensions) and an error envelope with optional
 * extensions. Request rows expect the positioned faults of the record reader. Response rows that
 * fit neither form all share one no-match message. Each row runs through run_case, which compares
 * reads from text and from a generic value and checks every success as written compact text.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

#include "schemas/ops/outcome.hpp"
#include "schemas/ops/project_request.hpp"
#include "schemas/ops/project_response.hpp"

namespace korva::schemas {
namespace {

using testing::Case;

// Message for a key that fails the extension-key pattern; table rows add a position after it.
constexpr std::string_view kPattern = R"(doesn't match pattern "^[a-z][a-z0-9_-]*$")";
// Outcome of any response that fits neither form; it has no position, so both reads give it
// unchanged.
constexpr std::string_view kNoMatch = "err data did not match any variant of untagged enum ProjectResponse";

std::string ok(std::string_view compact) { return std::string("ok ").append(compact); }

// state is required and written even when empty, while an empty extensions map is dropped. The
// rows accept empty entry and session ids. Written records sort both top-level keys and the keys
// inside state.
TEST(ProjectRequest, WritesMinimalAndFullRecords) {
  const Case cases[] = {
      // state is written also when empty.
      {R"({"entry_id":"","session_id":"","state":{}})", ok(R"({"entry_id":"","session_id":"","state":{}})")},
      {R"({"state":{"b":[1],"a":{}},"session_id":"s","extensions":{"wire_code":{},"router":{"r":true}},"entry_id":"e"})",
       ok(R"({"entry_id":"e","extensions":{"router":{"r":true},"wire_code":{}},"session_id":"s","state":{"a":{},"b":[1]}})")},
      {R"({"entry_id":"","extensions":{},"session_id":"","state":{}})", ok(R"({"entry_id":"","session_id":"","state":{}})")},
  };
  for (const Case& c : cases) testing::run_case<ProjectRequest>(c);
}

// The array form is [entry_id, extensions, session_id, state], the keys in sorted order.
// extensions is optional in object form but must fill its place here, and must not be null.
TEST(ProjectRequest, ReadsTheArrayForm) {
  const Case cases[] = {
      {R"(["e",{},"s",{}])", ok(R"({"entry_id":"e","session_id":"s","state":{}})")},
      {R"(["e",{"l2-computable":{}},"s",{"k":1}])", ok(R"({"entry_id":"e","extensions":{"l2-computable":{}},"session_id":"s","state":{"k":1}})")},
      {"[]", "err invalid length 0, expected struct ProjectRequest with 4 elements at line 1 column 2"},
      {R"(["e"])", "err invalid length 2, expected struct ProjectRequest with 4 elements at line 1 column 5"},
      {R"(["e",{}])", "err invalid length 2, expected struct ProjectRequest with 4 elements at line 1 column 8"},
      {R"(["e",{},"s"])", "err invalid length 3, expected struct ProjectRequest with 4 elements at line 1 column 12"},
      {R"(["e",null,"s",{}])", "err invalid type: null, expected a map at line 1 column 9"},
      {R"(["e",{},"s",{},1])", "err trailing characters at line 1 column 16",
       "err invalid length 5, expected fewer elements in array"},
      {R"(["e",{},"s",{},])", "err trailing comma at line 1 column 16",
       "unparsable test input: trailing comma at line 1 column 16"},
  };
  for (const Case& c : cases) testing::run_case<ProjectRequest>(c);
}

TEST(ProjectRequest, RefusesBadValues) {
  const Case cases[] = {
      {R"({"entry_id":"","session_id":"","state":null})", "err invalid type: null, expected a map at line 1 column 43"},
      {R"({"entry_id":"","session_id":"","state":"x"})", "err invalid type: string \"x\", expected a map at line 1 column 42"},
      {R"({"entry_id":null,"session_id":"","state":{}})", "err invalid type: null, expected a string at line 1 column 16"},
      {R"({"entry_id":"","session_id":false,"state":{}})", "err invalid type: boolean `false`, expected a string at line 1 column 33"},
      {R"({"entry_id":"","extensions":null,"session_id":"","state":{}})", "err invalid type: null, expected a map at line 1 column 32"},
      {R"({"entry_id":"","extensions":{"a":[]},"session_id":"","state":{}})", "err invalid type: sequence, expected a map at line 1 column 34"},
      {R"({"entry_id":"","extensions":{"a.b":{}},"session_id":"","state":{}})", "err " + std::string(kPattern) + " at line 1 column 34"},
      {R"("x")", "err invalid type: string \"x\", expected struct ProjectRequest at line 1 column 3"},
      {"-2", "err invalid type: integer `-2`, expected struct ProjectRequest at line 1 column 2"},
      {"false", "err invalid type: boolean `false`, expected struct ProjectRequest at line 1 column 5"},
      {"null", "err invalid type: null, expected struct ProjectRequest at line 1 column 4"},
  };
  for (const Case& c : cases) testing::run_case<ProjectRequest>(c);
  // Accepted keys start with a lowercase letter, then use only lowercase letters, digits, '_' or
  // '-'.
  for (std::string_view key : {"router", "wire_code", "l2-computable"}) {
    EXPECT_TRUE(ProjectRequestExtensionsKey::from_str(key).ok()) << key;
  }
  // Refused keys: empty, uppercase, a leading digit, a leading '_' or '-', a dot, a space, or a
  // trailing newline.
  for (std::string_view key : {"", "rOuter", "9a", "_a", "-a", "a.b", "a b", "a\n"}) {
    auto k = ProjectRequestExtensionsKey::from_str(key);
    ASSERT_FALSE(k.ok()) << key;
    EXPECT_EQ(k.error().message, kPattern);
  }
}

// The unknown key State is reported where it is met, at column 8 right after its name, before any
// missing field. Missing fields are reported at the closing brace, in sorted order. A repeated
// state is refused in text, while a parsed value keeps the second one, {"a":1}.
TEST(ProjectRequest, ReportsTheFirstFault) {
  const Case cases[] = {
      {R"({"State":{}})",
       "err unknown field `State`, expected one of `entry_id`, `extensions`, `session_id`, `state` at line 1 column 8"},
      {"{}", "err missing field `entry_id` at line 1 column 2"},
      {R"({"entry_id":""})", "err missing field `session_id` at line 1 column 15"},
      {R"({"entry_id":"","session_id":""})", "err missing field `state` at line 1 column 31"},
      {R"({"state":{},"state":{"a":1},"entry_id":"","session_id":""})", "err duplicate field `state` at line 1 column 19",
       ok(R"({"entry_id":"","session_id":"","state":{"a":1}})")},
  };
  for (const Case& c : cases) testing::run_case<ProjectRequest>(c);
}

// The error form takes an extensions map beside the envelope, and an empty one is not written
// back. In the envelope's array form [code, details, extensions, message], the empty details map
// {} is also left out of the output.
TEST(ProjectResponse, ReadsEitherForm) {
  const Case cases[] = {
      {R"({"computable":{},"entry_id":"","session_id":""})", ok(R"({"computable":{},"entry_id":"","session_id":""})")},
      {R"({"session_id":"s","extensions":{"router":{}},"entry_id":"e","computable":{"b":0,"a":0}})",
       ok(R"({"computable":{"a":0,"b":0},"entry_id":"e","extensions":{"router":{}},"session_id":"s"})")},
      {R"({"error":{"code":"C","extensions":{},"message":"m"},"extensions":{}})", ok(R"({"error":{"code":"C","extensions":{},"message":"m"}})")},
      {R"({"error":["C",{},{"x":{}},"m"],"extensions":{"y":{}}})",
       ok(R"({"error":{"code":"C","extensions":{"x":{}},"message":"m"},"extensions":{"y":{}}})")},
  };
  for (const Case& c : cases) testing::run_case<ProjectResponse>(c);

  // An envelope with an empty code and message still selects the error alternative.
  auto v1 = from_text<ProjectResponse>(R"({"error":{"code":"","extensions":{},"message":""}})");
  ASSERT_TRUE(v1.ok());
  EXPECT_TRUE(std::holds_alternative<ProjectResponseVariant1>(v1->value));
}

// A key from neither form, or keys from both forms, gives no-match. A repeated session_id is
// no-match in text, but a parsed value keeps one copy and reads as success.
TEST(ProjectResponse, RefusesWhatMatchesNeitherForm) {
  const std::string no(kNoMatch);
  const Case cases[] = {
      // The success form has no `state`.
      {R"({"computable":{},"entry_id":"","session_id":"","state":{}})", no},
      {R"({"computable":{},"entry_id":"","session_id":"","error":{"code":"","extensions":{},"message":""}})", no},
      {"{}", no},
      {R"([{},"",{},""])", no},
      {"true", no},
      {R"({"computable":{},"entry_id":"","extensions":{"x.y":{}},"session_id":""})", no},
      {R"({"computable":{},"entry_id":"","session_id":"","session_id":""})", no,
       ok(R"({"computable":{},"entry_id":"","session_id":""})")},
  };
  for (const Case& c : cases) testing::run_case<ProjectResponse>(c);
}

TEST(ProjectResponse, KeepsSyntaxAndTrailingTexts) {
  const Case cases[] = {
      {"{\"computable\":{},", "err EOF while parsing a value at line 1 column 17",
       "unparsable test input: EOF while parsing a value at line 1 column 17"},
      {"{\"computable\":{},\"entry_id\":\"\",\"session_id\":\"\"}\n  }", "err trailing characters at line 2 column 3",
       "unparsable test input: trailing characters at line 2 column 3"},
  };
  for (const Case& c : cases) testing::run_case<ProjectResponse>(c);
}

}  // namespace
}  // namespace korva::schemas
