// Lists of data records (the form in which the port operations carry them):
// read element by element, the first failing element ends the read with its
// own text; written as a JSON array in list order, "[]" when empty.
#include <gtest/gtest.h>

#include <vector>

#include "data_cases.hpp"
#include "schemas/data/finding.hpp"
#include "schemas/data/knowledge_entry.hpp"
#include "schemas/data/rule.hpp"
#include "schemas/data/timeline_event.hpp"

namespace korva::schemas {
namespace {

using data_test::check;
using data_test::readers_of;
using data_test::Row;

// A vector is neither a record nor a union, so name_of gives these readers the name "list".
constexpr auto kEntries = readers_of<std::vector<KnowledgeEntry>>();
constexpr auto kEvents = readers_of<std::vector<TimelineEvent>>();
constexpr auto kRules = readers_of<std::vector<Rule>>();
constexpr auto kFindings = readers_of<std::vector<Finding>>();

TEST(DataLists, ReadAndWritten) {
  // The second entry comes in array form, read by position in sorted key order: body,
  // canonical_name, created_at, disclosure, entry_id and so on, up to status as the 13th element.
  // The trailing updated_at is left off, and the empty modules object is not written back. Error
  // columns count from the start of the whole list text, so column 142 falls inside the second
  // element. Two equal events are both kept. For `[[]]`, length 1 is reported because description,
  // at position 1, is the first required position missing.
  const Row rows[] = {
      {kEntries, " [ ] ", "ok []"},
      {kEntries,
       R"([{"body":{},"canonical_name":"b","entry_id":"2","entry_type":"","extensions":{},"schema_version":1,"status":""},)"
       R"([{},"a",null,null,"1","",{},{},null,null,1,null,""]])",
       R"(ok [{"body":{},"canonical_name":"b","entry_id":"2","entry_type":"","extensions":{},"schema_version":1,"status":""},)"
       R"({"body":{},"canonical_name":"a","entry_id":"1","entry_type":"","extensions":{},"schema_version":1,"status":""}])"},
      {kEntries,
       R"([{"body":{},"canonical_name":"b","entry_id":"2","entry_type":"","extensions":{},"schema_version":1,"status":""},)"
       R"({"body":{},"canonical_name":"","entry_id":"1","entry_type":"","extensions":{},"schema_version":1,"status":""}])", "err shorter than 1 characters at line 1 column 142"},
      {kEntries, "{}", "err invalid type: map, expected a sequence at line 1 column 1"},
      {kEvents, "[]", "ok []"},
      {kEvents,
       R"([{"canonical_name":"c","extensions":{},"schema_version":1,"timeline_event_id":"2"},)"
       R"({"canonical_name":"c","extensions":{},"schema_version":1,"timeline_event_id":"2"}])",
       R"(ok [{"canonical_name":"c","extensions":{},"schema_version":1,"timeline_event_id":"2"},)"
       R"({"canonical_name":"c","extensions":{},"schema_version":1,"timeline_event_id":"2"}])"},
      {kEvents, R"([{"canonical_name":"c","extensions":{},"schema_version":1,"timeline_event_id":""},5])", "err invalid type: integer `5`, expected struct TimelineEvent at line 1 column 83"},
      {kEvents, "null", "err invalid type: null, expected a sequence at line 1 column 4"},
      {kRules, "[]", "ok []"},
      {kRules,
       R"([{"canonical_name":"n","extensions":{},"kind":"k","rule_id":"","schema_version":1},)"
       R"({"canonical_name":"n","extensions":{},"rule_id":"","schema_version":1}])", "err missing field `kind` at line 1 column 153"},
      {kRules, R"({"canonical_name":"n"})", "err invalid type: map, expected a sequence at line 1 column 1"},
      {kFindings, "[]", "ok []"},
      {kFindings,
       R"([{"description":"","extensions":{},"finding_id":"","schema_version":1,"severity":"","status":"","title":""},)"
       R"({"description":"","extensions":{},"finding_id":"","schema_version":1,"severity":"","status":""}])", "err missing field `title` at line 1 column 203"},
      {kFindings, R"({"title":""})", "err invalid type: map, expected a sequence at line 1 column 1"},
      {kFindings, "[[]]", "err invalid length 1, expected struct Finding with 14 elements at line 1 column 3"},
  };
  // check also round-trips every ok outcome, through the compact writer and through the value
  // writer.
  for (const Row& r : rows) check(r);
}

// from_bytes checks the input as UTF-8 before reading. A lone 0xff byte ends the read with
// "invalid unicode code point", while a valid two-byte sequence is kept as the same two bytes in
// canonical_name.
TEST(DataLists, BytesMustBeUtf8) {
  constexpr std::string_view bytes =
      "[{\"body\":{},\"canonical_name\":\"\xff\",\"entry_id\":\"\",\"entry_type\":\"\",\"extensions\":{},"
      "\"schema_version\":1,\"status\":\"\"}]";
  // The bad byte sits inside a string value of the first element, and the whole list read fails.
  auto r = from_bytes<std::vector<KnowledgeEntry>>(bytes);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "invalid unicode code point");
  auto ok = from_bytes<std::vector<KnowledgeEntry>>(
      "[{\"body\":{},\"canonical_name\":\"\xc3\xa9\",\"entry_id\":\"\",\"entry_type\":\"\",\"extensions\":{},"
      "\"schema_version\":1,\"status\":\"\"}]");
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_EQ(ok->at(0).canonical_name.as_str(), "\xc3\xa9");
}

}  // namespace
}  // namespace korva::schemas
