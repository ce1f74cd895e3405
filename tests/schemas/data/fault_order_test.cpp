// Which fault a data record reports first: a key outside the field set is
// reported before any missing field (and names every key of the record), the
// first missing required field in declaration order wins, a repeated key is a
// duplicate even when its first value was null, and the first bad value in
// reading order ends the read (document order from text, sorted key order
// from a generic value).
#include <gtest/gtest.h>

#include "data_readers.hpp"

namespace korva::schemas {
namespace {

using data_test::check;
using data_test::readers_of;
using data_test::Row;

using namespace data_test::records;

// Every input holds only the unknown key, so all required fields are missing as well, yet the
// unknown key is what gets reported.
TEST(DataFaultOrder, UnknownKeyBeforeMissingFields) {
  // The error lists the record's keys sorted, with "`end` or `start`" when there are only two. The
  // column is that of the key's closing quote: `{"zzz"` is six characters, so column 6. Keys that
  // differ only in case, like `Tags`, count as unknown. No value outcome is given, so check
  // expects the same text with its position removed.
  const Row rows[] = {
      {kAnchor, R"({"zzz":1})", "err unknown field `zzz`, expected one of `extensions`, `label`, `mime_type`, `schema_version`, `source_id`, `span` at line 1 column 6"},
      {kSpan, R"({"zzz":1})", "err unknown field `zzz`, expected `end` or `start` at line 1 column 6"},
      {kBody, R"({"Tags":[]})", "err unknown field `Tags`, expected one of `attributes`, `computable`, `state`, `summary`, `tags` at line 1 column 7"},
      {kAttr, R"({"zzz":1})", "err unknown field `zzz`, expected one of `display_type`, `max_value`, `trait_type`, `value` at line 1 column 6"},
      {kEntry, R"({"Status":""})", "err unknown field `Status`, expected one of `body`, `canonical_name`, `created_at`, `disclosure`, `entry_id`, `entry_type`, `extensions`, `modules`, `owner`, `revision`, `schema_version`, `source_anchor`, `status`, `updated_at` at line 1 column 9"},
      {kLog, R"({"zzz":1})", "err unknown field `zzz`, expected one of `changes`, `entry_id`, `logged_at`, `message`, `session_id` at line 1 column 6"},
      {kChange, R"({"Path":""})", "err unknown field `Path`, expected one of `next`, `path`, `previous` at line 1 column 7"},
      {kEvent, R"({"zzz":1})", "err unknown field `zzz`, expected one of `canonical_name`, `computable_logs`, `created_at`, `description`, `extensions`, `fork_id`, `modules`, `occurred_at`, `parent_fork_id`, `participant_entry_ids`, `schema_version`, `sort_key`, `source_anchor`, `timeline_event_id`, `timeline_scale`, `updated_at` at line 1 column 6"},
      {kRule, R"({"Kind":""})", "err unknown field `Kind`, expected one of `canonical_name`, `created_at`, `description`, `extensions`, `kind`, `rule_id`, `schema_version`, `severity_hint`, `source_anchor`, `statement`, `status`, `target_entry_types`, `updated_at` at line 1 column 7"},
      {kFinding, R"({"Title":""})", "err unknown field `Title`, expected one of `created_at`, `description`, `extensions`, `finding_id`, `kind`, `schema_version`, `severity`, `source_anchor`, `status`, `suggested_fix`, `target_entry_id`, `text_position`, `title`, `updated_at` at line 1 column 8"},
  };
  // check reads each row both from text and from a generic value.
  for (const Row& r : rows) check(r);
}

// The missing field reported is the first required one in declaration order, whatever order the
// given keys are in, and the column is the record's closing brace.
TEST(DataFaultOrder, FirstMissingRequiredField) {
  // In `{"schema_version":1,"extensions":{}}` the closing brace is the 36th character, giving
  // column 36, and source_id is named even though the two given keys appear out of order.
  const Row rows[] = {
      {kAnchor, "{}", "err missing field `extensions` at line 1 column 2"},
      {kAnchor, R"({"extensions":{}})", "err missing field `schema_version` at line 1 column 17"},
      {kAnchor, R"({"schema_version":1,"extensions":{}})", "err missing field `source_id` at line 1 column 36"},
      {kSpan, "{}", "err missing field `end` at line 1 column 2"},
      {kSpan, R"({"end":1})", "err missing field `start` at line 1 column 9"},
      {kAttr, "{}", "err missing field `trait_type` at line 1 column 2"},
      {kAttr, R"({"trait_type":"t"})", "err missing field `value` at line 1 column 18"},
      {kEntry, "{}", "err missing field `body` at line 1 column 2"},
      {kEntry, R"({"body":{},"canonical_name":"c","entry_id":"","entry_type":"","extensions":{},"schema_version":1})", "err missing field `status` at line 1 column 97"},
      {kLog, R"({"changes":[]})", "err missing field `entry_id` at line 1 column 14"},
      {kLog, R"({"changes":[],"entry_id":""})", "err missing field `logged_at` at line 1 column 28"},
      {kChange, R"({"next":1})", "err missing field `path` at line 1 column 10"},
      {kEvent, R"({"extensions":{},"schema_version":1})", "err missing field `canonical_name` at line 1 column 36"},
      {kEvent, R"({"canonical_name":"c","extensions":{},"schema_version":1})", "err missing field `timeline_event_id` at line 1 column 57"},
      {kRule, R"({"extensions":{},"schema_version":1})", "err missing field `canonical_name` at line 1 column 36"},
      {kRule, R"({"canonical_name":"n","extensions":{},"kind":""})", "err missing field `rule_id` at line 1 column 48"},
      {kFinding, R"({"extensions":{},"finding_id":"","schema_version":1,"severity":"","status":""})", "err missing field `description` at line 1 column 78"},
      {kFinding, R"({"description":"","extensions":{},"finding_id":"","schema_version":1,"severity":""})", "err missing field `status` at line 1 column 83"},
  };
  for (const Row& r : rows) check(r);
}

// Both parts rest on how each path meets keys: text in document order, a generic value in sorted
// key order.
TEST(DataFaultOrder, RepeatedKeysAndReadingOrder) {
  // A repeated key is a fault even when its first value is null; the column is the second key's
  // closing quote, 28 in the source_id row. The "-" skips the value path, since a generic value
  // cannot hold the repeat. In the reading-order rows, text meets `zzz` and `status` first, while
  // sorted order puts `source_id` before `zzz` and `body` before `status`, so the value path
  // reports their bad values instead. The nested rows give no value outcome, so the nested fault's
  // text with its position removed is expected there.
  const Row rows[] = {
      // A repeated record key, also after a null; only text can hold one.
      {kAnchor, R"({"source_id":"a","source_id":"b"})", "err duplicate field `source_id` at line 1 column 28", "-"},
      {kEvent, R"({"sort_key":null,"sort_key":"1"})", "err duplicate field `sort_key` at line 1 column 27", "-"},
      {kRule, R"({"status":null,"status":"x"})", "err duplicate field `status` at line 1 column 23", "-"},
      {kFinding, R"({"kind":null,"kind":"x"})", "err duplicate field `kind` at line 1 column 19", "-"},
      {kChange, R"({"next":null,"next":1})", "err duplicate field `next` at line 1 column 19", "-"},
      {kBody, R"({"tags":[],"tags":[]})", "err duplicate field `tags` at line 1 column 17", "-"},
      // Text reads in document order, a value in sorted key order.
      {kAnchor, R"({"zzz":1,"source_id":5})", "err unknown field `zzz`, expected one of `extensions`, `label`, `mime_type`, `schema_version`, `source_id`, `span` at line 1 column 6", "err invalid type: integer `5`, expected a string"},
      {kEntry, R"({"status":5,"body":null})", "err invalid type: integer `5`, expected a string at line 1 column 11", "err invalid type: null, expected struct KnowledgeEntryBody"},
      // A fault inside a nested record ends the whole read with its own text.
      {kEntry, R"({"source_anchor":{"extensions":{},"schema_version":1,"source_id":"s","span":{"end":1}}})", "err missing field `start` at line 1 column 85"},
      {kEvent, R"({"computable_logs":[{"changes":[{"path":"a"},{"Path":"b"}]}]})", "err unknown field `Path`, expected one of `next`, `path`, `previous` at line 1 column 52"},
  };
  // Every row fails on both paths, so no round-trip check runs from these tables.
  for (const Row& r : rows) check(r);
}

}  // namespace
}  // namespace korva::schemas
