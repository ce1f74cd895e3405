/*
 * Tests for ExtractResponse, an untagged choice between a success form (candidates, run, optional
 * extensions) and an error form (an error envelope, optional extensions). Any input that fits
 * neither form fails with one no-match message that carries no position. Syntax, depth and UTF-8
 * faults happen before any form is tried, so they keep their own positioned messages. Rows run
 * through run_case for both text and generic-value reads. Further checks cover which alternative
 * was chosen, how a null coverage hint is written, and the constrained string types.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

#include "schemas/ops/extract_response.hpp"
#include "schemas/ops/outcome.hpp"

namespace korva::schemas {
namespace {

using testing::Case;

// The whole expected outcome of any refused form. With no position suffix, the text read and the
// generic-value read give the same string, so rows need no third column.
constexpr std::string_view kNoMatch = "err data did not match any variant of untagged enum ExtractResponse";
// A complete candidate entry in object form. Its keys are already sorted, so it appears unchanged
// inside expected written output.
constexpr std::string_view kEntry =
    R"({"body":{},"canonical_name":"n","entry_id":"e","entry_type":"t","extensions":{},"schema_version":1,"status":"s"})";
// An error envelope with code, extensions and message; rows show details as optional.
constexpr std::string_view kEnvelope = R"({"code":"C","extensions":{},"message":"m"})";

std::string ok(std::string_view compact) { return std::string("ok ").append(compact); }
// Joins the pieces so that rows can splice kEntry and kEnvelope into both inputs and expected
// outputs.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s += p;
  return s;
}
void run(const Case& c) { testing::run_case<ExtractResponse>(c); }

// The run's array form is [coverage_hint, method, run_id], and the envelope's is [code, details,
// extensions, message]. Any-JSON hints come back with sorted keys, and -0 is written back as -0.0.
TEST(ExtractResponse, ReadsEitherForm) {
  const Case cases[] = {
      {R"({"candidates": [], "run": {"run_id": "r1"}})", ok(R"({"candidates":[],"run":{"run_id":"r1"}})")},
      {R"({"candidates":[],"run":{"run_id":"r1","method":null,"coverage_hint":null}})", ok(R"({"candidates":[],"run":{"run_id":"r1"}})")},
      // The run keeps its array form: nulls in the first two places are absent.
      {R"({"candidates":[],"run":[null,null,"r1"]})", ok(R"({"candidates":[],"run":{"run_id":"r1"}})")},
      {R"({"candidates":[],"run":[{"b":1,"a":[0.5,-0]},"m","r1"]})",
       ok(R"({"candidates":[],"run":{"coverage_hint":{"a":[0.5,-0.0],"b":1},"method":"m","run_id":"r1"}})")},
      // Full success form: run keys in declaration order, any-JSON hints,
      // candidates in either form.
      {cat({R"({"run":{"run_id":"r","method":" ","coverage_hint":[1,"x",true]},"extensions":{"x9":{},"wire_code":{"z":1,"a":2},"l2-computable":{},"a":{}},"candidates":[)",
            kEntry, R"(,[{"tags":["t"]},"m",null,null,"e2","t2",{},{},null,null,3,null,"s2"]]})"}),
       ok(cat({R"({"candidates":[)", kEntry,
               R"(,{"body":{"tags":["t"]},"canonical_name":"m","entry_id":"e2","entry_type":"t2","extensions":{},"schema_version":3,"status":"s2"}],)"
               R"("extensions":{"a":{},"l2-computable":{},"wire_code":{"a":2,"z":1},"x9":{}},"run":{"coverage_hint":[1,"x",true],"method":" ","run_id":"r"}})"}))},
      {cat({R"({"error":)", kEnvelope, "}"}), ok(cat({R"({"error":)", kEnvelope, "}"}))},
      {cat({R"({"extensions":{"k":{"v":null}},"error":)", kEnvelope, "}"}),
       ok(cat({R"({"error":)", kEnvelope, R"(,"extensions":{"k":{"v":null}}})"}))},
      {R"({"error":["C",{"why":1},{},"m"]})", ok(R"({"error":{"code":"C","details":{"why":1},"extensions":{},"message":"m"}})")},
      // Trailing whitespace only.
      {"{\"candidates\":[],\"run\":{\"run_id\":\"r1\"}}  \r\n\t\n", ok(R"({"candidates":[],"run":{"run_id":"r1"}})")},
  };
  for (const Case& c : cases) run(c);

  // Checks which alternative was picked, and that a success read with no hint or method leaves
  // those optionals empty and extensions empty.
  auto v0 = from_text<ExtractResponse>(R"({"candidates":[],"run":{"run_id":"r1"}})");
  ASSERT_TRUE(v0.ok());
  ASSERT_TRUE(std::holds_alternative<ExtractResponseVariant0>(v0->value));
  const auto& run0 = std::get<ExtractResponseVariant0>(v0->value);
  EXPECT_TRUE(run0.extensions.empty());
  EXPECT_FALSE(run0.run.coverage_hint.has_value());
  EXPECT_FALSE(run0.run.method.has_value());
  // An object holding only an error key selects the second alternative.
  auto v1 = from_text<ExtractResponse>(cat({R"({"error":)", kEnvelope, "}"}));
  ASSERT_TRUE(v1.ok());
  EXPECT_TRUE(std::holds_alternative<ExtractResponseVariant1>(v1->value));
}

// Every row expects the same no-match text, whatever the fault: a wrong set of keys, a null, a bad
// key or value, or one bad candidate among good ones. The specific fault inside a form is never
// shown.
TEST(ExtractResponse, RefusesWhatMatchesNeitherForm) {
  const std::string no(kNoMatch);
  // A valid success body opened up to its extensions map. Each row appends one key and value plus
  // the closing braces.
  const std::string bad_key_pre = R"({"candidates":[],"run":{"run_id":"r"},"extensions":{)";
  const Case cases[] = {
      // Neither form's keys, or both forms' keys.
      {"{}", no},
      {cat({R"({"candidates":[],"run":{"run_id":"r1"},"error":)", kEnvelope, "}"}), no},
      {R"({"candidates":[]})", no},
      {R"({"run":{"run_id":"r1"}})", no},
      // No top-level array form, and no plain values.
      {R"([[],{},{"run_id":"r1"}])", no},
      {"[]", no},
      {R"("x")", no},
      {"3", no},
      {"true", no},
      {"false", no},
      {"null", no},
      // The run record.
      {R"({"candidates":[],"run":{"run_id":""}})", no},
      {R"({"candidates":[],"run":{"run_id":"r","method":""}})", no},
      {R"({"candidates":[],"run":{"run_id":"r","label":"x"}})", no},
      {R"({"candidates":[],"run":{"method":"m"}})", no},
      {R"({"candidates":[],"run":{"run_id":null}})", no},
      {R"({"candidates":[],"run":["x","m"]})", no},
      {R"({"candidates":[],"run":["x","m","r1",4]})", no},
      // Nulls where the form needs a value.
      {R"({"candidates":null,"run":{"run_id":"r"}})", no},
      {R"({"candidates":[],"run":null})", no},
      {R"({"error":null})", no},
      {R"({"candidates":[],"run":{"run_id":"r"},"extensions":null})", no},
      // Extension keys and values.
      {bad_key_pre + R"("":{}}})", no},
      {bad_key_pre + R"("Error":{}}})", no},
      {bad_key_pre + R"("1a":{}}})", no},
      {bad_key_pre + R"("port.rule.list":{}}})", no},
      {bad_key_pre + R"("a\n":{}}})", no},
      {bad_key_pre + R"("a":1}})", no},
      {bad_key_pre + R"("a":[]}})", no},
      {bad_key_pre + R"("a":null}})", no},
      {cat({R"({"error":)", kEnvelope, R"(,"extensions":{"Bad":{}}})"}), no},
      // Candidates: one bad entry fails the whole response.
      {cat({R"({"candidates":[)", kEntry, R"(,{"body":{},"canonical_name":"","entry_id":"e","entry_type":"t","extensions":{},"schema_version":1,"status":"s"},)",
            kEntry, R"(],"run":{"run_id":"r"}})"}),
       no},
      {R"({"candidates":[{"body":{},"canonical_name":"n","entry_id":"e","entry_type":"t","extensions":{},"schema_version":1,"status":"s","x":1}],"run":{"run_id":"r"}})", no},
      {R"({"candidates":[{"body":{},"canonical_name":"n","entry_id":"e","entry_type":"t","extensions":{},"schema_version":1}],"run":{"run_id":"r"}})", no},
      // A bad envelope.
      {R"({"error":{"code":"C","extensions":{}}})", no},
      {R"({"error":{"code":1,"extensions":{},"message":"m"}})", no},
  };
  for (const Case& c : cases) run(c);

  // The same prefix with valid keys reads as success, so the refusals above come from the keys
  // alone. Only the "ok " prefix is compared, since the written text differs for each key.
  for (std::string_view key : {"a", "l2-computable", "wire_code", "x9"}) {
    EXPECT_EQ(testing::text_outcome<ExtractResponse>(bad_key_pre + "\"" + std::string(key) + "\":{}}}").substr(0, 3), "ok ")
        << key;
  }
}

TEST(ExtractResponse, RepeatedKeysFailTheFormOnlyInText) {
  // A generic value keeps the later occurrence, so the same input read
  // through one matches.
  const Case cases[] = {
      {R"({"candidates":[],"run":{"run_id":"a"},"run":{"run_id":"b"}})", std::string(kNoMatch),
       ok(R"({"candidates":[],"run":{"run_id":"b"}})")},
      {R"({"candidates":[],"run":{"run_id":"a","run_id":"b"}})", std::string(kNoMatch),
       ok(R"({"candidates":[],"run":{"run_id":"b"}})")},
      {R"({"candidates":[{"body":{},"canonical_name":"n","entry_id":"e","entry_type":"t","extensions":{},"schema_version":1,"status":"x","status":"s"}],"run":{"run_id":"r"}})",
       std::string(kNoMatch), ok(cat({R"({"candidates":[)", kEntry, R"(],"run":{"run_id":"r"}})"}))},
      // Inside extension objects and any-JSON values a repeat keeps the last.
      {R"({"candidates":[],"extensions":{"a":{"k":1},"a":{"k":2}},"run":{"coverage_hint":{"h":1,"h":2},"run_id":"r"}})",
       ok(R"({"candidates":[],"extensions":{"a":{"k":2}},"run":{"coverage_hint":{"h":2},"run_id":"r"}})")},
  };
  for (const Case& c : cases) run(c);
}

// Faults from the JSON reader keep their positioned text instead of becoming no-match. In the
// generic-value column they surface from json::parse as unparsable input.
TEST(ExtractResponse, KeepsSyntaxDepthAndTrailingTexts) {
  const Case cases[] = {
      {"", "err EOF while parsing a value at line 1 column 0", "unparsable test input: EOF while parsing a value at line 1 column 0"},
      {R"({"candidates":[],"run":{"run_id":"r1"})", "err EOF while parsing an object at line 1 column 38",
       "unparsable test input: EOF while parsing an object at line 1 column 38"},
      {R"({"candidates":[],"run":{"run_id":"r1"}} x)", "err trailing characters at line 1 column 41",
       "unparsable test input: trailing characters at line 1 column 41"},
      {"{\"candidates\":[],\"run\":{\"run_id\":\"r1\"}}\n \n", ok(R"({"candidates":[],"run":{"run_id":"r1"}})")},
  };
  for (const Case& c : cases) run(c);

  // 127 levels, the outermost counted, are parsed and then tried as a
  // response; 128 fail while parsing.
  auto nest = [](int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); };
  // 127 levels parse, so the no-match message shows that the value reached the form check.
  run({nest(127), std::string(kNoMatch)});
  // Column 128 is the 128th '[', the first level past the limit.
  run({nest(128), "err recursion limit exceeded at line 1 column 128",
       "unparsable test input: recursion limit exceeded at line 1 column 128"});
  // A response whose coverage hint reaches level 127 is read.
  const std::string deep = R"({"candidates":[],"run":{"coverage_hint":)" + nest(125) + R"(,"run_id":"r"}})";
  run({deep, ok(deep)});
  // 126 brackets reach level 128. Column 166 is the 40-character prefix up to the hint plus 126,
  // the last '['.
  const std::string too_deep = R"({"candidates":[],"run":{"coverage_hint":)" + nest(126) + R"(,"run_id":"r"}})";
  EXPECT_EQ(testing::text_outcome<ExtractResponse>(too_deep), "err recursion limit exceeded at line 1 column 166");
}

TEST(ExtractResponse, BytesMustBeUtf8WhileBuffering) {
  // Invalid UTF-8 is a fault of the input, found before any form is tried.
  auto r = from_bytes<ExtractResponse>("{\"candidates\":[],\"run\":{\"run_id\":\"r\xff\"}}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "invalid unicode code point at line 1 column 36");
  // A valid two-byte sequence is accepted and written back byte for byte.
  auto ok = from_bytes<ExtractResponse>("{\"candidates\":[],\"run\":{\"run_id\":\"r\xc3\xa9\"}}");
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_EQ(to_compact(*ok), "{\"candidates\":[],\"run\":{\"run_id\":\"r\xc3\xa9\"}}");
}

// A hint that holds JSON null is written as "coverage_hint":null, but reading that text or value
// back gives an absent hint. The written form therefore does not match a second write, so this
// record is checked here rather than through run_case.
TEST(ExtractResponse, WritesANullCoverageHintAndReadsItBackAsAbsent) {
  // Members go in the order candidates, extensions, run; the run takes coverage_hint, method,
  // run_id. json::Value() gives a present null, not an absent hint.
  ExtractResponse r{ExtractResponseVariant0{
      {}, {}, ExtractResponseVariant0Run{json::Value(), std::nullopt, *ExtractResponseVariant0RunRunId::from_str("r1")}}};
  const std::string text = to_compact(r);
  EXPECT_EQ(text, R"({"candidates":[],"run":{"coverage_hint":null,"run_id":"r1"}})");
  // The compact text and the generic value agree on the written null.
  EXPECT_EQ(json::to_compact(to_value(r)), text);
  auto back = from_text<ExtractResponse>(text);
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(std::get<ExtractResponseVariant0>(back->value).run.coverage_hint.has_value());
  auto back_v = from_value<ExtractResponse>(to_value(r));
  ASSERT_TRUE(back_v.ok());
  EXPECT_FALSE(std::get<ExtractResponseVariant0>(back_v->value).run.coverage_hint.has_value());
}

TEST(ExtractResponse, ChecksItsConstrainedStrings) {
  // Method and run id each need at least one character, and a single space is enough. Error-form
  // extension keys follow the same pattern as request keys, so a dotted name is refused.
  EXPECT_TRUE(ExtractResponseVariant0RunMethod::from_str(" ").ok());
  for (auto r : {ExtractResponseVariant0RunMethod::from_str(""), ExtractResponseVariant0RunRunId::from_str("")}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "shorter than 1 characters");
  }
  auto k = ExtractResponseVariant1ExtensionsKey::from_str("port.rule.list");
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().message, R"(doesn't match pattern "^[a-z][a-z0-9_-]*$")");
}

}  // namespace
}  // namespace korva::schemas
