// The untagged unions of the data records: an attribute's value (string,
// then number, then boolean) and a module's value (object, then array). A
// union read as the whole input reports no position when nothing matches;
// inside a record it gets the record's position; syntax errors keep their
// own text and position.
#include <gtest/gtest.h>

#include "data_cases.hpp"
#include "schemas/data/knowledge_entry.hpp"
#include "schemas/data/timeline_event.hpp"

namespace korva::schemas {
namespace {

using data_test::check;
using data_test::readers_of;
using data_test::Row;

// There are readers for each bare union, read as the whole input, and for the records that hold
// one, where the same failures gain a position.
constexpr auto kValue = readers_of<KnowledgeEntryBodyAttributesItemValue>();
constexpr auto kEntryModule = readers_of<KnowledgeEntryModulesValue>();
constexpr auto kEventModule = readers_of<TimelineEventModulesValue>();
constexpr auto kAttr = readers_of<KnowledgeEntryBodyAttributesItem>();
constexpr auto kEntry = readers_of<KnowledgeEntry>();
constexpr auto kEvent = readers_of<TimelineEvent>();

// The number alternative is a double, so 5 is written back as 5.0 and 1e16 as 1e+16, and the
// largest u64 is rounded to 1.8446744073709552e+19. Because null, arrays and objects match none of
// the string, number or boolean alternatives, they fail with no position. The rows with a fourth
// field are the syntax errors, and their message keeps its own position.
TEST(DataUnions, AttributeValue) {
  // Inside an attribute, the position is the end of the failed value: in
  // {"trait_type":"x","value":[1]} the closing bracket is column 29, and {} ends at 28. The array
  // row is read by position, and its null second slot is left out of the written record.
  const Row rows[] = {
      {kValue, R"("5")", R"(ok "5")"},
      {kValue, R"("")", R"(ok "")"},
      {kValue, "5", "ok 5.0"},
      {kValue, "-5", "ok -5.0"},
      {kValue, "0.5", "ok 0.5"},
      {kValue, "1e16", "ok 1e+16"},
      {kValue, "0.000001", "ok 1e-6"},
      {kValue, "18446744073709551615", "ok 1.8446744073709552e+19"},
      {kValue, "true", "ok true"},
      {kValue, "false", "ok false"},
      {kValue, "null", "err data did not match any variant of untagged enum KnowledgeEntryBodyAttributesItemValue"},
      {kValue, "[1]", "err data did not match any variant of untagged enum KnowledgeEntryBodyAttributesItemValue"},
      {kValue, "{}", "err data did not match any variant of untagged enum KnowledgeEntryBodyAttributesItemValue"},
      {kValue, "1e400", "err number out of range at line 1 column 5", "-"},
      {kValue, R"( "x" y)", "err trailing characters at line 1 column 6", "-"},
      {kValue, "[1,]", "err trailing comma at line 1 column 4", "-"},
      // Inside an attribute the record adds the position.
      {kAttr, R"({"trait_type":"x","value":[1]})", "err data did not match any variant of untagged enum KnowledgeEntryBodyAttributesItemValue at line 1 column 29"},
      {kAttr, R"({"trait_type":"x","value":{}})", "err data did not match any variant of untagged enum KnowledgeEntryBodyAttributesItemValue at line 1 column 28"},
      {kAttr, R"({"trait_type":"x","value":"\q"})", "err invalid escape at line 1 column 29", "-"},
      {kAttr, R"(["d",null,"x",5])", R"(ok {"display_type":"d","trait_type":"x","value":5.0})"},
  };
  // Each row is checked through both readers of its type.
  for (const Row& r : rows) check(r);
  // The alternative is kept as read.
  auto v = from_text<KnowledgeEntryBodyAttributesItemValue>(R"("5")");
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(std::holds_alternative<std::string>(v->value));
  v = from_text<KnowledgeEntryBodyAttributesItemValue>("5");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(std::get<double>(v->value), 5.0);
}

// Module values keep any object or array content. Nested keys are written back sorted (b,a becomes
// a,b), and numbers keep their written form: 1 stays 1 and 1.0 stays 1.0, unlike the attribute
// value, which widens every number to a double. Scalars and null match no alternative.
TEST(DataUnions, ModuleValue) {
  // In a record the position is the end of the bad map value: in {"modules":{"m":"s"}} the string
  // ends at column 19, and null ends at 20. In the event row the first module {} passes and 5
  // fails at column 24.
  const Row rows[] = {
      {kEntryModule, "{}", "ok {}"},
      {kEntryModule, "[]", "ok []"},
      {kEntryModule, R"({"b":1,"a":[null,1.0]})", R"(ok {"a":[null,1.0],"b":1})"},
      {kEntryModule, R"([{"b":1,"a":2},3])", R"(ok [{"a":2,"b":1},3])"},
      {kEntryModule, R"("s")", "err data did not match any variant of untagged enum KnowledgeEntryModulesValue"},
      {kEntryModule, "1", "err data did not match any variant of untagged enum KnowledgeEntryModulesValue"},
      {kEntryModule, "true", "err data did not match any variant of untagged enum KnowledgeEntryModulesValue"},
      {kEntryModule, "null", "err data did not match any variant of untagged enum KnowledgeEntryModulesValue"},
      {kEventModule, "{}", "ok {}"},
      {kEventModule, "[[]]", "ok [[]]"},
      {kEventModule, "false", "err data did not match any variant of untagged enum TimelineEventModulesValue"},
      {kEventModule, R"("")", "err data did not match any variant of untagged enum TimelineEventModulesValue"},
      // Inside a record the map reader adds the position.
      {kEntry, R"({"modules":{"m":"s"}})", "err data did not match any variant of untagged enum KnowledgeEntryModulesValue at line 1 column 19"},
      {kEntry, R"({"modules":{"m":null}})", "err data did not match any variant of untagged enum KnowledgeEntryModulesValue at line 1 column 20"},
      {kEvent, R"({"modules":{"a":{},"b":5}})", "err data did not match any variant of untagged enum TimelineEventModulesValue at line 1 column 24"},
  };
  // Each row is checked through both readers of its type.
  for (const Row& r : rows) check(r);
}

}  // namespace
}  // namespace korva::schemas
