/*
 * Checks how a Relation is read from JSON text and from a generic value, and how it is written
 * back in compact form. Each Case gives an input, the outcome expected from text and, where the
 * generic-value path differs, the outcome expected there. run passes each case to
 * testing::run_case for Relation. The tables cover minimal and full records, refused values, the
 * extension key pattern, which fault wins when several are present, the positional array form and
 * trailing text.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "schemas/data/relation.hpp"
#include "schemas/ops/outcome.hpp"

namespace korva::schemas {
namespace {

using testing::Case;

void run(const Case& c) { testing::run_case<Relation>(c); }

// The six required members with the least each accepts: empty strings for the ids and the type, an
// empty extensions map and schema_version 1. The text is 96 characters long.
constexpr std::string_view kMinimal =
    R"({"extensions":{},"from_id":"","relation_id":"","relation_type":"","schema_version":1,"to_id":""})";

TEST(Relation, WritesMinimalAndFullRecords) {
  // In the full record, 12:30:00+02:00 comes out as 10:30:00Z and a half second is written with
  // three digits as .500Z. 18446744073709551615, the largest u64, is accepted for both revision
  // and schema_version, and from_id and to_id may be the same id.
  const Case cases[] = {
      {std::string(kMinimal), std::string("ok ").append(kMinimal)},
      // Keys in reverse order read the same and come out in declaration order.
      {R"({"to_id":"b","schema_version":2,"relation_type":"t","relation_id":"r","from_id":"a","extensions":{}})",
       R"(ok {"extensions":{},"from_id":"a","relation_id":"r","relation_type":"t","schema_version":2,"to_id":"b"})"},
      // Every field; the offset is applied, metadata and extension values are
      // written sorted, the extension keys of the pattern's edges pass.
      {R"({"created_at":"2024-05-01T12:30:00+02:00","extensions":{"x_":{"b":1,"a":2},"audit-2":{},"audit":{}},)"
       R"("from_id":"a","label":"depends on","metadata":{"z":[1,2.5],"a":null},"relation_id":"r1",)"
       R"("relation_type":"dep","revision":18446744073709551615,"schema_version":18446744073709551615,)"
       R"("to_id":"a","updated_at":"2024-05-01T10:30:00.5Z"})",
       R"(ok {"created_at":"2024-05-01T10:30:00Z","extensions":{"audit":{},"audit-2":{},"x_":{"a":2,"b":1}},)"
       R"("from_id":"a","label":"depends on","metadata":{"a":null,"z":[1,2.5]},"relation_id":"r1",)"
       R"("relation_type":"dep","revision":18446744073709551615,"schema_version":18446744073709551615,)"
       R"("to_id":"a","updated_at":"2024-05-01T10:30:00.500Z"})"},
      // Optional fields given as null, and an empty metadata, are left out; a
      // revision of 0 is kept.
      {R"({"created_at":null,"extensions":{},"from_id":"","label":null,"metadata":{},"relation_id":"",)"
       R"("relation_type":"","revision":0,"schema_version":1,"to_id":"","updated_at":null})",
       R"(ok {"extensions":{},"from_id":"","relation_id":"","relation_type":"","revision":0,"schema_version":1,"to_id":""})"},
      // A key repeated inside extensions or metadata keeps its last value.
      {R"({"extensions":{"a":{"v":1},"a":{"v":2}},"from_id":"","metadata":{"k":1,"k":2},"relation_id":"",)"
       R"("relation_type":"","schema_version":1,"to_id":""})",
       R"(ok {"extensions":{"a":{"v":2}},"from_id":"","metadata":{"k":2},"relation_id":"","relation_type":"","schema_version":1,"to_id":""})"},
      // Whitespace after the record is fine.
      {std::string(kMinimal).append(" \r\n\t"), std::string("ok ").append(kMinimal)},
  };
  // Between record keys a repeat is a fault, as ReportsTheFirstFault shows, while inside
  // extensions or metadata the last value wins.
  for (const Case& c : cases) run(c);
}

// Integers and types are not coerced. For revision, -1 is an invalid value but 2.5 an invalid
// type, and 18446744073709551616, one past the largest u64, is read as a floating point number and
// refused as such. schema_version refuses 0, a negative, the string "1", 1.0 and null. Month 13 is
// out of range, reported at column 131, the date string's closing quote. metadata is optional yet
// refuses null, and each extension value must be a map.
TEST(Relation, RefusesBadValues) {
  // Each input is the minimal record with one member changed or added.
  const Case cases[] = {
      {R"({"extensions":{},"from_id":null,"relation_id":"","relation_type":"","schema_version":1,"to_id":""})",
       "err invalid type: null, expected a string at line 1 column 31"},
      {R"({"extensions":{},"from_id":"","label":5,"relation_id":"","relation_type":"","schema_version":1,"to_id":""})",
       "err invalid type: integer `5`, expected a string at line 1 column 39"},
      {R"({"extensions":{},"from_id":"","relation_id":"","relation_type":"","revision":-1,"schema_version":1,"to_id":""})",
       "err invalid value: integer `-1`, expected u64 at line 1 column 79"},
      {R"({"extensions":{},"from_id":"","relation_id":"","relation_type":"","revision":2.5,"schema_version":1,"to_id":""})",
       "err invalid type: floating point `2.5`, expected u64 at line 1 column 80"},
      {R"({"extensions":{},"from_id":"","relation_id":"","relation_type":"","revision":18446744073709551616,"schema_version":1,"to_id":""})",
       "err invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 97"},
      {R"({"extensions":{},"from_id":"","relation_id":"","relation_type":"","schema_version":0,"to_id":""})",
       "err invalid value: integer `0`, expected a nonzero u64 at line 1 column 84"},
      {R"({"extensions":{},"from_id":"","relation_id":"","relation_type":"","schema_version":-3,"to_id":""})",
       "err invalid value: integer `-3`, expected a nonzero u64 at line 1 column 85"},
      {R"({"extensions":{},"from_id":"","relation_id":"","relation_type":"","schema_version":"1","to_id":""})",
       "err invalid type: string \"1\", expected a nonzero u64 at line 1 column 86"},
      {R"({"extensions":{},"from_id":"","relation_id":"","relation_type":"","schema_version":1.0,"to_id":""})",
       "err invalid type: floating point `1.0`, expected a nonzero u64 at line 1 column 86"},
      {R"({"extensions":{},"from_id":"","relation_id":"","relation_type":"","schema_version":null,"to_id":""})",
       "err invalid type: null, expected a nonzero u64 at line 1 column 87"},
      {R"({"created_at":5,"extensions":{},"from_id":"","relation_id":"","relation_type":"","schema_version":1,"to_id":""})",
       "err invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 15"},
      {R"({"extensions":{},"from_id":"","relation_id":"","relation_type":"","schema_version":1,"to_id":"","updated_at":"2024-13-01T00:00:00Z"})",
       "err input is out of range at line 1 column 131"},
      {R"({"extensions":{},"from_id":"","metadata":null,"relation_id":"","relation_type":"","schema_version":1,"to_id":""})",
       "err invalid type: null, expected a map at line 1 column 45"},
      {R"({"extensions":{},"from_id":"","metadata":[1],"relation_id":"","relation_type":"","schema_version":1,"to_id":""})",
       "err invalid type: sequence, expected a map at line 1 column 42"},
      {R"({"extensions":null,"from_id":"","relation_id":"","relation_type":"","schema_version":1,"to_id":""})",
       "err invalid type: null, expected a map at line 1 column 18"},
      {R"({"extensions":{"a":"x"},"from_id":"","relation_id":"","relation_type":"","schema_version":1,"to_id":""})",
       "err invalid type: string \"x\", expected a map at line 1 column 22"},
  };
  for (const Case& c : cases) run(c);
}

// The pattern needs a lowercase letter first, then only lowercase letters, digits, underscores or
// hyphens. The empty key fails the same pattern rather than a length check, and "a\n" fails
// because the newline is not allowed before the end. In the reader case, `{"extensions":{"a.b"` is
// 20 characters, so the fault points at the key's closing quote.
TEST(Relation, ChecksExtensionKeys) {
  const std::string_view pattern = R"(doesn't match pattern "^[a-z][a-z0-9_-]*$")";
  for (std::string_view key : {"audit", "audit-2", "x_", "a"}) {
    EXPECT_TRUE(RelationExtensionsKey::from_str(key).ok()) << key;
  }
  for (std::string_view key : {"Audit", "2x", "a.b", "", "a\n"}) {
    auto k = RelationExtensionsKey::from_str(key);
    ASSERT_FALSE(k.ok()) << key;
    EXPECT_EQ(k.error().message, pattern);
  }
  // The reader reports the key's check unchanged.
  run({R"({"extensions":{"a.b":{}},"from_id":"","relation_id":"","relation_type":"","schema_version":1,"to_id":""})",
       std::string("err ").append(pattern).append(" at line 1 column 20")});
}

// An unknown key is reported before missing keys and before a bad value that comes after it in the
// text, but a bad value met earlier in the text wins. A generic value is read in sorted key order,
// where `bogus` comes before `from_id`. For missing keys the column is the closing brace: the
// 72-character input that lacks from_id reports column 72. A repeated label fails from text but
// reads from a value, which keeps only "x". A top-level string or null is refused as not a struct.
TEST(Relation, ReportsTheFirstFault) {
  const Case cases[] = {
      // A key outside the set, also one that differs only in case.
      {R"({"From_id":""})",
       "err unknown field `From_id`, expected one of `created_at`, `extensions`, `from_id`, `label`, "
       "`metadata`, `relation_id`, `relation_type`, `revision`, `schema_version`, `to_id`, `updated_at` "
       "at line 1 column 10"},
      // Before a missing key, and before the bad value that follows it.
      {R"({"extensions":{},"bogus":1,"from_id":5})",
       "err unknown field `bogus`, expected one of `created_at`, `extensions`, `from_id`, `label`, "
       "`metadata`, `relation_id`, `relation_type`, `revision`, `schema_version`, `to_id`, `updated_at` "
       "at line 1 column 24"},
      // From text the bad value before the unknown key wins; from a value the
      // sorted order puts `bogus` first.
      {R"({"from_id":5,"bogus":1})", "err invalid type: integer `5`, expected a string at line 1 column 12",
       "err unknown field `bogus`, expected one of `created_at`, `extensions`, `from_id`, `label`, "
       "`metadata`, `relation_id`, `relation_type`, `revision`, `schema_version`, `to_id`, `updated_at`"},
      // Missing keys: the first in declaration order.
      {R"({"extensions":{},"relation_id":"","relation_type":"","schema_version":1})",
       "err missing field `from_id` at line 1 column 72"},
      {R"({"extensions":{},"from_id":"","relation_id":"","relation_type":""})",
       "err missing field `schema_version` at line 1 column 66"},
      {"{}", "err missing field `extensions` at line 1 column 2"},
      // A repeated key, also after a null (text only: a value keeps the last).
      {R"({"label":null,"label":"x","extensions":{},"from_id":"","relation_id":"","relation_type":"","schema_version":1,"to_id":""})",
       "err duplicate field `label` at line 1 column 21",
       R"(ok {"extensions":{},"from_id":"","label":"x","relation_id":"","relation_type":"","schema_version":1,"to_id":""})"},
      // Neither object nor array.
      {R"("x")", "err invalid type: string \"x\", expected struct Relation at line 1 column 3"},
      {"null", "err invalid type: null, expected struct Relation at line 1 column 4"},
  };
  for (const Case& c : cases) run(c);
}

TEST(Relation, ReadsTheArrayForm) {
  // The array holds values by position in sorted key order: created_at, extensions, from_id,
  // label, metadata, relation_id, relation_type, revision, schema_version, to_id and updated_at,
  // 11 in all. full10 leaves off the last, optional one.
  const std::string_view full10 = R"(["2024-01-02T03:04:05Z",{},"a",null,{},"r","t",7,1,"b"])";
  const std::string_view out10 =
      R"(ok {"created_at":"2024-01-02T03:04:05Z","extensions":{},"from_id":"a","relation_id":"r","relation_type":"t","revision":7,"schema_version":1,"to_id":"b"})";
  // The reported length is the index of the first required position missing. [] and [null] report
  // 1 for extensions, three elements report 5 because label and metadata may be absent, and eight
  // report 8 for schema_version. An extra 12th element gives trailing characters from text but a
  // length fault from a value. A trailing comma cannot be parsed, so the value path gets the parse
  // error.
  const Case cases[] = {
      {std::string(full10), std::string(out10)},
      {R"([null,{},"a",null,{},"r","t",null,1,"b","2024-01-02T03:04:05Z"])",
       R"(ok {"extensions":{},"from_id":"a","relation_id":"r","relation_type":"t","schema_version":1,"to_id":"b","updated_at":"2024-01-02T03:04:05Z"})"},
      // The number is the first required position that the array misses.
      {"[]", "err invalid length 1, expected struct Relation with 11 elements at line 1 column 2"},
      {"[null]", "err invalid length 1, expected struct Relation with 11 elements at line 1 column 6"},
      {"[null,{}]", "err invalid length 2, expected struct Relation with 11 elements at line 1 column 9"},
      {R"([null,{},""])", "err invalid length 5, expected struct Relation with 11 elements at line 1 column 12"},
      {R"([null,{},"",null,{}])", "err invalid length 5, expected struct Relation with 11 elements at line 1 column 20"},
      {R"([null,{},"",null,{},""])", "err invalid length 6, expected struct Relation with 11 elements at line 1 column 23"},
      {R"([null,{},"",null,{},"","",null])", "err invalid length 8, expected struct Relation with 11 elements at line 1 column 31"},
      {R"([null,{},"",null,{},"","",null,1])", "err invalid length 9, expected struct Relation with 11 elements at line 1 column 33"},
      // Element 4 (metadata) refuses null like the object form.
      {R"([null,{},"",null,null,"","",null,1,""])", "err invalid type: null, expected a map at line 1 column 21"},
      // Too long.
      {R"([null,{},"",null,{},"","",null,1,"",null,1])", "err trailing characters at line 1 column 42",
       "err invalid length 12, expected fewer elements in array"},
      {R"([null,{},"",null,{},"","",null,1,"",null,])", "err trailing comma at line 1 column 42",
       "unparsable test input: trailing comma at line 1 column 42"},
  };
  for (const Case& c : cases) run(c);
}

// kMinimal is 96 characters, so after the space the x sits at column 98.
TEST(Relation, RefusesTrailingText) {
  run({std::string(kMinimal).append(" x"), "err trailing characters at line 1 column 98",
       "unparsable test input: trailing characters at line 1 column 98"});
}

}  // namespace
}  // namespace korva::schemas
