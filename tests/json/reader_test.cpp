/*
 * Tests the JSON reader. parse turns text into a Value, or into an Error holding a message plus
 * the line and column where reading stopped. parse_bytes also refuses input that is not valid
 * UTF-8, and invalid_utf8_at reports the offset of the first bad sequence. Numbers take the
 * narrowest kind: u64, then i64 for negatives, then f64. Objects are sorted by key, keep the later
 * of repeated keys, and nesting is limited to a fixed depth.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json/reader.hpp"

namespace korva::json {
namespace {

struct SyntaxCase {
  std::string input;
  std::string expected;  // display form of the error
};

TEST(Reader, SyntaxErrorsCarryTextAndPosition) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"fals3", "expected ident at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "unexpected end of hex escape at line 1 column 5"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
      {"\"\\ud800x\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "lone leading surrogate in hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\x1f\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1]]", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.input);
    // ASSERT stops at the first input that unexpectedly parses, so r.error() is never read from a
    // success.
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error().display(), c.expected) << c.input;
  }
}

TEST(Reader, NestingLimit) {
  // nest(n) gives n opening then n closing brackets; 127 levels parse and 128 fail, for objects as
  // well as arrays. A million opening brackets also fail with the depth message rather than EOF,
  // so depth is checked as it grows, before the end is reached.
  auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse(nest(127)).ok());
  auto r = parse(nest(128));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  std::string objs;
  for (int i = 0; i < 128; ++i) objs += "{\"a\":";
  objs += "1" + std::string(128, '}');
  EXPECT_EQ(parse(objs).error().message, "recursion limit exceeded");
  // Very deep input fails fast without exhausting the stack.
  EXPECT_EQ(parse(std::string(1'000'000, '[')).error().message, "recursion limit exceeded");
}

TEST(Reader, NumberForms) {
  // k expects a successful parse and returns its value.
  auto k = [](const char* s) { return parse(s).value(); };
  // The boundaries: up to 2^64-1 stays u64 and one more becomes f64; down to -2^63 is i64 and one
  // below becomes f64; "-0" is f64 so its sign bit survives; any fraction or exponent gives f64.
  EXPECT_EQ(k("0").kind(), Kind::u64);
  EXPECT_EQ(k("18446744073709551615").as_u64(), UINT64_MAX);
  EXPECT_EQ(k("18446744073709551616").kind(), Kind::f64);
  EXPECT_EQ(k("-9223372036854775808").as_i64(), INT64_MIN);
  EXPECT_EQ(k("-9223372036854775809").kind(), Kind::f64);
  EXPECT_EQ(k("-5").as_i64(), -5);
  Value neg_zero = k("-0");
  ASSERT_EQ(neg_zero.kind(), Kind::f64);
  EXPECT_TRUE(std::signbit(neg_zero.as_f64()));
  EXPECT_EQ(k("1.0").kind(), Kind::f64);
  EXPECT_EQ(k("1e3").as_f64(), 1000.0);
  // Underflow reads as 0 rather than failing, unlike overflow, which is "number out of range".
  EXPECT_EQ(k("1e-400").as_f64(), 0.0);  // underflow reads as zero
  EXPECT_EQ(k("0.000000000000000000000000000000000000000000000000001e-400").as_f64(), 0.0);
  EXPECT_EQ(k("1.7976931348623157e308").as_f64(), 1.7976931348623157e308);
  // Correct rounding however many digits the literal has.
  EXPECT_EQ(k("0.1000000000000000055511151231257827021181583404541015625").as_f64(), 0.1);
  EXPECT_EQ(k("2.2250738585072011e-308").as_f64(), 2.2250738585072011e-308);
  // The same forms inside a document, each followed by more text.
  const Value a = k("[18446744073709551615,18446744073709551616,-9223372036854775808,"
                    "-9223372036854775809, -0 ,1e-400,0.5e1,7]");
  const Array& n = a.as_array();
  ASSERT_EQ(n.size(), 8u);
  EXPECT_EQ(n[0].as_u64(), UINT64_MAX);
  EXPECT_EQ(n[1].kind(), Kind::f64);
  EXPECT_EQ(n[2].as_i64(), INT64_MIN);
  EXPECT_EQ(n[3].kind(), Kind::f64);
  EXPECT_TRUE(std::signbit(n[4].as_f64()));
  EXPECT_EQ(n[5].as_f64(), 0.0);
  EXPECT_EQ(n[6].as_f64(), 5.0);
  EXPECT_EQ(n[7].as_u64(), 7u);
}

TEST(Reader, StringsAndObjects) {
  Value v = parse(R"({"b":1,"a":"x\u00e9\ud83d\ude00\n\/","b":2})").value();
  const Object& o = v.as_object();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.begin()->key, "a");  // sorted
  EXPECT_EQ(o.find("a")->as_string(), "x\xC3\xA9\xF0\x9F\x98\x80\n/");
  EXPECT_EQ(o.find("b")->as_u64(), 2u);  // a repeated key keeps its later value
  // Escaped and plain strings, short (inline) and long, within one document.
  Value w = parse(R"(["a\"b","0123456789abcd","0123456789abcde","0123456789abcde\t",{"k\u0041":"v"}])").value();
  const Array& ws = w.as_array();
  EXPECT_EQ(ws[0].as_string(), "a\"b");
  // 14 bytes is the longest string stored inline and 15 the shortest stored out of line; the
  // escaped string and escaped key cover the decoding path at the same sizes.
  EXPECT_EQ(ws[1].as_string(), "0123456789abcd");
  EXPECT_EQ(ws[2].as_string(), "0123456789abcde");
  EXPECT_EQ(ws[3].as_string(), "0123456789abcde\t");
  EXPECT_EQ(ws[4].as_object().begin()->key, "kA");
  // 0x20 is the first byte allowed raw in a string (0x1F is refused above).
  EXPECT_EQ(parse("\"a\x20" "b\"").value().as_string(), "a b");
  // parse_bytes gives the same result as parse for valid input.
  EXPECT_EQ(parse_bytes("\"a\x20" "b\"").value().as_string(), "a b");
}

TEST(Reader, BytesRequireUtf8) {
  // Each string holds one UTF-8 error (a stray 0xFF, an overlong form, an encoded surrogate, a
  // cut-short sequence, a lead byte past the Unicode range after an escape); all report the same
  // message.
  const std::string bad[] = {"\"\xff\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xe2\x82\"",
                             "\"a\\n\xf5\x80\x80\x80\""};
  for (const auto& b : bad) {
    auto r = parse_bytes(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "invalid unicode code point");
  }
  // Valid multibyte text passes through unchanged on both sides of a decoded escape.
  EXPECT_EQ(parse_bytes("\"\xE2\x82\xAC\\n\xF0\x9F\x98\x80\"").value().as_string(),
            "\xE2\x82\xAC\n\xF0\x9F\x98\x80");
}

TEST(Utf8, FirstInvalidByte) {
  constexpr auto npos = std::string_view::npos;
  // npos means the whole input is valid; otherwise the result is the offset where the bad sequence
  // starts, not the byte inside it that fails, so the cut-short sequence in "ok\xE2\x82" reports
  // 2.
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"", npos},
      {"a\xE2\x82\xAC\xF0\x9F\x98\x80", npos},  // euro sign, emoji
      {"ab\xFF", 2},
      {"a\xC0\x80", 1},          // overlong NUL
      {"\xED\xA0\x80", 0},       // a surrogate
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"ok\xE2\x82", 2},         // cut short
  };
  for (const auto& [bytes, at] : cases) EXPECT_EQ(invalid_utf8_at(bytes), at) << testing::PrintToString(bytes);
}

}  // namespace
}  // namespace korva::json
