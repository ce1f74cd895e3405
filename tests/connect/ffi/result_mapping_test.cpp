/*
 * Tests how operation outcomes are turned into the foreign-call forms. A reject keeps its code
 * name and message. From its details, only a string "kind" and a "wire_code" are carried over;
 * other keys and non-string kinds are dropped. parse_json_field turns text into a typed value, or
 * into an INVALID_INPUT reject whose message starts with "invalid <label> JSON: ". A successful
 * result becomes compact JSON.
 */
#include "connect/ffi/result_mapping.hpp"

#include <gtest/gtest.h>

#include "schemas/common/scope.hpp"
#include "schemas/data/knowledge_entry.hpp"

namespace korva::ffi {
namespace {

using operations::KorvaReject;
using operations::KorvaRejectCode;

// Dereferences the parse result unchecked, so the text must be a valid JSON object.
json::Object details(std::string_view text) { return json::parse(text)->as_object(); }

TEST(MapKorvaReject, OnlyStringKindAndWireCodeCross) {
  struct Case {
    const char* what;
    KorvaReject reject;
    FfiError expected;
  };
  const std::vector<Case> cases = {
      {"kind kept, op dropped", {KorvaRejectCode::InternalError, "t", details(R"({"kind":"timeout","op":"port.rule.list"})")},
       FfiError::rejected("INTERNAL_ERROR", "t", "timeout")},
      {"a kind that is not a string", {KorvaRejectCode::InvalidInput, "m", details(R"({"kind":5})")},
       FfiError::rejected("INVALID_INPUT", "m")},
      {"no details", {KorvaRejectCode::RevisionConflict, "r", std::nullopt}, FfiError::rejected("REVISION_CONFLICT", "r")},
      {"wire code", {KorvaRejectCode::CapabilityPortMissing, "c", details(R"({"wire_code":"op_unsupported"})")},
       FfiError::rejected("CAPABILITY_PORT_MISSING", "c", std::nullopt, "op_unsupported")},
  };
  for (const Case& c : cases) EXPECT_EQ(map_korva_reject(c.reject), c.expected) << c.what;
}

TEST(ParseJsonField, ToolArgumentsTakeAnyValueButNothingAfterIt) {
  // Scalars, null and arrays are all accepted, and whitespace around the value is ignored.
  for (const char* ok : {"5", "null", "[1,2]", " {\"a\":1} "}) EXPECT_TRUE(parse_json_field<json::Value>(ok, "tool arguments").ok()) << ok;
  // A complete value followed by more non-space text is rejected.
  auto r = parse_json_field<json::Value>("{} x", "tool arguments");
  ASSERT_FALSE(r.ok());
  const auto* rej = r.error().as_rejected();
  ASSERT_NE(rej, nullptr);
  EXPECT_EQ(rej->code, "INVALID_INPUT");
  EXPECT_EQ(rej->message.rfind("invalid tool arguments JSON: ", 0), 0u) << rej->message;
  EXPECT_EQ(rej->kind, std::nullopt);
  EXPECT_EQ(rej->wire_code, std::nullopt);

  // Empty text fails for a schema type too, and the given label names it in the message.
  auto scope = parse_json_field<schemas::Scope>("", "scope");
  ASSERT_FALSE(scope.ok());
  EXPECT_EQ(scope.error().as_rejected()->message.rfind("invalid scope JSON: ", 0), 0u);
}

TEST(MapKorvaResult, SuccessIsCompactJson) {
  EXPECT_EQ(*map_korva_result(operations::KorvaResult<std::vector<schemas::KnowledgeEntry>>({})), "[]");
  auto v = json::parse(R"({ "b": 1, "a": [true, null] })");
  // Spaces are removed and the keys come out reordered, so "b" follows "a".
  EXPECT_EQ(*map_korva_result(operations::KorvaResult<json::Value>(*v)), R"({"a":[true,null],"b":1})");
  // A failed result maps to the same error that map_korva_reject gives.
  auto rej = map_korva_result(operations::KorvaResult<json::Value>(
      operations::korva_reject(KorvaRejectCode::InvalidInput, "no")));
  EXPECT_EQ(rej.error(), FfiError::rejected("INVALID_INPUT", "no"));
}

}  // namespace
}  // namespace korva::ffi
