// The array form of every data record: how short an array may be, the
// invalid-length texts (the position of the first required field the array
// lacks, not its length), and arrays longer than the record.
#include <gtest/gtest.h>

#include "data_readers.hpp"

namespace korva::schemas {
namespace {

using data_test::check;
using data_test::readers_of;
using data_test::Row;

using namespace data_test::records;

// Each row gives a record kind, an array text and the expected result, starting with "ok" and the
// compact form, or "err" and the message. Text errors end with a position, which is the column of
// the closing bracket where the array ran out. For example, SourceAnchor "[{}]" reports column 4
// and length 3: indices 1 and 2 are optional, and index 3 is the first required element missing. A
// second result string gives the parsed-value reader's answer where it differs.
TEST(DataArrayForm, Lengths) {
  // Nulls in optional slots are dropped from the "ok" output. A KnowledgeEntry read with 14
  // elements, the last being null, still gives the 13-element result. In the Finding rows, a null
  // where a map is required fails with a type error rather than a length error. Too-long arrays
  // differ by path: text reports trailing characters just after the record's last element, while
  // the value reports the full array length. The trailing-comma row carries "-" as its second
  // result, since that text is not valid JSON.
  const Row rows[] = {
      {kAnchor, "[]", "err invalid length 0, expected struct SourceAnchor with 6 elements at line 1 column 2"},
      {kAnchor, "[{}]", "err invalid length 3, expected struct SourceAnchor with 6 elements at line 1 column 4"},
      {kAnchor, "[{},null,null]", "err invalid length 3, expected struct SourceAnchor with 6 elements at line 1 column 14"},
      {kAnchor, "[{},null,null,1]", "err invalid length 4, expected struct SourceAnchor with 6 elements at line 1 column 16"},
      {kAnchor, R"([{},null,null,1,"s"])", R"(ok {"extensions":{},"schema_version":1,"source_id":"s"})"},
      {kAnchor, R"([{},null,null,1,"s",null,null])", "err trailing characters at line 1 column 26", "err invalid length 7, expected fewer elements in array"},
      {kAnchor, R"([{},null,null,1,"s",null,])", "err trailing comma at line 1 column 26", "-"},
      {kSpan, "[]", "err invalid length 0, expected struct SourceAnchorSpan with 2 elements at line 1 column 2"},
      {kSpan, "[1]", "err invalid length 1, expected struct SourceAnchorSpan with 2 elements at line 1 column 3"},
      {kSpan, "[1,2,3]", "err trailing characters at line 1 column 6", "err invalid length 3, expected fewer elements in array"},
      {kBody, R"([[],{},{},null,[],null])", "err trailing characters at line 1 column 19", "err invalid length 6, expected fewer elements in array"},
      {kAttr, "[null,null]", "err invalid length 2, expected struct KnowledgeEntryBodyAttributesItem with 4 elements at line 1 column 11"},
      {kAttr, R"([null,null,"t"])", "err invalid length 3, expected struct KnowledgeEntryBodyAttributesItem with 4 elements at line 1 column 15"},
      {kAttr, R"([null,null,"t",1,2])", "err trailing characters at line 1 column 18", "err invalid length 5, expected fewer elements in array"},
      {kEntry, "[]", "err invalid length 0, expected struct KnowledgeEntry with 14 elements at line 1 column 2"},
      {kEntry, "[{}]", "err invalid length 1, expected struct KnowledgeEntry with 14 elements at line 1 column 4"},
      {kEntry, R"([{},"c"])", "err invalid length 4, expected struct KnowledgeEntry with 14 elements at line 1 column 8"},
      {kEntry, R"([{},"c",null,null])", "err invalid length 4, expected struct KnowledgeEntry with 14 elements at line 1 column 18"},
      {kEntry, R"([{},"c",null,null,"e"])", "err invalid length 5, expected struct KnowledgeEntry with 14 elements at line 1 column 22"},
      {kEntry, R"([{},"c",null,null,"e","t"])", "err invalid length 6, expected struct KnowledgeEntry with 14 elements at line 1 column 26"},
      {kEntry, R"([{},"c",null,null,"e","t",{}])", "err invalid length 10, expected struct KnowledgeEntry with 14 elements at line 1 column 29"},
      {kEntry, R"([{},"c",null,null,"e","t",{},{},null,null])", "err invalid length 10, expected struct KnowledgeEntry with 14 elements at line 1 column 42"},
      {kEntry, R"([{},"c",null,null,"e","t",{},{},null,null,1])", "err invalid length 12, expected struct KnowledgeEntry with 14 elements at line 1 column 44"},
      {kEntry, R"([{},"c",null,null,"e","t",{},{},null,null,1,null])", "err invalid length 12, expected struct KnowledgeEntry with 14 elements at line 1 column 49"},
      {kEntry, R"([{},"c",null,null,"e","t",{},{},null,null,1,null,"s"])", R"(ok {"body":{},"canonical_name":"c","entry_id":"e","entry_type":"t","extensions":{},"schema_version":1,"status":"s"})"},
      {kEntry, R"([{},"c",null,null,"e","t",{},{},null,null,1,null,"s",null])", R"(ok {"body":{},"canonical_name":"c","entry_id":"e","entry_type":"t","extensions":{},"schema_version":1,"status":"s"})"},
      {kEntry, R"([{},"c",null,null,"e","t",{},{},null,null,1,null,"s",null,null])", "err trailing characters at line 1 column 59", "err invalid length 15, expected fewer elements in array"},
      {kLog, "[]", "err invalid length 0, expected struct TimelineEventComputableLogsItem with 5 elements at line 1 column 2"},
      {kLog, "[[]]", "err invalid length 1, expected struct TimelineEventComputableLogsItem with 5 elements at line 1 column 4"},
      {kLog, R"([[],""])", "err invalid length 2, expected struct TimelineEventComputableLogsItem with 5 elements at line 1 column 7"},
      {kLog, R"([[],"","2024-01-02T03:04:05Z"])", R"(ok {"changes":[],"entry_id":"","logged_at":"2024-01-02T03:04:05Z"})"},
      {kChange, "[]", "err invalid length 1, expected struct TimelineEventComputableLogsItemChangesItem with 3 elements at line 1 column 2"},
      {kChange, R"(["a"])", "err invalid length 1, expected struct TimelineEventComputableLogsItemChangesItem with 3 elements at line 1 column 5"},
      {kChange, R"([null,"a"])", R"(ok {"path":"a"})"},
      {kEvent, "[]", "err invalid length 0, expected struct TimelineEvent with 16 elements at line 1 column 2"},
      {kEvent, R"(["c",[],null])", "err invalid length 4, expected struct TimelineEvent with 16 elements at line 1 column 13"},
      {kEvent, R"(["c",[],null,null,{}])", "err invalid length 10, expected struct TimelineEvent with 16 elements at line 1 column 21"},
      {kEvent, R"(["c",[],null,null,{},null,{},null,null,[]])", "err invalid length 10, expected struct TimelineEvent with 16 elements at line 1 column 42"},
      {kEvent, R"(["c",[],null,null,{},null,{},null,null,[],1])", "err invalid length 13, expected struct TimelineEvent with 16 elements at line 1 column 44"},
      {kEvent, R"(["c",[],null,null,{},null,{},null,null,[],1,null,null])", "err invalid length 13, expected struct TimelineEvent with 16 elements at line 1 column 54"},
      {kEvent, R"(["c",[],null,null,{},null,{},null,null,[],1,null,null,""])", R"(ok {"canonical_name":"c","extensions":{},"schema_version":1,"timeline_event_id":""})"},
      {kEvent, R"(["c",[],null,null,{},null,{},null,null,[],1,null,null,"",null,null,null])", "err trailing characters at line 1 column 68", "err invalid length 17, expected fewer elements in array"},
      {kRule, "[]", "err invalid length 0, expected struct Rule with 13 elements at line 1 column 2"},
      {kRule, R"(["n",null,null])", "err invalid length 3, expected struct Rule with 13 elements at line 1 column 15"},
      {kRule, R"(["n",null,null,{}])", "err invalid length 4, expected struct Rule with 13 elements at line 1 column 18"},
      {kRule, R"(["n",null,null,{},"k"])", "err invalid length 5, expected struct Rule with 13 elements at line 1 column 22"},
      {kRule, R"(["n",null,null,{},"k","r"])", "err invalid length 6, expected struct Rule with 13 elements at line 1 column 26"},
      {kRule, R"(["n",null,null,{},"k","r",1])", R"(ok {"canonical_name":"n","extensions":{},"kind":"k","rule_id":"r","schema_version":1})"},
      {kRule, R"(["n",null,null,{},"k","r",1,null,null,null,null,[],null,null])", "err trailing characters at line 1 column 57", "err invalid length 14, expected fewer elements in array"},
      {kFinding, "[]", "err invalid length 1, expected struct Finding with 14 elements at line 1 column 2"},
      {kFinding, "[null]", "err invalid length 1, expected struct Finding with 14 elements at line 1 column 6"},
      {kFinding, R"([null,""])", "err invalid length 2, expected struct Finding with 14 elements at line 1 column 9"},
      {kFinding, R"([null,"",{}])", "err invalid length 3, expected struct Finding with 14 elements at line 1 column 12"},
      {kFinding, R"([null,"",{},""])", "err invalid length 5, expected struct Finding with 14 elements at line 1 column 15"},
      {kFinding, R"([null,"",{},"",null,1])", "err invalid length 6, expected struct Finding with 14 elements at line 1 column 22"},
      {kFinding, R"([null,"",{},"",null,1,""])", "err invalid length 8, expected struct Finding with 14 elements at line 1 column 25"},
      {kFinding, R"([null,"",{},"",null,1,"",null,""])", "err invalid length 12, expected struct Finding with 14 elements at line 1 column 33"},
      {kFinding, R"([null,"",{},"",null,1,"",null,"",null,null,{}])", "err invalid length 12, expected struct Finding with 14 elements at line 1 column 46"},
      {kFinding, R"([null,"",{},"",null,1,"",null,"",null,null,{},""])", R"(ok {"description":"","extensions":{},"finding_id":"","schema_version":1,"severity":"","status":"","title":""})"},
      {kFinding, R"([null,"",{},"",null,1,"",null,"",null,null,null,""])", "err invalid type: null, expected a map at line 1 column 47"},
      {kFinding, R"([null,"",{},"",null,1,"",null,"",null,null,{},"",null,null])", "err trailing characters at line 1 column 55", "err invalid length 15, expected fewer elements in array"},
  };
  // Every row goes through `check`, which compares the reader results for that record kind with
  // the expected strings.
  for (const Row& r : rows) check(r);
}

}  // namespace
}  // namespace korva::schemas
