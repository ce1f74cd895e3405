// Field values of the data records: null by field kind, numbers, the
// non-empty checks, the key pattern of `extensions` and `modules` keys, and
// values of the wrong JSON kind.
#include <gtest/gtest.h>

#include <string>

#include "data_bases.hpp"
#include "data_readers.hpp"

namespace korva::schemas {
namespace {

using data_test::kAnchorBase;
using data_test::kEntryBase;
using data_test::kEventBase;
using data_test::kFindingBase;
using data_test::kRuleBase;
using data_test::check;
using data_test::MemberCase;
using data_test::readers_of;
using data_test::Readers;
using data_test::Row;

using namespace data_test::records;

// Null is treated by field kind. Required fields refuse it with their type's expectation (string,
// f64, sequence, map, nonzero u64, struct name, timestamp string). Optional scalars and nested
// records read it as absent. Optional lists and maps refuse it but accept empty. The column marks
// the end of the null: in {"path":null} it is column 12.
TEST(DataValues, NullByFieldKind) {
  // In the array row the nulls at the third and fourth positions pass as absent, while the null at
  // the eighth position, ending at column 33, is refused because a map is expected there.
  const Row rows[] = {
      // Required fields refuse null with their type's expectation.
      {kChange, R"({"path":null})", "err invalid type: null, expected a string at line 1 column 12"},
      {kAttr, R"({"trait_type":null,"value":1})", "err invalid type: null, expected a string at line 1 column 18"},
      {kAttr, R"({"trait_type":"t","value":null})", "err data did not match any variant of untagged enum KnowledgeEntryBodyAttributesItemValue at line 1 column 30"},
      {kSpan, R"({"end":null,"start":1})", "err invalid type: null, expected f64 at line 1 column 11"},
      {kLog, R"({"changes":null,"entry_id":"","logged_at":"2024-01-02T03:04:05Z"})", "err invalid type: null, expected a sequence at line 1 column 15"},
      {kLog, R"({"changes":[],"entry_id":"","logged_at":null})", "err invalid type: null, expected an RFC 3339 formatted date and time string at line 1 column 44"},
      {kAnchor, R"({"extensions":null,"schema_version":1,"source_id":""})", "err invalid type: null, expected a map at line 1 column 18"},
      {kAnchor, R"({"extensions":{},"schema_version":null,"source_id":""})", "err invalid type: null, expected a nonzero u64 at line 1 column 38"},
      {kEntry, R"({"body":null})", "err invalid type: null, expected struct KnowledgeEntryBody at line 1 column 12"},
      // Optional scalars and records read null as absent.
      {kAttr, R"({"max_value":null,"trait_type":"t","value":1})", R"(ok {"trait_type":"t","value":1.0})"},
      {kChange, R"({"next":null,"path":"a","previous":null})", R"(ok {"path":"a"})"},
      {kBody, R"({"summary":null})", "ok {}"},
      // Array form: null at an optional scalar position is absent, at the
      // position of an optional map it is refused.
      {kEntry, R"([{},"c",null,null,"e","t",{},null,null,null,1,null,"s"])", "err invalid type: null, expected a map at line 1 column 33"},
  };
  for (const Row& r : rows) check(r);
  // Each member case adds its members to a record base. Each null here is at an optional scalar or
  // record, so these rows expect the same min outcome as the empty-list and empty-map rows. The
  // error columns depend on the length of the base text that comes before the member.
  const MemberCase members[] = {
      {&kAnchorBase, R"("label":null,"mime_type":null,"span":null)", "min"},
      {&kEntryBase, R"("owner":null,"disclosure":null,"revision":null,"created_at":null,"source_anchor":null)", "min"},
      {&kEventBase, R"("fork_id":null,"parent_fork_id":null,"occurred_at":null,"updated_at":null)", "min"},
      {&kRuleBase, R"("description":null,"severity_hint":null,"statement":null,"status":null,"source_anchor":null)", "min"},
      {&kFindingBase, R"("kind":null,"suggested_fix":null,"target_entry_id":null,"created_at":null)", "min"},
      // Optional lists and maps: empty reads as empty, null is refused.
      {&kRuleBase, R"("target_entry_types":[])", "min"},
      {&kRuleBase, R"("target_entry_types":null)", "err invalid type: null, expected a sequence at line 1 column 105"},
      {&kEventBase, R"("modules":{},"participant_entry_ids":[],"computable_logs":[])", "min"},
      {&kEventBase, R"("modules":null)", "err invalid type: null, expected a map at line 1 column 94"},
      {&kEventBase, R"("computable_logs":null)", "err invalid type: null, expected a sequence at line 1 column 102"},
      {&kFindingBase, R"("text_position":{})", "min"},
      {&kFindingBase, R"("text_position":null)", "err invalid type: null, expected a map at line 1 column 126"},
      {&kEntryBase, R"("modules":null)", "err invalid type: null, expected a map at line 1 column 123"},
  };
  // Each member case is checked against its base.
  for (const MemberCase& c : members) check(c);
  // The body's optional lists and maps also refuse null; {"tags":null} ends at column 12 and
  // {"attributes":null} ends at column 18.
  const Row bodies[] = {
      {kBody, R"({"attributes":null})", "err invalid type: null, expected a sequence at line 1 column 18"},
      {kBody, R"({"computable":null})", "err invalid type: null, expected a map at line 1 column 18"},
      {kBody, R"({"state":null})", "err invalid type: null, expected a map at line 1 column 13"},
      {kBody, R"({"tags":null})", "err invalid type: null, expected a sequence at line 1 column 12"},
  };
  // Each body row is checked through both readers.
  for (const Row& r : bodies) check(r);
}

// A record given a non-object reports what it found and the struct it expected, positioned at the
// end of the token: null ends at column 4, "event" at 7, -1 at 2, and a one-digit integer at 1.
TEST(DataValues, RecordOfTheWrongKind) {
  // Nested records name their own struct: in {"source_anchor":"s"} the string ends at column 20.
  const Row rows[] = {
      {kEvent, "null", "err invalid type: null, expected struct TimelineEvent at line 1 column 4"},
      {kEvent, R"("event")", R"(err invalid type: string "event", expected struct TimelineEvent at line 1 column 7)"},
      {kEvent, "5", "err invalid type: integer `5`, expected struct TimelineEvent at line 1 column 1"},
      {kEvent, "true", "err invalid type: boolean `true`, expected struct TimelineEvent at line 1 column 4"},
      {kEntry, "1.5", "err invalid type: floating point `1.5`, expected struct KnowledgeEntry at line 1 column 3"},
      {kAnchor, "false", "err invalid type: boolean `false`, expected struct SourceAnchor at line 1 column 5"},
      {kSpan, R"("s")", R"(err invalid type: string "s", expected struct SourceAnchorSpan at line 1 column 3)"},
      {kBody, "null", "err invalid type: null, expected struct KnowledgeEntryBody at line 1 column 4"},
      {kAttr, "7", "err invalid type: integer `7`, expected struct KnowledgeEntryBodyAttributesItem at line 1 column 1"},
      {kLog, "null", "err invalid type: null, expected struct TimelineEventComputableLogsItem at line 1 column 4"},
      {kChange, R"("c")", R"(err invalid type: string "c", expected struct TimelineEventComputableLogsItemChangesItem at line 1 column 3)"},
      {kRule, "-1", "err invalid type: integer `-1`, expected struct Rule at line 1 column 2"},
      {kFinding, "null", "err invalid type: null, expected struct Finding at line 1 column 4"},
      // Nested records say their own name.
      {kEntry, R"({"source_anchor":"s"})", R"(err invalid type: string "s", expected struct SourceAnchor at line 1 column 20)"},
      {kEntry, R"({"body":{"attributes":[5]}})", "err invalid type: integer `5`, expected struct KnowledgeEntryBodyAttributesItem at line 1 column 24"},
      {kEvent, R"({"computable_logs":[true]})", "err invalid type: boolean `true`, expected struct TimelineEventComputableLogsItem at line 1 column 24"},
      {kLog, R"({"changes":[null]})", "err invalid type: null, expected struct TimelineEventComputableLogsItemChangesItem at line 1 column 16"},
  };
  // Each row is checked through both readers.
  for (const Row& r : rows) check(r);
}

TEST(DataValues, Numbers) {
  // The span's start and end are f64, so both the smallest i64 and the largest u64 are accepted
  // and written back in float form; 1e400 overflows f64 and is a syntax-level error.
  const Row rows[] = {
      {kAnchor, R"({"extensions":{},"source_id":"","schema_version":0})", "err invalid value: integer `0`, expected a nonzero u64 at line 1 column 50"},
      {kAnchor, R"({"extensions":{},"source_id":"","schema_version":-1})", "err invalid value: integer `-1`, expected a nonzero u64 at line 1 column 51"},
      {kAnchor, R"({"extensions":{},"source_id":"","schema_version":1.5})", "err invalid type: floating point `1.5`, expected a nonzero u64 at line 1 column 52"},
      {kAnchor, R"({"extensions":{},"source_id":"","schema_version":1.0})", "err invalid type: floating point `1.0`, expected a nonzero u64 at line 1 column 52"},
      {kAnchor, R"({"extensions":{},"source_id":"","schema_version":1e3})", "err invalid type: floating point `1000.0`, expected a nonzero u64 at line 1 column 52"},
      {kAnchor, R"({"extensions":{},"source_id":"","schema_version":18446744073709551616})", "err invalid type: floating point `1.8446744073709552e+19`, expected a nonzero u64 at line 1 column 69"},
      {kAnchor, R"({"extensions":{},"source_id":"","schema_version":"1"})", R"(err invalid type: string "1", expected a nonzero u64 at line 1 column 52)"},
      {kSpan, R"({"end":"1","start":0})", R"(err invalid type: string "1", expected f64 at line 1 column 10)"},
      {kSpan, R"({"end":-9223372036854775808,"start":18446744073709551615})", R"(ok {"end":-9.223372036854776e+18,"start":1.8446744073709552e+19})"},
      {kAttr, R"({"max_value":"10","trait_type":"t","value":1})", R"(err invalid type: string "10", expected f64 at line 1 column 17)"},
      {kAttr, R"({"max_value":1e400,"trait_type":"t","value":1})", "err number out of range at line 1 column 18", "-"},
  };
  // Each row is checked through both readers.
  for (const Row& r : rows) check(r);
  // revision is a plain u64, so 0 and the u64 maximum are both written back exactly, -1 is an
  // invalid value, and 1.0 is an invalid type. sort_key is text, so the number 5 is refused and
  // the string "5" is kept.
  const MemberCase members[] = {
      {&kEntryBase, R"("revision":0)", R"(ok {"body":{},"canonical_name":"c","entry_id":"","entry_type":"","extensions":{},"revision":0,"schema_version":1,"status":""})"},
      {&kEntryBase, R"("revision":18446744073709551615)", R"(ok {"body":{},"canonical_name":"c","entry_id":"","entry_type":"","extensions":{},"revision":18446744073709551615,"schema_version":1,"status":""})"},
      {&kEntryBase, R"("revision":-1)", "err invalid value: integer `-1`, expected u64 at line 1 column 122"},
      {&kEntryBase, R"("revision":1.0)", "err invalid type: floating point `1.0`, expected u64 at line 1 column 123"},
      {&kEventBase, R"("sort_key":5)", "err invalid type: integer `5`, expected a string at line 1 column 92"},
      {&kEventBase, R"("sort_key":"5")", R"(ok {"canonical_name":"c","extensions":{},"schema_version":1,"sort_key":"5","timeline_event_id":""})"},
  };
  // Each member case is checked against its base.
  for (const MemberCase& c : members) check(c);
}

// The non-empty rule only needs one character, so a single space or é passes. The empty string
// fails at the end of its quotes, column 16 in the attribute row. A null canonical_name fails as a
// type error, before the length rule applies.
TEST(DataValues, NonEmptyChecks) {
  const Row rows[] = {
      {kAttr, R"({"trait_type":"","value":1})", "err shorter than 1 characters at line 1 column 16"},
      {kAttr, R"({"trait_type":" ","value":1})", R"(ok {"trait_type":" ","value":1.0})"},
      {kAttr, R"({"trait_type":"é","value":1})", R"(ok {"trait_type":"é","value":1.0})"},
      {kEntry, R"({"canonical_name":""})", "err shorter than 1 characters at line 1 column 20"},
      {kEvent, R"({"canonical_name":""})", "err shorter than 1 characters at line 1 column 20"},
      {kRule, R"({"canonical_name":""})", "err shorter than 1 characters at line 1 column 20"},
      {kRule, R"({"canonical_name":null})", "err invalid type: null, expected a string at line 1 column 22"},
  };
  // Each row is checked through both readers.
  for (const Row& r : rows) check(r);
  // The same length rule holds for owner, disclosure, fork_id and parent_fork_id. parent_fork_id
  // may be set without fork_id or equal to it, since no rule links the two.
  const MemberCase members[] = {
      {&kEntryBase, R"("owner":"")", "err shorter than 1 characters at line 1 column 119"},
      {&kEntryBase, R"("disclosure":"")", "err shorter than 1 characters at line 1 column 124"},
      {&kEventBase, R"("fork_id":"")", "err shorter than 1 characters at line 1 column 92"},
      {&kEventBase, R"("parent_fork_id":"")", "err shorter than 1 characters at line 1 column 99"},
      // Forks are not related to each other.
      {&kEventBase, R"("parent_fork_id":"p")", R"(ok {"canonical_name":"c","extensions":{},"parent_fork_id":"p","schema_version":1,"timeline_event_id":""})"},
      {&kEventBase, R"("fork_id":"p","parent_fork_id":"p")", R"(ok {"canonical_name":"c","extensions":{},"fork_id":"p","parent_fork_id":"p","schema_version":1,"timeline_event_id":""})"},
  };
  // Each member case is checked against its base.
  for (const MemberCase& c : members) check(c);

  // The constructors: from_str, and try_from where the type offers it.
  EXPECT_EQ(KnowledgeEntryCanonicalName::from_str("").error().message, "shorter than 1 characters");
  // Both constructors return a result: on success as_str() gives the text back, and on failure
  // error().message is the same text a reader reports, without a position.
  EXPECT_EQ(KnowledgeEntryOwner::try_from("o")->as_str(), "o");
  EXPECT_EQ(KnowledgeEntryDisclosure::from_str("\xc3\xa9")->as_str(), "\xc3\xa9");
  EXPECT_EQ(KnowledgeEntryBodyAttributesItemTraitType::from_str(" ")->as_str(), " ");
  EXPECT_EQ(TimelineEventForkId::from_str("").error().message, "shorter than 1 characters");
  EXPECT_EQ(RuleCanonicalName::try_from("").error().message, "shorter than 1 characters");
}

// The key rule of every `extensions` and `modules` map.
TEST(DataValues, KeyPattern) {
  // A key must start with a lowercase ASCII letter, followed by lowercase letters, digits,
  // underscores or hyphens.
  constexpr std::string_view kPatternMessage = R"(doesn't match pattern "^[a-z][a-z0-9_-]*$")";
  struct Key {
    std::string_view key;  // JSON string body
    // Whether the key must be accepted; a\n in the JSON body reads as a letter followed by a
    // newline, so it is refused.
    bool ok;
  };
  const Key keys[] = {
      {"a", true},    {"audit-2", true}, {"x_", true},  {"a0_-z", true}, {"A", false},   {"Audit", false},
      {"1a", false},  {"2x", false},     {"_a", false}, {"-a", false},    {"a.b", false}, {"a b", false},
      {"aB", false},  {"", false},       {"a\\n", false}, {"\xc3\xa9", false},
  };
  // Each place that holds such a map: the text before and after the key.
  struct Place {
    // Each place wraps the key in text that opens the map and a quoted key before it, and closes
    // the key, gives it a valid value and closes both objects after it.
    Readers readers;
    std::string_view before;
    std::string_view after;
  };
  // Entry modules are given an array value and every other place an object, since either module
  // kind is accepted.
  const Place places[] = {
      {kAnchor, R"({"schema_version":1,"source_id":"","extensions":{")", R"(":{}}})"},
      {kEntry, R"({"modules":{")", R"(":[]}})"},
      {kEntry, R"({"extensions":{")", R"(":{}}})"},
      {kEvent, R"({"modules":{")", R"(":{}}})"},
      {kEvent, R"({"extensions":{")", R"(":{}}})"},
      {kRule, R"({"extensions":{")", R"(":{}}})"},
      {kFinding, R"({"extensions":{")", R"(":{}}})"},
  };
  // Every key is tried at every place.
  for (const Place& p : places) {
    for (const Key& k : keys) {
      std::string input = std::string(p.before) + std::string(k.key) + std::string(p.after);
      SCOPED_TRACE(input);
      std::string got = data_test::without_position(p.readers.text(input));
      // An accepted key only has to avoid the pattern message, since the record may still fail for
      // other reasons such as missing members. A refused key must fail with exactly that message,
      // so the key check comes before any such failure.
      if (k.ok) {
        EXPECT_EQ(got.find(kPatternMessage), std::string::npos);
      } else {
        EXPECT_EQ(got, "err " + std::string(kPatternMessage));
      }
      // The generic-value result is compared without stripping, so it must carry no position at
      // all.
      EXPECT_EQ(p.readers.value(input), got);
    }
  }
  // from_str and try_from apply the same pattern as the map readers.
  EXPECT_EQ(KnowledgeEntryModulesKey::from_str("Mod").error().message, kPatternMessage);
  EXPECT_EQ(TimelineEventExtensionsKey::try_from("ext")->as_str(), "ext");

  // The key is checked before its value is read; its position is reported.
  const Row rows[] = {
      {kEntry, R"({"modules":{"Bad":5}})", R"(err doesn't match pattern "^[a-z][a-z0-9_-]*$" at line 1 column 17)"},
      {kEvent, R"({"extensions":{"ok":{},"1x":{}}})", R"(err doesn't match pattern "^[a-z][a-z0-9_-]*$" at line 1 column 27)"},
  };
  // The position is the end of the bad key: "Bad" ends at column 17 before its value 5 is read,
  // and "1x" ends at column 27 after the valid key ok has passed.
  for (const Row& r : rows) check(r);
}

// Values inside extensions, text_position and computable must be maps, and tag, id and type lists
// must hold strings. The position is the end of the offending item: in {"extensions":{"a":"x"}}
// the string ends at column 22, and in ["a",1] the 1 sits at column 14.
TEST(DataValues, MapValuesAndTextItems) {
  const Row rows[] = {
      {kAnchor, R"({"extensions":{"a":"x"}})", R"(err invalid type: string "x", expected a map at line 1 column 22)"},
      {kFinding, R"({"extensions":{"a":[]}})", "err invalid type: sequence, expected a map at line 1 column 20"},
      {kBody, R"({"tags":["a",1]})", "err invalid type: integer `1`, expected a string at line 1 column 14"},
      {kEvent, R"({"participant_entry_ids":[null]})", "err invalid type: null, expected a string at line 1 column 30"},
      {kRule, R"({"target_entry_types":[true]})", "err invalid type: boolean `true`, expected a string at line 1 column 27"},
      {kFinding, R"({"text_position":[]})", "err invalid type: sequence, expected a map at line 1 column 18"},
      {kBody, R"({"computable":"x"})", R"(err invalid type: string "x", expected a map at line 1 column 17)"},
  };
  // Each row is checked through both readers.
  for (const Row& r : rows) check(r);
  // A key repeated inside extensions, modules or a free-form object keeps its
  // later value.
  const Row repeats[] = {
      {kEntry,
       R"({"body":{"state":{"k":1,"k":2}},"canonical_name":"c","entry_id":"","entry_type":"","extensions":{"a":{"v":1},"a":{"v":2}},)"
       R"("modules":{"m":{},"m":[1]},"schema_version":1,"status":""})", R"(ok {"body":{"state":{"k":2}},"canonical_name":"c","entry_id":"","entry_type":"","extensions":{"a":{"v":2}},"modules":{"m":[1]},"schema_version":1,"status":""})"},
  };
  // In body.state, extensions and modules the later duplicate replaces the earlier one, even when
  // the two values differ in kind, as with module m going from {} to [1].
  for (const Row& r : repeats) check(r);
}

}  // namespace
}  // namespace korva::schemas
