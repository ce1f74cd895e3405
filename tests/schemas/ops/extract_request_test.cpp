/*
 * Tests for reading and writing ExtractRequest records. Each Case row sends one input through
 * testing::run_case, which compares the outcome of a read from JSON text with the expected text
 * outcome, and the outcome of a read from a generic value parsed first. A successful read shows as
 * the compact text written back, so the rows also fix key order and which empty optional members
 * are dropped. After the tables, the constrained string types for extension keys and run ids are
 * checked directly through from_str.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "schemas/ops/extract_request.hpp"
#include "schemas/ops/outcome.hpp"

namespace korva::schemas {
namespace {

using testing::Case;

// Message for an extension key that fails the pattern. Table rows append a position to it; direct
// from_str checks compare it bare.
constexpr std::string_view kPattern = R"(doesn't match pattern "^[a-z][a-z0-9_-]*$")";
// Unknown-field message with a `{}` slot that unknown() fills in. The expected names are listed in
// sorted order.
constexpr std::string_view kUnknown =
    "unknown field `{}`, expected one of `entry_types`, `extensions`, `run_id`, `sources`";

// Expected outcome of a successful read: "ok " followed by the compact text that run_case gets by
// writing the record back.
std::string ok(std::string_view compact) { return std::string("ok ").append(compact); }
// Fills the single `{}` slot, so unknown("aaa") gives "unknown field `aaa`, expected one of ...".
// Rows add the " at line L column C" suffix themselves where the text read reports one.
std::string unknown(std::string_view key) {
  std::string m(kUnknown);
  return m.replace(m.find("{}"), 2, key);
}
void run(const Case& c) { testing::run_case<ExtractRequest>(c); }

// In the third row the array-form source lists its members in sorted key order (extensions, label,
// mime_type, schema_version, source_id). Span numbers are written back as floats, so a start of 1
// becomes 1.0.
TEST(ExtractRequest, WritesMinimalAndFullRecords) {
  const Case cases[] = {
      {R"({"run_id":"r","sources":[]})", ok(R"({"run_id":"r","sources":[]})")},
      // Empty optional lists and maps read like missing keys and are not
      // written back; a run id of one space is fine.
      {R"({"entry_types":[],"extensions":{},"run_id":" ","sources":[]})", ok(R"({"run_id":" ","sources":[]})")},
      // Entry types keep order, repeats and the empty string; sources take
      // either form of an anchor.
      {R"({"sources":[[{},null,null,1,"s1"],{"source_id":"s2","schema_version":2,"extensions":{"a":{}},"span":{"start":1,"end":2.5},"label":"L","mime_type":"text/plain"}],)"
       R"("run_id":"run-1","extensions":{"x9":{"k":[]},"a-b_c":{}},"entry_types":["fact","","fact"]})",
       ok(R"({"entry_types":["fact","","fact"],"extensions":{"a-b_c":{},"x9":{"k":[]}},"run_id":"run-1",)"
          R"("sources":[{"extensions":{},"schema_version":1,"source_id":"s1"},)"
          R"({"extensions":{"a":{}},"label":"L","mime_type":"text/plain","schema_version":2,"source_id":"s2","span":{"end":2.5,"start":1.0}}]})")},
  };
  for (const Case& c : cases) run(c);
}

// The array form holds the four members in sorted key order: entry_types, extensions, run_id,
// sources. All four places are required, even though two of those members may be left out in
// object form.
TEST(ExtractRequest, ReadsTheArrayForm) {
  // A third string gives the generic-value outcome where it differs. An extra fifth element is
  // trailing characters to the text reader but an array of length 5 to the value reader. A
  // trailing comma already fails json::parse, so no record is read at all.
  const Case cases[] = {
      {R"([[],{},"r",[]])", ok(R"({"run_id":"r","sources":[]})")},
      {R"([["t"],{"e":{}},"r",[{"extensions":{},"schema_version":1,"source_id":""}]])",
       ok(R"({"entry_types":["t"],"extensions":{"e":{}},"run_id":"r","sources":[{"extensions":{},"schema_version":1,"source_id":""}]})")},
      {"[]", "err invalid length 2, expected struct ExtractRequest with 4 elements at line 1 column 2"},
      {"[[]]", "err invalid length 2, expected struct ExtractRequest with 4 elements at line 1 column 4"},
      {"[[],{}]", "err invalid length 2, expected struct ExtractRequest with 4 elements at line 1 column 7"},
      {R"([[],{},"r"])", "err invalid length 3, expected struct ExtractRequest with 4 elements at line 1 column 11"},
      // Null is refused for the optional values too.
      {R"([null,{},"r",[]])", "err invalid type: null, expected a sequence at line 1 column 5"},
      {R"([[],null,"r",[]])", "err invalid type: null, expected a map at line 1 column 8"},
      {R"([[],{},"r",[],1])", "err trailing characters at line 1 column 15",
       "err invalid length 5, expected fewer elements in array"},
      {R"([[],{},"r",[],])", "err trailing comma at line 1 column 15",
       "unparsable test input: trailing comma at line 1 column 15"},
  };
  for (const Case& c : cases) run(c);
}

// Values of the right key but the wrong type, a null, or outside a constraint: an empty run_id,
// extension values that are not maps, and a key that fails the pattern.
TEST(ExtractRequest, RefusesBadValues) {
  const Case cases[] = {
      {R"({"run_id":"","sources":[]})", "err shorter than 1 characters at line 1 column 12"},
      {R"({"run_id":null,"sources":[]})", "err invalid type: null, expected a string at line 1 column 14"},
      {R"({"run_id":5,"sources":[]})", "err invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"({"run_id":"r","sources":null})", "err invalid type: null, expected a sequence at line 1 column 28"},
      {R"({"run_id":"r","sources":{}})", "err invalid type: map, expected a sequence at line 1 column 25"},
      {R"({"entry_types":null,"run_id":"r","sources":[]})", "err invalid type: null, expected a sequence at line 1 column 19"},
      {R"({"entry_types":["a",1],"run_id":"r","sources":[]})", "err invalid type: integer `1`, expected a string at line 1 column 21"},
      {R"({"extensions":null,"run_id":"r","sources":[]})", "err invalid type: null, expected a map at line 1 column 18"},
      {R"({"extensions":{"a":null},"run_id":"r","sources":[]})", "err invalid type: null, expected a map at line 1 column 23"},
      {R"({"extensions":{"a":"s"},"run_id":"r","sources":[]})", "err invalid type: string \"s\", expected a map at line 1 column 22"},
      {R"({"extensions":{"a":[]},"run_id":"r","sources":[]})", "err invalid type: sequence, expected a map at line 1 column 20"},
      {R"({"extensions":{"a":{}},"run_id":"r","sources":[]})", ok(R"({"extensions":{"a":{}},"run_id":"r","sources":[]})")},
      // The key is checked before its value is looked at.
      {R"({"extensions":{"A":1},"run_id":"r","sources":[]})", "err " + std::string(kPattern) + " at line 1 column 18"},
      // A failing source reports its own text, without its index.
      {R"({"run_id":"r","sources":[{"extensions":{},"schema_version":1,"source_id":""},{"extensions":{},"schema_version":1}]})",
       "err missing field `source_id` at line 1 column 113"},
      {R"({"run_id":"r","sources":[{"extensions":{},"schema_version":0,"source_id":""}]})",
       "err invalid value: integer `0`, expected a nonzero u64 at line 1 column 60"},
      {R"("x")", "err invalid type: string \"x\", expected struct ExtractRequest at line 1 column 3"},
      {"7", "err invalid type: integer `7`, expected struct ExtractRequest at line 1 column 1"},
      {"null", "err invalid type: null, expected struct ExtractRequest at line 1 column 4"},
  };
  for (const Case& c : cases) run(c);

  // Accepted keys start with a lowercase letter, then use only lowercase letters, digits, '_' or
  // '-'.
  for (std::string_view key : {"a", "a1", "a-b_c", "l2-computable"}) {
    EXPECT_TRUE(ExtractRequestExtensionsKey::from_str(key).ok()) << key;
  }
  // Refused keys: empty, a leading digit, an uppercase letter, a dot, and a trailing newline. The
  // last shows that the end of the pattern does not accept a final newline.
  for (std::string_view key : {"", "1a", "aB", "a.b", "a\n"}) {
    auto k = ExtractRequestExtensionsKey::from_str(key);
    ASSERT_FALSE(k.ok()) << key;
    // A direct from_str error holds only the message, with no position.
    EXPECT_EQ(k.error().message, kPattern);
  }
  EXPECT_TRUE(ExtractRequestRunId::from_str(" ").ok());
  auto empty = ExtractRequestRunId::from_str("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "shorter than 1 characters");
}

// Missing fields are reported at the closing brace, in sorted order, so run_id is reported before
// sources.
TEST(ExtractRequest, ReportsTheFirstFault) {
  // The third strings show the value reader's order. For {"sources":7,"entry_types":"x",...} the
  // text read fails on sources, met first. A parsed value is visited with its keys sorted, so
  // entry_types fails first. A repeated run_id is refused in text, while a parsed value keeps the
  // last one, "b".
  const Case cases[] = {
      {"{}", "err missing field `run_id` at line 1 column 2"},
      {R"({"run_id":"r"})", "err missing field `sources` at line 1 column 14"},
      {R"({"sources":[]})", "err missing field `run_id` at line 1 column 14"},
      {R"({"run_id":"r","sources":[],"Sources":[]})", "err " + unknown("Sources") + " at line 1 column 36"},
      // From text a failing value before the unknown key wins; a generic
      // value meets the keys sorted.
      {R"({"run_id":"","aaa":1})", "err shorter than 1 characters at line 1 column 12", "err " + unknown("aaa")},
      {R"({"sources":7,"entry_types":7,"run_id":"r"})", "err invalid type: integer `7`, expected a sequence at line 1 column 12",
       "err invalid type: integer `7`, expected a sequence"},
      {R"({"sources":7,"entry_types":"x","run_id":"r"})", "err invalid type: integer `7`, expected a sequence at line 1 column 12",
       "err invalid type: string \"x\", expected a sequence"},
      {R"({"run_id":"a","run_id":"b","sources":[]})", "err duplicate field `run_id` at line 1 column 22",
       ok(R"({"run_id":"b","sources":[]})")},
  };
  for (const Case& c : cases) run(c);
}

}  // namespace
}  // namespace korva::schemas
