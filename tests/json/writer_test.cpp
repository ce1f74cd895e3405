/*
 * Tests the compact writer. write_f64 prints doubles as shortest round-trip text that always shows
 * a fraction or exponent, using exponent form below 1e-5 and from 1e16 up, and writes non-finite
 * values as null. write_string escapes only quote, backslash and bytes below 0x20. write_compact
 * and to_compact write whole values with objects in key order, and write_compact appends to the
 * given buffer.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "json/write.hpp"

namespace korva::json {
namespace {

struct F64Case {
  double value;
  const char* text;
};

TEST(CompactWriter, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  // Whole values gain ".0" so they read back as floats; 9007199254740993 is not representable, so
  // the nearest double, 9007199254740992, is written.
  const F64Case cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {3.0, "3.0"},
      {100.0, "100.0"},
      {-1.0, "-1.0"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1234567.125, "1234567.125"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {-0.00001, "-0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {-2.5e300, "-2.5e+300"},
      {1e100, "1e+100"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {9007199254740993.0, "9007199254740992.0"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_f64(c.value, out);
    EXPECT_EQ(out, c.text) << "value " << c.value;
    EXPECT_EQ(to_compact(Value(c.value)), c.text);
  }
}

// Every finite double written compactly reads back to the same bits.
TEST(CompactWriter, FloatsRoundTrip) {
  // A xorshift step over a 64-bit state gives varied bit patterns, each taken as a double;
  // non-finite ones are skipped because they print as null.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  int checked = 0;
  for (int i = 0; i < 200000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    double d;
    std::memcpy(&d, &state, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string out;
    write_f64(d, out);
    double back = 0;
    // from_chars must consume the whole text and give back the same bits, so the shortest form
    // still round-trips exactly.
    const auto r = std::from_chars(out.data(), out.data() + out.size(), back);
    ASSERT_EQ(r.ec, std::errc()) << out;
    ASSERT_EQ(r.ptr, out.data() + out.size()) << out;
    std::uint64_t bits;
    std::memcpy(&bits, &back, sizeof bits);
    ASSERT_EQ(bits, state) << out;
    ++checked;
  }
  // More than half of the 200000 patterns must have been checked, so the loop cannot pass by
  // skipping nearly everything.
  EXPECT_GT(checked, 100000);
}

TEST(CompactWriter, Integers) {
  // Integers print exactly, unlike the canonical writer, which rounds them through double.
  EXPECT_EQ(to_compact(Value(std::uint64_t{0})), "0");
  EXPECT_EQ(to_compact(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(to_compact(Value(std::int64_t{-5})), "-5");
  EXPECT_EQ(to_compact(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
}

struct StringCase {
  std::string in;
  std::string out;
};

TEST(CompactWriter, Strings) {
  const StringCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x01\x1b\x1f", R"("\u0001\u001b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"a/b", R"("a/b")"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
      {"'<>&", R"("'<>&")"},
      // Long runs: escapes at the edges and in the middle of 8-byte blocks.
      {"0123456789abcdef\"", R"("0123456789abcdef\"")"},
      {"\"0123456789abcdef", R"("\"0123456789abcdef")"},
      {"01234567\n89abcdef", R"("01234567\n89abcdef")"},
      {"0123456\\789abcdefghijklmnop", R"("0123456\\789abcdefghijklmnop")"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\x1f\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\\u001f\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    write_string(c.in, out);
    EXPECT_EQ(out, c.out);
  }
}

// Each escapable byte at every offset of a longer string is found.
TEST(CompactWriter, EscapeAtEveryOffset) {
  // Each escapable byte is placed at all 24 positions, which span three 8-byte blocks, so the scan
  // must find it at block starts, ends and middles.
  const char special[] = {'"', '\\', '\n', '\x00', '\x1f'};
  const char* expected[] = {"\\\"", "\\\\", "\\n", "\\u0000", "\\u001f"};
  for (std::size_t k = 0; k < sizeof special; ++k) {
    for (std::size_t pos = 0; pos < 24; ++pos) {
      std::string in(24, 'x');
      in[pos] = special[k];
      // The expected text is pos x's, the escape, then 23 - pos x's; pos 0 puts the escape first
      // with 23 x's after it.
      std::string want = "\"" + std::string(pos, 'x') + expected[k] + std::string(23 - pos, 'x') + "\"";
      std::string out;
      write_string(in, out);
      ASSERT_EQ(out, want) << "byte " << k << " at " << pos;
    }
  }
}

// Output that outgrows the buffer many times, mid-string and between values.
TEST(CompactWriter, LargeOutput) {
  std::string in;
  // 5000 copies of a 4-byte chunk with two escapes give 20000 input bytes that grow to 50000 when
  // escaped, followed by 3000 integers, so the output outgrows its buffer many times.
  std::string want = "[\"";
  for (int i = 0; i < 5000; ++i) {
    in += "ab\"\x01";
    want += "ab\\\"\\u0001";
  }
  want += "\"";
  Array items;
  items.push_back(Value(in));
  for (int i = 0; i < 3000; ++i) {
    items.push_back(Value(i));
    want += "," + std::to_string(i);
  }
  want += "]";
  // The "x" prefix shows that write_compact appends.
  std::string out = "x";
  write_compact(Value(std::move(items)), out);
  EXPECT_EQ(out, "x" + want);
}

TEST(CompactWriter, Values) {
  Object inner;
  inner.insert_or_assign("z", Value(Array{}));
  inner.insert_or_assign("a", Value(Object{}));
  Object o;
  // Keys inserted out of order print sorted: "a\"b" comes first because '"' is below 'i' and 'l',
  // and its quote is escaped in the output.
  o.insert_or_assign("list", Value(Array{Value(1), Value(-2), Value(1.5), Value(true), Value(false),
                                         Value(nullptr), Value("x")}));
  o.insert_or_assign("inner", Value(std::move(inner)));
  o.insert_or_assign("a\"b", Value(1.0));
  EXPECT_EQ(to_compact(Value(std::move(o))),
            R"({"a\"b":1.0,"inner":{"a":{},"z":[]},"list":[1,-2,1.5,true,false,null,"x"]})");
  // null and empty containers have fixed short forms.
  EXPECT_EQ(to_compact(Value()), "null");
  EXPECT_EQ(to_compact(Value(Array{})), "[]");
  EXPECT_EQ(to_compact(Value(Object{})), "{}");
}

TEST(CompactWriter, AppendsToBuffer) {
  std::string out = "prefix:";
  write_compact(Value(Array{Value("a"), Value(2)}), out);
  EXPECT_EQ(out, R"(prefix:["a",2])");
}

}  // namespace
}  // namespace korva::json
