/*
 * Tests how the host capability manifest and its tool descriptors are read and written, checking
 * the exact message for each input that is refused. Most table cases take a minimal valid manifest
 * or descriptor and replace or add one member. `run` feeds each case to both the text reader and
 * the parsed-value reader. It expects the same message from both, a position only from text, and
 * it skips duplicate-key faults on the value path. The remaining tests compare the compact, value
 * and canonical writers, the array form, and the checks of the constrained string types.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/canonical.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"
#include "schemas/connect/host_capability_manifest.hpp"

namespace {

using namespace korva;
using namespace korva::schemas;

// The smallest manifest that reads: the six required members, in sorted key order, with
// `authority` and `tools` absent. Several tests compare writer output with it byte for byte, so
// its key order matters.
constexpr const char* kMin =
    R"({"capabilities":[],"extensions":{},"host_id":"h","namespaces":[],"roles":[],"schema_version":1})";
// A minimal valid descriptor, with keys in sorted order so that compact writing reproduces it
// exactly. `idempotent` is given as false because the writers always emit it.
constexpr const char* kTool =
    R"({"capability_id":"tools.fs.read","description":"d","idempotent":false,"input":{},"op":"tools.fs.read","output":{},"schema_version":1})";
// The key pattern governs namespace items and extension keys. The tool pattern below governs both
// `capability_id` and `op`.
constexpr const char* kKeyPatternMsg = R"(doesn't match pattern "^[a-z][a-z0-9_-]*$")";
constexpr const char* kToolPatternMsg =
    R"(doesn't match pattern "^tools\.[a-z][a-z0-9_-]*\.[a-z0-9][a-z0-9_-]*$")";
// The tail of every unknown-field message for the manifest: all eight member names in alphabetical
// order.
constexpr const char* kManifestKeys =
    "one of `authority`, `capabilities`, `extensions`, `host_id`, `namespaces`, `roles`, "
    "`schema_version`, `tools`";

// The smallest manifest with one member replaced or added.
std::string with(const std::string& key, const std::string& value) {
  // The parse results are dereferenced without a check, so `value` must be valid JSON.
  // `insert_or_assign` keeps a single entry per key, so this helper can never produce a repeated
  // key; only hand-written text can.
  json::Value v = *json::parse(kMin);
  v.as_object().insert_or_assign(key, *json::parse(value));
  return json::to_compact(v);
}
// Same as `with`, but patches the minimal descriptor instead, so descriptor faults can be tested
// one member at a time.
std::string tool_with(const std::string& key, const std::string& value) {
  json::Value v = *json::parse(kTool);
  v.as_object().insert_or_assign(key, *json::parse(value));
  return json::to_compact(v);
}

struct Case {
  std::string input;
  // An empty message means the input must read; otherwise it is the exact error text that both
  // reader paths must report.
  std::string message;  // empty: reads
};

// Reads every case from text and from a parsed value; the message is the
// same (text adds a position).
template <class T>
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // The text reader must attach a position to every error, which the value reader below must
    // never do.
    auto t = from_text<T>(c.input);
    if (c.message.empty()) {
      EXPECT_TRUE(t.ok()) << t.error().display();
    } else {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().message, c.message);
      EXPECT_TRUE(t.error().has_position());
    }
    auto parsed = json::parse(c.input);
    // When the generic parser refuses the text, there is no value to give to the second reader, so
    // only the text result is checked.
    if (!parsed) continue;  // only text can repeat a key
    auto v = from_value<T>(*parsed);
    if (c.message.empty()) {
      EXPECT_TRUE(v.ok()) << v.error().display();
    } else if (c.message.rfind("duplicate field", 0) != 0) {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().message, c.message);
      EXPECT_FALSE(v.error().has_position());
    }
  }
}

// `authority` reads as null (absent), as an object, or as a one-element array. Duplicate and empty
// capability strings are accepted. With several faults, the first one met in reading order is
// reported, and "{}" reports `capabilities`, the first required key in sorted order. The array
// form follows sorted member order with `tools` last and optional. Its length message gives the
// index of the first required element the array lacks. For example, "[null,[]]" reports 2 because
// `extensions` sits at index 2.
TEST(HostCapabilityManifest, ReadCases) {
  std::vector<Case> cases = {
      {kMin, ""},
      {with("tools", "[]"), ""},
      {with("authority", "null"), ""},
      {with("authority", R"({"scope_key":"k"})"), ""},
      {with("authority", R"(["k"])"), ""},
      {with("authority", "{}"), "missing field `scope_key`"},
      {with("authority", R"({"scope_key":""})"), "shorter than 1 characters"},
      {with("authority", R"({"scope_key":"k","x":1})"), "unknown field `x`, expected `scope_key`"},
      {with("authority", "[]"),
       "invalid length 0, expected struct HostCapabilityManifestAuthority with 1 element"},
      {with("authority", "5"),
       "invalid type: integer `5`, expected struct HostCapabilityManifestAuthority"},
      {with("tools", "null"), "invalid type: null, expected a sequence"},
      {with("capabilities", "null"), "invalid type: null, expected a sequence"},
      {with("roles", "{}"), "invalid type: map, expected a sequence"},
      {with("capabilities", "[1]"), "invalid type: integer `1`, expected a string"},
      {with("capabilities", R"(["", "x", "x"])"), ""},
      {with("schema_version", "0"), "invalid value: integer `0`, expected a nonzero u64"},
      {with("schema_version", "-1"), "invalid value: integer `-1`, expected a nonzero u64"},
      {with("schema_version", "1.0"), "invalid type: floating point `1.0`, expected a nonzero u64"},
      {with("schema_version", "18446744073709551615"), ""},
      {with("schema_version", R"("1")"), R"(invalid type: string "1", expected a nonzero u64)"},
      {with("host_id", R"("")"), "shorter than 1 characters"},
      {with("host_id", R"("x")"), ""},
      {with("host_id", "null"), "invalid type: null, expected a string"},
      {with("namespaces", R"(["a","a1","a-b","a_b"])"), ""},
      {with("namespaces", R"(["A"])"), kKeyPatternMsg},
      {with("namespaces", R"(["a","1a"])"), kKeyPatternMsg},
      {with("namespaces", R"(["-a"])"), kKeyPatternMsg},
      {with("namespaces", R"([""])"), kKeyPatternMsg},
      {with("namespaces", R"(["a.b"])"), kKeyPatternMsg},
      {with("namespaces", R"(["a\n"])"), kKeyPatternMsg},
      {with("extensions", R"({"a":{},"b-1_":{"x":[1]}})"), ""},
      {with("extensions", R"({"Bad":{}})"), kKeyPatternMsg},
      {with("extensions", R"({"a\n":{}})"), kKeyPatternMsg},
      {with("extensions", R"({"a":[]})"), "invalid type: sequence, expected a map"},
      {with("extensions", R"({"a":"s"})"), R"(invalid type: string "s", expected a map)"},
      {with("extensions", R"({"a":null})"), "invalid type: null, expected a map"},
      {with("extensions", "[]"), "invalid type: sequence, expected a map"},
      {with("peer_id", R"("p")"), std::string("unknown field `peer_id`, expected ") + kManifestKeys},
      {"{}", "missing field `capabilities`"},
      {R"({"capabilities":[],"extensions":{},"host_id":"h","namespaces":[]})", "missing field `roles`"},
      // The first fault in reading order wins over a missing field.
      {R"({"zzz":1})", std::string("unknown field `zzz`, expected ") + kManifestKeys},
      {R"({"host_id":""})", "shorter than 1 characters"},
      {R"("x")", R"(invalid type: string "x", expected struct HostCapabilityManifest)"},
      {"null", "invalid type: null, expected struct HostCapabilityManifest"},
      // Array form.
      {"[]", "invalid length 1, expected struct HostCapabilityManifest with 8 elements"},
      {"[null]", "invalid length 1, expected struct HostCapabilityManifest with 8 elements"},
      {"[null,[]]", "invalid length 2, expected struct HostCapabilityManifest with 8 elements"},
      {R"([null,[],{},"h",[],[]])",
       "invalid length 6, expected struct HostCapabilityManifest with 8 elements"},
      {R"([null,[],{},"h",[],[],1])", ""},
      {R"([{"scope_key":"k"},[],{},"h",[],[],1,[]])", ""},
      {R"([null,[],{},"",[],[],1])", "shorter than 1 characters"},
      // A bad descriptor among good ones fails the manifest.
      {with("tools", std::string("[") + kTool + "," + tool_with("op", R"("tools.x")") + "]"),
       kToolPatternMsg},
  };
  // Every case goes through both readers, so a manifest case table has to hold for text and for
  // parsed values alike.
  run<HostCapabilityManifest>(cases);
}

// The first text repeats a key whose value is null. The second repeats `host_id` with another key
// in between. Both must fail.
TEST(HostCapabilityManifest, RepeatedKeys) {
  // Only text can repeat a key; null counts as seen.
  for (const char* text :
       {R"({"authority":null,"authority":null})", R"({"host_id":"a","capabilities":[],"host_id":"b"})"}) {
    auto r = from_text<HostCapabilityManifest>(text);
    ASSERT_FALSE(r.ok());
    // Only the message prefix is checked, since the rest names the repeated field.
    EXPECT_EQ(r.error().message.rfind("duplicate field `", 0), 0u) << r.error().message;
  }
  // A repeated key inside `extensions` keeps the later entry.
  auto r = from_text<HostCapabilityManifest>(
      R"({"capabilities":[],"extensions":{"a":{"n":1},"a":{"n":2}},"host_id":"h","namespaces":[],"roles":[],"schema_version":1})");
  // A repeated key inside the free-form `extensions` map is not an error: one entry survives,
  // holding the later value.
  ASSERT_TRUE(r.ok()) << r.error().display();
  ASSERT_EQ(r->extensions.size(), 1u);
  EXPECT_EQ(json::to_compact(json::Value(r->extensions.begin()->second)), R"({"n":2})");
}

TEST(HostCapabilityManifest, ArrayFormTooLongFromValueAndText) {
  // One element more than the eight the manifest has. The text reader stops after the eighth
  // element and reports what follows as trailing characters. The value reader sees the whole array
  // and reports its length, 9.
  const char* nine = R"([null,[],{},"h",[],[],1,[],1])";
  auto t = from_text<HostCapabilityManifest>(nine);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message, "trailing characters");
  auto v = from_value<HostCapabilityManifest>(*json::parse(nine));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message, "invalid length 9, expected fewer elements in array");
}

// An absent `authority` and an empty `tools` are both left out when writing. That is why reading
// kMin plus an empty `tools` writes kMin again from all three writers.
TEST(HostCapabilityManifest, SmallestWritesSixMembersInEveryForm) {
  auto m = from_text<HostCapabilityManifest>(with("tools", "[]"));
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->authority.has_value());
  EXPECT_TRUE(m->tools.empty());
  EXPECT_EQ(to_compact(*m), kMin);
  EXPECT_EQ(json::to_compact(to_value(*m)), kMin);
  EXPECT_EQ(to_canonical(*m), kMin);
  // The seven-element array reads as the same manifest.
  auto a = from_text<HostCapabilityManifest>(R"([null,[],{},"h",[],[],1])");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, *m);
  // authority null is absent and not written.
  auto n = from_text<HostCapabilityManifest>(with("authority", "null"));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, *m);
}

TEST(HostCapabilityManifest, WritersAgreeOnAFullManifest) {
  // Keys are given in reverse order. The writers must sort the top-level members and the keys
  // nested in `extensions` (b's z,a becomes a,z), while keeping array order such as c1,c2.
  const std::string text =
      std::string(R"({"tools":[)") + kTool +
      R"(],"schema_version":3,"roles":["r"],"namespaces":["ns"],"host_id":"h","extensions":{"b":{"z":1,"a":[true,null]},"a":{}},"capabilities":["c1","c2"],"authority":{"scope_key":"k"}})";
  auto m = from_text<HostCapabilityManifest>(text);
  ASSERT_TRUE(m.ok()) << m.error().display();
  const std::string expected =
      std::string(
          R"({"authority":{"scope_key":"k"},"capabilities":["c1","c2"],"extensions":{"a":{},"b":{"a":[true,null],"z":1}},"host_id":"h","namespaces":["ns"],"roles":["r"],"schema_version":3,"tools":[)") +
      kTool + "]}";
  EXPECT_EQ(to_compact(*m), expected);
  EXPECT_EQ(json::to_compact(to_value(*m)), expected);
  EXPECT_EQ(to_canonical(*m), expected);
  // Value round trip gives the same manifest (the conversion to and from
  // the stored manifest).
  auto back = from_value<HostCapabilityManifest>(to_value(*m));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *m);
  // A copy is equal in every field.
  HostCapabilityManifest copy = *m;
  EXPECT_EQ(copy, *m);
}

// Compact output keeps a u64 exactly. Canonical output writes the nearest double in ECMAScript
// form. 9007199254740993 is 2^53+1, which a double cannot hold, so it becomes 9007199254740992.
// 18446744073709551615 becomes 18446744073709552000.
TEST(HostCapabilityManifest, CanonicalNumbersAndOrder) {
  auto m = from_text<HostCapabilityManifest>(with("schema_version", "9007199254740993"));
  ASSERT_TRUE(m.ok());
  EXPECT_NE(to_compact(*m).find("\"schema_version\":9007199254740993"), std::string::npos);
  EXPECT_NE(to_canonical(*m).find("\"schema_version\":9007199254740992"), std::string::npos);

  auto big = from_text<HostCapabilityManifest>(with("schema_version", "18446744073709551615"));
  ASSERT_TRUE(big.ok());
  EXPECT_NE(to_canonical(*big).find("\"schema_version\":18446744073709552000"), std::string::npos);

  // Members inside free-form values: sorted, numbers in ECMAScript form,
  // strings with only the prescribed escapes.
  auto t = from_text<HostCapabilityManifest>(with(
      "tools", std::string("[") +
                   tool_with("input", R"({"z":1.0,"a":1e21,"m":"\u00e9/\u001f","n":-0.0})") + "]"));
  ASSERT_TRUE(t.ok()) << t.error().display();
  EXPECT_NE(to_canonical(*t).find(R"("input":{"a":1e+21,"m":"é/\u001f","n":0,"z":1})"),
            std::string::npos)
      << to_canonical(*t);

  // UTF-16 order: a supplementary character (surrogate pair, 0xD83D...)
  // sorts before U+E000, unlike byte order.
  auto u = from_text<HostCapabilityManifest>(
      with("extensions", R"({"a":{"\ue000":1,"\ud83d\ude00":2,"b":3}})"));
  ASSERT_TRUE(u.ok()) << u.error().display();
  EXPECT_NE(to_canonical(*u).find("{\"a\":{\"b\":3,\"\xF0\x9F\x98\x80\":2,\"\xEE\x80\x80\":1}}"),
            std::string::npos)
      << to_canonical(*u);
}

// The two texts differ in key order, whitespace, an escaped versus a literal "A", and an explicit
// null `authority` and empty `tools` present in only one. The canonical writer must still give
// identical output.
TEST(HostCapabilityManifest, CanonicalDependsOnlyOnTheValue) {
  const std::string a =
      R"({"capabilities":["x"],"extensions":{"b":{"z":1,"a":2},"a":{"q":"\u0041"}},"host_id":"h","namespaces":[],"roles":[],"schema_version":1,"authority":null,"tools":[]})";
  const std::string b =
      " { \"tools\" : [ ] , \"schema_version\" : 1, \"roles\":[],\"namespaces\":[],\"host_id\":\"h\","
      "\"extensions\":{\"a\":{\"q\":\"A\"},\"b\":{\"a\":2,\"z\":1}},\"capabilities\":[\"x\"]}";
  auto ma = from_text<HostCapabilityManifest>(a);
  auto mb = from_text<HostCapabilityManifest>(b);
  ASSERT_TRUE(ma.ok() && mb.ok());
  EXPECT_EQ(to_canonical(*ma), to_canonical(*mb));
  // compact -> read -> canonical equals canonical.
  auto again = from_text<HostCapabilityManifest>(to_compact(*ma));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(to_canonical(*again), to_canonical(*ma));
  // Both canonical and compact output sort the keys nested inside `extensions`.
  EXPECT_NE(to_canonical(*ma).find(R"("b":{"a":2,"z":1})"), std::string::npos);
  EXPECT_NE(to_compact(*ma).find(R"("b":{"a":2,"z":1})"), std::string::npos);
}

// Each value is placed in `extensions`, in a descriptor's `input` and in its `output`, so any
// difference in number, string or key-order handling would show up in the comparison.
TEST(HostCapabilityManifest, CanonicalAgreesWithTheGenericCanonicalWriter) {
  // The manifest's own canonical writer against the generic one applied to
  // the manifest's value, over the values the two could disagree on.
  const std::vector<std::string> values = {
      R"({})",
      R"({"s":"q\"b\\s/\b\f\n\r\t\u0001\u001f\u007f é 😀"})",
      R"({"n":[0,-0,1,-1,9007199254740992,9007199254740993,-9007199254740992,-9007199254740993]})",
      R"({"n":[18446744073709551615,-9223372036854775808,0.1,1e21,1e-7,-1.5,123456789012345680000]})",
      R"({"z":{"b":[{"y":null,"x":true}],"a":false},"a":[[],{}]})",
      R"({"\ue000":1,"\ud83d\ude00":2,"\u00ff":3,"a":{"\uffff":1,"\ud800\udc00":2}})",
      R"({"":0,"\u0000":1})",
  };
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    // The surrounding strings also need escaping: a quote, a NUL, a newline and a non-ASCII
    // character. `schema_version` cannot be held exactly as a double.
    const std::string text =
        R"({"capabilities":["a\"b","\u0000"],"extensions":{"x":)" + v + R"(},"host_id":"h\n","namespaces":["n"],)" +
        R"("roles":["\u00e9"],"schema_version":9007199254740993,"tools":[)" + tool_with("input", v) + "," +
        tool_with("output", v) + "]}";
    auto m = from_text<HostCapabilityManifest>(text);
    ASSERT_TRUE(m.ok()) << m.error().display();
    EXPECT_EQ(to_canonical(*m), json::to_canonical(to_value(*m)));
    // `write_canonical` appends to the string it is given rather than replacing its contents.
    std::string appended = "prefix";
    write_canonical(*m, appended);
    EXPECT_EQ(appended, "prefix" + to_canonical(*m));
  }
}

// ---- tool descriptors -------------------------------------------------------

constexpr const char* kToolKeys =
    "one of `capability_id`, `description`, `idempotent`, `input`, `op`, `output`, "
    "`schema_version`";

TEST(ToolDescriptor, ReadCases) {
  std::vector<Case> cases = {{kTool, ""}};
  for (const char* ok : {"tools.fs.read", "tools.fs-x.read_2", "tools.fs.9read", "tools.a.0"}) {
    for (const char* key : {"capability_id", "op"}) {
      cases.push_back({tool_with(key, std::string("\"") + ok + "\""), ""});
    }
  }
  for (const char* bad : {"tools.fs", "tools.Fs.read", "tools.9fs.read", "tools.fs.read.more",
                          "tools.fs.read\\n", "x.fs.read", "", "tools..read", "tools.fs._read"}) {
    for (const char* key : {"capability_id", "op"}) {
      cases.push_back({tool_with(key, std::string("\"") + bad + "\""), kToolPatternMsg});
    }
  }
  std::vector<Case> more = {
      {tool_with("capability_id", R"("tools.fs.\u0072ead")"), ""},
      {tool_with("op", R"("tools.other.x")"), ""},
      {tool_with("capability_id", "1"), "invalid type: integer `1`, expected a string"},
      {tool_with("idempotent", "null"), "invalid type: null, expected a boolean"},
      {tool_with("idempotent", "1"), "invalid type: integer `1`, expected a boolean"},
      {tool_with("idempotent", "true"), ""},
      {tool_with("description", R"("")"), "shorter than 1 characters"},
      {tool_with("description", R"("d")"), ""},
      {tool_with("input", "[]"), "invalid type: sequence, expected a map"},
      {tool_with("output", R"("s")"), R"(invalid type: string "s", expected a map)"},
      {tool_with("input", R"({"a":{"b":[1,2]}})"), ""},
      {tool_with("schema_version", "0"), "invalid value: integer `0`, expected a nonzero u64"},
      {tool_with("schema_version", "18446744073709551615"), ""},
      {tool_with("schema_version", "1.0"), "invalid type: floating point `1.0`, expected a nonzero u64"},
      {tool_with("extensions", "{}"), std::string("unknown field `extensions`, expected ") + kToolKeys},
      {R"({"capability_id":"tools.a.b"})", "missing field `description`"},
      {R"({"idempotent":true,"capability_id":"tools.a.b","description":"d","op":"tools.a.b"})",
       "missing field `input`"},
      {"5", "invalid type: integer `5`, expected struct ToolDescriptor"},
      {R"(["tools.a.b","d",true,{},"tools.a.b",{},1])", ""},
      {R"(["tools.a.b","d"])", "invalid length 3, expected struct ToolDescriptor with 7 elements"},
      {R"(["tools.a.b","d",false,{}])", "invalid length 4, expected struct ToolDescriptor with 7 elements"},
      {"[]", "invalid length 0, expected struct ToolDescriptor with 7 elements"},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  run<ToolDescriptor>(cases);
  // The raw string keeps the pattern's backslashes literally, and they count toward the message
  // length.
  EXPECT_EQ(std::string(kToolPatternMsg).size(), 70u);
}

TEST(ToolDescriptor, IdempotentDefaultsToFalseAndIsAlwaysWritten) {
  // `idempotent` is absent here, so it reads as false. It is still written, so compact output
  // equals kTool, whose keys are in sorted order.
  auto d = from_text<ToolDescriptor>(
      R"({"schema_version":1,"output":{},"op":"tools.fs.read","input":{},"description":"d","capability_id":"tools.fs.read"})");
  ASSERT_TRUE(d.ok()) << d.error().display();
  EXPECT_FALSE(d->idempotent);
  EXPECT_EQ(to_compact(*d), kTool);
  EXPECT_EQ(json::to_compact(to_value(*d)), kTool);
  // Twice is a duplicate, whatever the values.
  auto dup = from_text<ToolDescriptor>(
      R"({"idempotent":false,"idempotent":false,"capability_id":"tools.a.b"})");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message, "duplicate field `idempotent`");
  // The array form reads like the object.
  auto a = from_text<ToolDescriptor>(R"(["tools.fs.read","d",false,{},"tools.fs.read",{},1])");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, *d);
}

TEST(ToolDescriptor, ListsReadFromEveryInputKind) {
  // A list of descriptors must read the same from text, from bytes and from a parsed value. Its
  // compact form must reproduce the text, so the second element's changed `idempotent` must
  // survive.
  const std::string list = std::string("[") + kTool + "," + tool_with("idempotent", "true") + "]";
  auto t = from_text<std::vector<ToolDescriptor>>(list);
  auto b = from_bytes<std::vector<ToolDescriptor>>(list);
  auto v = from_value<std::vector<ToolDescriptor>>(*json::parse(list));
  ASSERT_TRUE(t.ok() && b.ok() && v.ok());
  EXPECT_EQ(t->size(), 2u);
  EXPECT_EQ(*t, *b);
  EXPECT_EQ(*t, *v);
  EXPECT_TRUE((*t)[1].idempotent);
  EXPECT_EQ(to_compact(*t), list);
}

// The constrained types check values on their own, and `from_str` and `try_from` give the same
// messages the record readers report for those members.
TEST(ConstrainedTypes, ChecksOfTheManifestModule) {
  EXPECT_EQ(HostCapabilityManifestHostId::from_str("").error().message, "shorter than 1 characters");
  EXPECT_TRUE(HostCapabilityManifestHostId::try_from("h").ok());
  EXPECT_EQ(HostCapabilityManifestNamespacesItem::from_str("a\n").error().message, kKeyPatternMsg);
  EXPECT_EQ(ToolDescriptorOp::from_str("tools.fs").error().message, kToolPatternMsg);
  EXPECT_EQ(ToolDescriptorCapabilityId::try_from("tools.fs.read")->as_str(), "tools.fs.read");
}

}  // namespace
