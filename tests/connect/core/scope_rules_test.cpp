/*
 * Table-tests scope validation for the three scope-taking list operations. For each payload it
 * checks the reject text or the parsed scope, and for every row it checks whether
 * requires_ownership_capability asks for the ownership capability. Rows cover other operations,
 * missing or malformed scopes, viewpoint rules and the positional array form. A second test shows
 * the array and object forms yield equal scopes, and a third pins which op names take a scope.
 */
#include "connect/core/scope_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.hpp"

namespace korva::connect::core {
namespace {

constexpr std::string_view kLke = kOpListKnowledgeEntries;
constexpr std::string_view kLte = kOpListTimelineEvents;
constexpr std::string_view kFork = kOpListForkTimelineEvents;

json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Every rejection message is the op name and the reason joined this way, e.g. invalid
// port.scope.list_knowledge_entries payload: missing scope.
std::string reject_text(std::string_view op, std::string_view reason) {
  return "invalid " + std::string(op) + " payload: " + std::string(reason);
}

// One table row: op and raw payload text in, expected validation outcome and ownership answer out.
struct Case {
  const char* name;
  std::string_view op;
  const char* payload;
  // Outcome of validate_scope_declaration: a reject reason, or success with a
  // scope (has_scope) or without one.
  const char* reason;
  bool has_scope;
  // Expected result of requires_ownership_capability, checked for rejected payloads too.
  bool ownership;
};

TEST(ScopeRules, ValidateAndOwnership) {
  // Any viewpoint that is present but not a non-empty string is refused with this text, whether it
  // is empty, null or a number.
  constexpr const char* kViewpoint = "scope.viewpoint must be a non-empty string";
  const std::vector<Case> cases = {
      {"other op", "port.rule.list", "{}", nullptr, false, false},
      {"other op, scope with viewpoint", "port.rule.list", R"({"scope":{"scope_id":"s","viewpoint":"me"}})",
       nullptr, false, false},
      {"other op, not an object", "port.rule.list", "5", nullptr, false, false},
      {"op with a trailing blank", "port.scope.list_knowledge_entries ",
       R"({"scope":{"scope_id":"s","viewpoint":"me"}})", nullptr, false, false},
      {"empty payload", kLke, "{}", "missing scope", false, false},
      {"array payload", kLke, "[]", "missing scope", false, false},
      {"null payload", kLte, "null", "missing scope", false, false},
      {"no viewpoint", kLke, R"({"scope":{"scope_id":"s"}})", nullptr, true, false},
      {"viewpoint", kLke, R"({"scope":{"scope_id":"s","viewpoint":"me"}})", nullptr, true, true},
      {"viewpoint, timeline", kLte, R"({"scope":{"scope_id":"s","viewpoint":"me"}})", nullptr, true, true},
      {"viewpoint, fork", kFork, R"({"scope":{"scope_id":"s","fork_id":"f","viewpoint":"me"}})", nullptr, true, true},
      {"empty viewpoint", kFork, R"({"scope":{"scope_id":"s","viewpoint":""}})", kViewpoint, false, false},
      {"null viewpoint", kFork, R"({"scope":{"scope_id":"s","viewpoint":null}})", kViewpoint, false, false},
      {"number viewpoint", kFork, R"({"scope":{"scope_id":"s","viewpoint":5}})", kViewpoint, false, false},
      {"viewpoint checked before the reader", kLke, R"({"scope":{"viewpoint":""}})", kViewpoint, false, false},
      {"null scope", kLte, R"({"scope":null})", "invalid type: null, expected struct Scope", false, false},
      {"scope without scope_id", kLte, R"({"scope":{}})", "missing field `scope_id`", false, false},
      {"unreadable scope declaring a viewpoint", kLte, R"({"scope":{"viewpoint":"me"}})",
       "missing field `scope_id`", false, true},
      {"bad extension", kLke, R"({"scope":{"scope_id":"s","extensions":{"A":{}}}})",
       R"(doesn't match pattern "^[a-z][a-z0-9_-]*$")", false, false},
      // The array form: the viewpoint is its last position. A viewpoint
      // declared this way needs "ke-ownership" like the object form.
      {"array form with viewpoint", kLke, R"({"scope":[[],[],{},null,"s",null,[],null,"me"]})", nullptr,
       true, true},
      {"array form with viewpoint, fork", kFork, R"({"scope":[[],[],{},"f","s",null,[],null,"me"]})",
       nullptr, true, true},
      {"array form, null viewpoint", kLke, R"({"scope":[[],[],{},null,"s",null,[],null,null]})", nullptr,
       true, false},
      {"array form, no viewpoint", kLte, R"({"scope":[[],[],{},null,"s"]})", nullptr, true, false},
      {"array form, empty viewpoint", kLke, R"({"scope":[[],[],{},null,"s",null,[],null,""]})",
       "shorter than 1 characters", false, false},
      {"array form too short", kLke, R"({"scope":[[],[]]})",
       "invalid length 4, expected struct Scope with 9 elements", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // parse calls value(), so a malformed payload literal fails here instead of reaching the rule
    // under test.
    const json::Value payload = parse(c.payload);
    auto r = validate_scope_declaration(c.op, payload);
    if (c.reason != nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, operations::KorvaRejectCode::InvalidInput);
      EXPECT_EQ(r.error().message, reject_text(c.op, c.reason));
      // Rejections carry only a code and a message, with no details.
      EXPECT_FALSE(r.error().details.has_value());
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message;
      // has_scope false means the op takes no scope and its payload is not inspected, as the
      // port.rule.list rows with a non-object payload show.
      EXPECT_EQ(r->has_value(), c.has_scope);
      // The two functions agree on every scope that passes.
      if (r->has_value()) {
        EXPECT_EQ((*r)->viewpoint.has_value(), c.ownership);
      }
    }
    // Ownership can be true even when validation fails: the row with a viewpoint but no scope_id
    // is rejected yet still reports true, so this check reads the declared viewpoint without
    // needing a readable scope.
    EXPECT_EQ(requires_ownership_capability(c.op, payload), c.ownership);
  }
}

// Object keys and array positions fill the same fields: position 0 is entry_ids, 3 fork_id, 4
// scope_id and 8 viewpoint, and the other positions hold empty or null values.
TEST(ScopeRules, ArrayAndObjectFormsReadAlike) {
  auto object = validate_scope_declaration(
      kLke, parse(R"({"scope":{"scope_id":"s","fork_id":"f","viewpoint":"me","entry_ids":["e"]}})"));
  auto array = validate_scope_declaration(kLke, parse(R"({"scope":[["e"],[],{},"f","s",null,[],null,"me"]})"));
  ASSERT_TRUE(object.ok() && array.ok());
  ASSERT_TRUE(object->has_value());
  // Compares the whole scope, so any field that one form reads differently fails here.
  EXPECT_EQ(**object, **array);
  EXPECT_EQ((*array)->viewpoint->as_str(), "me");
}

TEST(ScopeRules, TakesScope) {
  EXPECT_TRUE(takes_scope("port.scope.list_knowledge_entries"));
  EXPECT_TRUE(takes_scope("port.scope.list_timeline_events"));
  EXPECT_TRUE(takes_scope("port.fork.list_timeline_events"));
  // Op names match exactly: the fork variant of the knowledge list, a capitalised prefix and the
  // empty string all take no scope.
  EXPECT_FALSE(takes_scope("port.fork.list_knowledge_entries"));
  EXPECT_FALSE(takes_scope("Port.scope.list_timeline_events"));
  EXPECT_FALSE(takes_scope(""));
}

}  // namespace
}  // namespace korva::connect::core
