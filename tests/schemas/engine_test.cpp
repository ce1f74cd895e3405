// The record engine on small records of its own: value-type texts, field
// kinds, unions, and the agreement of the text and value paths.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/reader.hpp"
#include "schemas/common/error_envelope.hpp"

namespace korva::schemas {
namespace test {

// Numbers has one field per numeric kind, so each kind's refusal text can be checked. Fields and
// traits are listed in the same order as the keys in the written text.
struct Numbers {
  double f;
  std::int64_t i;
  std::optional<NonZeroU64> nz;
  std::uint64_t u;
  bool operator==(const Numbers&) const = default;
};
// One has a single field, which gives the singular "expected `flag`" wording and "with 1 element".
struct One {
  bool flag;
  bool operator==(const One&) const = default;
};
// Two has two fields, which gives the "`a` or `b`" wording of the expectation list.
struct Two {
  std::string a;
  bool b;
  bool operator==(const Two&) const = default;
};
// Empty has no fields, which gives "there are no fields". It also accepts an empty array.
struct Empty {
  bool operator==(const Empty&) const = default;
};
// Stamp covers one field per kind: an optional generic value, a date, a defaulted bool and a
// required generic value.
struct Stamp {
  std::optional<json::Value> any;
  json::DateTime at;
  bool idempotent;
  json::Value req_any;
  bool operator==(const Stamp&) const = default;
};
// Ok is the first variant of Response. It shares extensions with Failed, so an input holding only
// extensions matches neither variant.
struct Ok {
  Extensions extensions;
  json::Value payload;
  bool operator==(const Ok&) const = default;
};
struct Failed {
  ErrorEnvelope error;
  Extensions extensions;
  bool operator==(const Failed&) const = default;
};
// The variants are tried in std::variant order, Ok at index 0 before Failed at index 1.
struct Response {
  std::variant<Ok, Failed> value;
  bool operator==(const Response&) const = default;
};
// Holder wraps the union inside a record, so a union failure gains a position on the text path.
struct Holder {
  std::vector<Response> items;
  bool operator==(const Holder&) const = default;
};
// The alternative order string, double, bool decides the match: "5" picks index 0 and 5 picks
// index 1.
struct Plain {
  std::variant<std::string, double, bool> value;
  bool operator==(const Plain&) const = default;
};

}  // namespace test

template <>
struct RecordTraits<test::Numbers> {
  static constexpr std::string_view name = "Numbers";
  // nz is optional and may be absent, while f, i and u must all be present.
  static constexpr auto fields =
      std::make_tuple(required<&test::Numbers::f>("f"), required<&test::Numbers::i>("i"),
                      optional<&test::Numbers::nz>("nz"), required<&test::Numbers::u>("u"));
};
template <>
struct RecordTraits<test::One> {
  static constexpr std::string_view name = "One";
  static constexpr auto fields = std::make_tuple(required<&test::One::flag>("flag"));
};
template <>
struct RecordTraits<test::Two> {
  static constexpr std::string_view name = "Two";
  static constexpr auto fields = std::make_tuple(required<&test::Two::a>("a"), required<&test::Two::b>("b"));
};
template <>
struct RecordTraits<test::Empty> {
  static constexpr std::string_view name = "Empty";
  // An empty tuple means any key is unknown, and "[]" is accepted as the array form.
  static constexpr auto fields = std::tuple<>();
};
template <>
struct RecordTraits<test::Stamp> {
  static constexpr std::string_view name = "Stamp";
  // idempotent is defaulted: when absent it reads as false and is still written. any is optional:
  // null reads as absent and is not written. req_any accepts null but not absence.
  static constexpr auto fields =
      std::make_tuple(optional<&test::Stamp::any>("any"), required<&test::Stamp::at>("at"),
                      defaulted<&test::Stamp::idempotent>("idempotent"),
                      required<&test::Stamp::req_any>("req_any"));
};
template <>
struct RecordTraits<test::Ok> {
  static constexpr std::string_view name = "Ok";
  static constexpr auto fields = std::make_tuple(required<&test::Ok::extensions>("extensions"),
                                                 required<&test::Ok::payload>("payload"));
};
template <>
struct RecordTraits<test::Failed> {
  static constexpr std::string_view name = "Failed";
  static constexpr auto fields = std::make_tuple(required<&test::Failed::error>("error"),
                                                 required<&test::Failed::extensions>("extensions"));
};
// UnionTraits supplies only the name used in "untagged enum Response". The variant set comes from
// the std::variant member.
template <>
struct UnionTraits<test::Response> {
  static constexpr std::string_view name = "Response";
};
template <>
struct RecordTraits<test::Holder> {
  static constexpr std::string_view name = "Holder";
  static constexpr auto fields = std::make_tuple(required<&test::Holder::items>("items"));
};
template <>
struct UnionTraits<test::Plain> {
  static constexpr std::string_view name = "Plain";
};

namespace {
using namespace test;

// err_text returns "<ok>" on success and otherwise the full display text, position included.
template <class T>
std::string err_text(std::string_view in) {
  auto r = from_text<T>(in);
  return r.ok() ? "<ok>" : r.error().display();
}
// err_value goes through a generic value first. The .value() call assumes the input parses, so
// only syntactically valid JSON may be passed here. Its messages carry no position.
template <class T>
std::string err_value(std::string_view in) {
  auto r = from_value<T>(json::parse(in).value());
  return r.ok() ? "<ok>" : r.error().display();
}
// strip cuts at the last " at line ". When that is absent, rfind yields npos and the whole string
// is kept, for example "<ok>".
std::string strip(const std::string& s) { return s.substr(0, s.rfind(" at line ")); }

// Number texts: -5 is an integer out of u64 range, but 1.0 and 1e3 are floats, with 1e3 shown as
// 1000.0. 2^64 is too big for any integer and falls back to the float 1.8446744073709552e+19. 2^63
// is refused for i64 as an integer, while -0 reads as the float -0.0.
TEST(Engine, NumberTexts) {
  struct Case {
    const char* in;
    const char* msg;
  };
  const Case cases[] = {
      {R"({"f":1,"i":-1,"u":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"f":1,"i":-1,"u":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"f":1,"i":-1,"u":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"f":1,"i":-1,"u":18446744073709551616})", "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"f":1,"i":-1,"u":"1"})", "invalid type: string \"1\", expected u64"},
      {R"({"f":1,"i":9223372036854775808,"u":1})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"f":1,"i":-0,"u":1})", "invalid type: floating point `-0.0`, expected i64"},
      {R"({"f":1,"i":1,"nz":0,"u":1})", "invalid value: integer `0`, expected a nonzero u64"},
      {R"({"f":1,"i":1,"nz":-1,"u":1})", "invalid value: integer `-1`, expected a nonzero u64"},
      {R"({"f":1,"i":1,"nz":true,"u":1})", "invalid type: boolean `true`, expected a nonzero u64"},
      {R"({"f":null,"i":1,"u":1})", "invalid type: null, expected f64"},
      {R"({"f":"1","i":1,"u":1})", "invalid type: string \"1\", expected f64"},
  };
  // The value path must produce the same message as the text path once its position is stripped.
  for (const auto& c : cases) {
    EXPECT_EQ(strip(err_text<Numbers>(c.in)), c.msg) << c.in;
    EXPECT_EQ(err_value<Numbers>(c.in), c.msg) << c.in;
  }
  // Keys arrive in any order, and the extremes UINT64_MAX and INT64_MIN are read exactly.
  Numbers n = from_text<Numbers>(R"({"u":18446744073709551615,"nz":7,"i":-9223372036854775808,"f":5})").value();
  EXPECT_EQ(n.u, UINT64_MAX);
  EXPECT_EQ(n.i, INT64_MIN);
  EXPECT_EQ(n.nz->value, 7u);
  EXPECT_EQ(to_compact(n), R"({"f":5.0,"i":-9223372036854775808,"nz":7,"u":18446744073709551615})");
  // NaN has no JSON form, so both writers emit null.
  n.f = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(to_compact(n), R"({"f":null,"i":-9223372036854775808,"nz":7,"u":18446744073709551615})");
  EXPECT_TRUE(to_value(n).get("f")->is_null());
}

// The first three checks differ only in how many fields the record has, which changes the wording
// of the expectation list.
TEST(Engine, ExpectationLists) {
  EXPECT_EQ(strip(err_text<One>(R"({"x":1})")), "unknown field `x`, expected `flag`");
  EXPECT_EQ(strip(err_text<Two>(R"({"x":1})")), "unknown field `x`, expected `a` or `b`");
  EXPECT_EQ(strip(err_text<Empty>(R"({"x":1})")), "unknown field `x`, there are no fields");
  EXPECT_EQ(strip(err_text<One>("[]")), "invalid length 0, expected struct One with 1 element");
  EXPECT_EQ(strip(err_text<Two>(R"({"b":1})")), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(strip(err_text<Two>(R"({"b":true})")), "missing field `a`");
  // Unknown keys are refused before their value is read, even a broken one.
  EXPECT_EQ(strip(err_text<Two>(R"({"x":[[[)")), "unknown field `x`, expected `a` or `b`");
  // A missing colon is never reached, because the key has already been refused.
  EXPECT_EQ(strip(err_text<Two>(R"({"x" 1})")), "unknown field `x`, expected `a` or `b`");
  EXPECT_TRUE(from_text<Empty>("[]").ok());
  // An empty array fills Empty exactly, so the element after it is reported as trailing
  // characters.
  EXPECT_EQ(strip(err_text<Empty>("[1]")), "trailing characters");
}

TEST(Engine, KindsAndDates) {
  // The +02:00 offset is normalized, so 03:04:05 is written as 01:04:05Z.
  Stamp s = from_text<Stamp>(R"({"at":"2024-01-02T03:04:05+02:00","req_any":null,"any":null})").value();
  EXPECT_FALSE(s.any.has_value());
  EXPECT_FALSE(s.idempotent);
  EXPECT_EQ(to_compact(s), R"({"at":"2024-01-02T01:04:05Z","idempotent":false,"req_any":null})");
  s.any = json::Value();  // an in-memory null is written
  EXPECT_EQ(to_compact(s), R"({"any":null,"at":"2024-01-02T01:04:05Z","idempotent":false,"req_any":null})");
  // A date with no offset is refused with "premature end of input" rather than a type error.
  EXPECT_EQ(strip(err_text<Stamp>(R"({"at":"2024-01-02T03:04:05","req_any":1})")), "premature end of input");
  EXPECT_EQ(strip(err_text<Stamp>(R"({"at":5,"req_any":1})")),
            "invalid type: integer `5`, expected an RFC 3339 formatted date and time string");
  // Null is refused for the defaulted field, unlike the optional any, which reads null as absent.
  EXPECT_EQ(strip(err_text<Stamp>(R"({"at":"2024-01-02T03:04:05Z","idempotent":null,"req_any":1})")),
            "invalid type: null, expected a boolean");
  EXPECT_EQ(strip(err_text<Stamp>(R"({"at":"2024-01-02T03:04:05Z"})")), "missing field `req_any`");
}

TEST(Engine, UnionsTryVariantsInOrder) {
  const char* ok = R"({"payload":{"a":1},"extensions":{}})";
  const char* failed = R"({"error":{"code":"C","extensions":{},"message":"m"},"extensions":{}})";
  EXPECT_EQ(from_text<Response>(ok).value().value.index(), 0u);
  EXPECT_EQ(from_text<Response>(failed).value().value.index(), 1u);
  EXPECT_EQ(to_compact(from_text<Response>(failed).value()),
            R"({"error":{"code":"C","extensions":{},"message":"m"},"extensions":{}})");
  // Nested records inside a variant keep their array form; the variant itself does not.
  EXPECT_TRUE(from_text<Response>(R"({"error":["C",{},{},"m"],"extensions":{}})").ok());
  // The rows in turn carry keys of both variants, keys of neither, the array form, and payload
  // without the required extensions. The array [{},1] would fill Ok by position, yet it fails.
  const char* no_match[] = {
      R"({"payload":1,"error":{"code":"C","extensions":{},"message":"m"},"extensions":{}})",
      R"({"extensions":{}})",
      R"([{},1])",
      R"({"payload":1})",
      // A repeated key fails the variant from text...
      R"({"payload":1,"payload":2,"extensions":{}})",
  };
  for (const char* in : no_match) {
    auto r = from_text<Response>(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().display(), "data did not match any variant of untagged enum Response") << in;
  }
  // ...although the same text read first into a generic value matches.
  EXPECT_TRUE(from_value<Response>(json::parse(no_match[4]).value()).ok());
  // Syntax errors keep their own text and position; trailing text after a match fails.
  EXPECT_EQ(err_text<Response>(R"({"payload":1,})"), "trailing comma at line 1 column 14");
  // ok is 35 characters long, so after the space the x sits at column 37.
  EXPECT_EQ(err_text<Response>(std::string(ok) + " x"), "trailing characters at line 1 column 37");
  // Inside a record the union's failure carries the position.
  EXPECT_EQ(err_text<Holder>(R"({"items":[{"x":1}]})"),
            "data did not match any variant of untagged enum Response at line 1 column 17");
  // On the value path the same failure has no position.
  EXPECT_EQ(err_value<Holder>(R"({"items":[{"x":1}]})"), "data did not match any variant of untagged enum Response");
}

TEST(Engine, PlainKindUnion) {
  EXPECT_EQ(from_text<Plain>(R"("5")").value().value.index(), 0u);
  EXPECT_EQ(from_text<Plain>("5").value().value.index(), 1u);
  // The double alternative writes 5 as 5.0.
  EXPECT_EQ(to_compact(from_text<Plain>("5").value()), "5.0");
  EXPECT_EQ(from_text<Plain>("true").value().value.index(), 2u);
  // Null fits none of string, double or bool.
  EXPECT_EQ(err_text<Plain>("null"), "data did not match any variant of untagged enum Plain");
}

TEST(Engine, BytesAndDepth) {
  // The text path accepts the byte 0xff inside a string.
  EXPECT_EQ(strip(err_text<Two>("{\"a\":\"\xff\",\"b\":true}")), "<ok>");
  // The byte path refuses the same input with "invalid unicode code point".
  auto r = from_bytes<Two>("{\"a\":\"\xff\",\"b\":true}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "invalid unicode code point");
  // The 200 nested arrays inside payload exceed the reader's recursion limit. The error surfaces
  // directly rather than as a variant mismatch.
  std::string deep = R"({"payload":)" + std::string(200, '[') + std::string(200, ']') + R"(,"extensions":{}})";
  EXPECT_EQ(strip(err_text<Response>(deep)), "recursion limit exceeded");
}

}  // namespace
}  // namespace korva::schemas
