// The exact compact text of a minimal and a full record of each data type.
// The helper also checks that every accepted record reads back equal from
// its compact text and from its value form, and that both writers agree.
#include <gtest/gtest.h>

#include "data_readers.hpp"

namespace korva::schemas {
namespace {

using data_test::check;
using data_test::readers_of;
using data_test::Row;

using namespace data_test::records;

// Each row gives a record kind, an input holding only required keys (or an array or empty form),
// and the expected outcome "ok " plus compact text. The four body rows all come out as "{}", so
// empty attributes, tags, computable and state are not written. Empty extensions on the anchor,
// entry, event, rule and finding are still written. The span row shows integers widened (10
// becomes 10.0) and start 10 above end 2 accepted, so no order is enforced between them.
TEST(DataWrittenForms, MinimalRecords) {
  // The finding's empty text_position and the rule's empty target_entry_types are read but dropped
  // on output, like the body's empty collections.
  const Row rows[] = {
      // Keys in reverse order read the same and come out in declaration order.
      {kAnchor, R"({"source_id":"","schema_version":1,"extensions":{}})",
       R"(ok {"extensions":{},"schema_version":1,"source_id":""})"},
      {kSpan, R"({"start":10,"end":2})", R"(ok {"end":2.0,"start":10.0})"},
      {kBody, "{}", "ok {}"},
      {kBody, "[]", "ok {}"},
      {kBody, R"({"attributes":[],"computable":{},"state":{},"tags":[]})", "ok {}"},
      {kBody, "[[], {}, {}, null]", "ok {}"},
      {kAttr, R"({"value":"5","trait_type":" "})", R"(ok {"trait_type":" ","value":"5"})"},
      {kEntry,
       R"({"status":"","schema_version":1,"extensions":{},"entry_type":"","entry_id":"","canonical_name":"c","body":{}})",
       R"(ok {"body":{},"canonical_name":"c","entry_id":"","entry_type":"","extensions":{},"schema_version":1,"status":""})"},
      {kLog, R"({"logged_at":"2024-01-02T03:04:05Z","entry_id":"","changes":[]})",
       R"(ok {"changes":[],"entry_id":"","logged_at":"2024-01-02T03:04:05Z"})"},
      {kChange, R"({"path":""})", R"(ok {"path":""})"},
      {kEvent, R"({"timeline_event_id":"","schema_version":1,"extensions":{},"canonical_name":"c"})",
       R"(ok {"canonical_name":"c","extensions":{},"schema_version":1,"timeline_event_id":""})"},
      {kRule, R"({"target_entry_types":[],"schema_version":1,"rule_id":"","kind":"","extensions":{},"canonical_name":"n"})",
       R"(ok {"canonical_name":"n","extensions":{},"kind":"","rule_id":"","schema_version":1})"},
      {kFinding,
       R"({"title":"","text_position":{},"status":"","severity":"","schema_version":1,"finding_id":"","extensions":{},"description":""})",
       R"(ok {"description":"","extensions":{},"finding_id":"","schema_version":1,"severity":"","status":"","title":""})"},
  };
  // Each row goes through the shared helper, which also compares the text and value paths and both
  // writers.
  for (const Row& r : rows) check(r);
}

// Full rows set every optional field. Some inputs use array forms, nested anchors or timestamps
// with offsets, so the expected text shows the normalized result. The anchor's schema_version of
// 18446744073709551615 is the largest u64 and passes through unchanged. The two span rows fix the
// float style: 1e15 is written as 1000000000000000.0 but 1e16 as 1e+16, and 0.00000015 becomes
// 1.5e-7 while 0.00001 stays plain.
TEST(DataWrittenForms, FullRecords) {
  // Entry timestamps are normalized to UTC. "03:04:05.5+02:00" becomes "01:04:05.500Z", and the
  // log's "-01:30" offset turns 03:04:05 into 04:34:05Z. Fractions keep groups of three digits: .5
  // pads to .500, while .120, .123456 and .000000001 stay as given. occurred_at "not a date" is
  // kept verbatim. The event's array-form anchor maps by position, and its span [1,2] reads as end
  // 1.0 and start 2.0. The rule's span null is dropped. Key sorting puts "m-2" before "m1", and
  // duplicate tags, changes and participant ids are kept in order.
  const Row rows[] = {
      // Extension values are written with sorted keys; floats in the shortest
      // form that reads back (1e16 as 1e+16, -0 as -0.0).
      {kAnchor,
       R"({"extensions":{"b":{"y":1,"x":2},"a-1_":{}},"label":"L","mime_type":"text/plain",)"
       R"("schema_version":18446744073709551615,"source_id":"s","span":{"end":1e16,"start":-0.0}})",
       R"(ok {"extensions":{"a-1_":{},"b":{"x":2,"y":1}},"label":"L","mime_type":"text/plain",)"
       R"("schema_version":18446744073709551615,"source_id":"s","span":{"end":1e+16,"start":-0.0}})"},
      {kSpan, R"({"end":0.00001,"start":0.00000015})", R"(ok {"end":0.00001,"start":1.5e-7})"},
      {kSpan, R"({"end":1000000000000000,"start":-12.5})", R"(ok {"end":1000000000000000.0,"start":-12.5})"},
      // Attribute numbers are f64 (5 comes back as 5.0) while numbers inside
      // computable and state keep their integer or floating form.
      {kBody,
       R"({"attributes":[{"display_type":"d","max_value":10,"trait_type":"t","value":5},)"
       R"({"trait_type":"s","value":"5"},{"trait_type":"b","value":true}],)"
       R"("computable":{"n":1,"f":1.0},"state":{"s":[null,{}]},"summary":"","tags":["a","a",""]})",
       R"(ok {"attributes":[{"display_type":"d","max_value":10.0,"trait_type":"t","value":5.0},)"
       R"({"trait_type":"s","value":"5"},{"trait_type":"b","value":true}],)"
       R"("computable":{"f":1.0,"n":1},"state":{"s":[null,{}]},"summary":"","tags":["a","a",""]})"},
      {kAttr, R"(["d", 1, "t", false])", R"(ok {"display_type":"d","max_value":1.0,"trait_type":"t","value":false})"},
      {kEntry,
       R"({"body":{"tags":["x"]},"canonical_name":"c","created_at":"2024-01-02T03:04:05.5+02:00",)"
       R"("disclosure":"public","entry_id":"e","entry_type":"note","extensions":{"x":{"b":1,"a":2}},)"
       R"("modules":{"m1":{"k":null},"m-2":[3,"x"]},"owner":"o","revision":0,)"
       R"("schema_version":18446744073709551615,"source_anchor":{"extensions":{},"schema_version":1,"source_id":"s"},)"
       R"("status":"draft","updated_at":"2024-01-02T01:04:05Z"})",
       R"(ok {"body":{"tags":["x"]},"canonical_name":"c","created_at":"2024-01-02T01:04:05.500Z",)"
       R"("disclosure":"public","entry_id":"e","entry_type":"note","extensions":{"x":{"a":2,"b":1}},)"
       R"("modules":{"m-2":[3,"x"],"m1":{"k":null}},"owner":"o","revision":0,)"
       R"("schema_version":18446744073709551615,"source_anchor":{"extensions":{},"schema_version":1,"source_id":"s"},)"
       R"("status":"draft","updated_at":"2024-01-02T01:04:05Z"})"},
      {kLog,
       R"({"changes":[{"path":"a"},{"path":"a"}],"entry_id":"e","logged_at":"2024-01-02T03:04:05-01:30",)"
       R"("message":"","session_id":""})",
       R"(ok {"changes":[{"path":"a"},{"path":"a"}],"entry_id":"e","logged_at":"2024-01-02T04:34:05Z",)"
       R"("message":"","session_id":""})"},
      // next and previous keep the integer or floating form, nested nulls
      // stay, and object members come out sorted.
      {kChange, R"({"next":1,"path":"a","previous":1.0})", R"(ok {"next":1,"path":"a","previous":1.0})"},
      {kChange, R"({"next":{"b":1,"a":2},"path":"a","previous":{"x":null}})",
       R"(ok {"next":{"a":2,"b":1},"path":"a","previous":{"x":null}})"},
      {kEvent,
       R"({"canonical_name":"c","computable_logs":[{"changes":[],"entry_id":"e","logged_at":"2024-01-02T03:04:05Z"}],)"
       R"("created_at":"2024-01-02T03:04:05.123456Z","description":"","extensions":{"ext":{}},"fork_id":"f",)"
       R"("modules":{"m":[],"n":{}},"occurred_at":"not a date","parent_fork_id":"f","participant_entry_ids":["p","p",""],)"
       R"("schema_version":2,"sort_key":"007","source_anchor":[{},null,null,1,"s",[1,2]],"timeline_event_id":"",)"
       R"("timeline_scale":"days","updated_at":"2024-01-02T03:04:05.000000001Z"})",
       R"(ok {"canonical_name":"c","computable_logs":[{"changes":[],"entry_id":"e","logged_at":"2024-01-02T03:04:05Z"}],)"
       R"("created_at":"2024-01-02T03:04:05.123456Z","description":"","extensions":{"ext":{}},"fork_id":"f",)"
       R"("modules":{"m":[],"n":{}},"occurred_at":"not a date","parent_fork_id":"f","participant_entry_ids":["p","p",""],)"
       R"("schema_version":2,"sort_key":"007","source_anchor":{"extensions":{},"schema_version":1,"source_id":"s",)"
       R"("span":{"end":1.0,"start":2.0}},"timeline_event_id":"","timeline_scale":"days",)"
       R"("updated_at":"2024-01-02T03:04:05.000000001Z"})"},
      {kRule,
       R"({"canonical_name":"n","created_at":"2024-01-02T03:04:05Z","description":"d","extensions":{"audit":{}},)"
       R"("kind":"k","rule_id":"r","schema_version":1,"severity_hint":"high",)"
       R"("source_anchor":{"extensions":{},"label":"","mime_type":"","schema_version":1,"source_id":"","span":null},)"
       R"("statement":"s","status":"active","target_entry_types":["a","a"],"updated_at":"2024-01-02T03:04:05.120Z"})",
       R"(ok {"canonical_name":"n","created_at":"2024-01-02T03:04:05Z","description":"d","extensions":{"audit":{}},)"
       R"("kind":"k","rule_id":"r","schema_version":1,"severity_hint":"high",)"
       R"("source_anchor":{"extensions":{},"label":"","mime_type":"","schema_version":1,"source_id":""},)"
       R"("statement":"s","status":"active","target_entry_types":["a","a"],"updated_at":"2024-01-02T03:04:05.120Z"})"},
      {kFinding,
       R"({"created_at":"2024-01-02T03:04:05Z","description":"d","extensions":{"x_":{}},"finding_id":"f","kind":"k",)"
       R"("schema_version":1,"severity":"low","source_anchor":{"extensions":{},"schema_version":1,"source_id":"s"},)"
       R"("status":"open","suggested_fix":"fix","target_entry_id":"e","text_position":{"line":3,"col":1},)"
       R"("title":"t","updated_at":"2024-01-02T03:04:05Z"})",
       R"(ok {"created_at":"2024-01-02T03:04:05Z","description":"d","extensions":{"x_":{}},"finding_id":"f","kind":"k",)"
       R"("schema_version":1,"severity":"low","source_anchor":{"extensions":{},"schema_version":1,"source_id":"s"},)"
       R"("status":"open","suggested_fix":"fix","target_entry_id":"e","text_position":{"col":1,"line":3},)"
       R"("title":"t","updated_at":"2024-01-02T03:04:05Z"})"},
  };
  // A failing row reports through the helper, and the loop goes on to the remaining rows.
  for (const Row& r : rows) check(r);
}

// Every record that carries a source anchor carries the same type: an anchor
// written inside one record reads unchanged inside any other.
TEST(DataWrittenForms, AnchorMovesBetweenRecords) {
  // The anchor uses the span array form [1.5,-2], a non-default schema_version of 3 and a nested
  // extension. That way a lossy move between records would change something visible.
  auto entry = from_text<KnowledgeEntry>(
      R"({"body":{},"canonical_name":"c","entry_id":"","entry_type":"","extensions":{},"schema_version":1,"status":"",)"
      R"("source_anchor":{"extensions":{"k":{"v":1}},"label":"l","schema_version":3,"source_id":"s","span":[1.5,-2]}})");
  // ASSERT stops the test here, so the dereference on the next line only runs on a successful
  // read.
  ASSERT_TRUE(entry.ok()) << entry.error().display();
  // This reference points into entry, which stays alive until the test ends. The dereference
  // relies on the input setting source_anchor.
  const SourceAnchor& anchor = *entry->source_anchor;
  // The value form is taken now and read back as a standalone SourceAnchor further down.
  json::Value v = to_value(anchor);
  // This is the text path. The anchor's compact text is spliced in as the event's source_anchor
  // value, so the event reader must accept exactly what the anchor writer produced.
  auto event = from_text<TimelineEvent>(
      R"({"canonical_name":"c","extensions":{},"schema_version":1,"timeline_event_id":"","source_anchor":)" +
      to_compact(anchor) + "}");
  ASSERT_TRUE(event.ok()) << event.error().display();
  EXPECT_EQ(*event->source_anchor, anchor);
  // The rule is built in memory with the same anchor, so this leg goes through to_value and
  // from_value with no text at all.
  Rule rule{*RuleCanonicalName::from_str("n"), {}, {}, {}, "", "", NonZeroU64{1}, {}, anchor, {}, {}, {}, {}};
  auto rule_back = from_value<Rule>(to_value(rule));
  ASSERT_TRUE(rule_back.ok()) << rule_back.error().display();
  EXPECT_EQ(rule_back->source_anchor, anchor);
  // This leg reads the anchor's value form on its own rather than inside a record.
  auto finding_anchor = from_value<SourceAnchor>(v);
  ASSERT_TRUE(finding_anchor.ok());
  EXPECT_EQ(*finding_anchor, anchor);
  // This pins the written text: the span array [1.5,-2] comes out as an object with end 1.5 and
  // start -2.0, keys in order.
  EXPECT_EQ(to_compact(anchor),
            R"({"extensions":{"k":{"v":1}},"label":"l","schema_version":3,"source_id":"s","span":{"end":1.5,"start":-2.0}})");
}

}  // namespace
}  // namespace korva::schemas
