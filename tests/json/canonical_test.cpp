/*
 * Tests the canonical JSON writer. write_canonical_number turns a double into the shortest text
 * that reads back to it, using plain digits inside a range and exponent form outside it.
 * to_canonical converts integer kinds to double first and writes NaN and infinities as null. It
 * escapes only what strings require and orders object keys by UTF-16 code units, not by UTF-8
 * bytes. Documents from parse are canonicalized whole, and write_canonical appends to an existing
 * buffer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "json/canonical.hpp"
#include "json/reader.hpp"

namespace korva::json {
namespace {

// Copies the 64-bit pattern into a double with memcpy, which avoids the aliasing rules a pointer
// cast would break, so each case can name an exact double, including negative zero and subnormals.
double from_bits(std::uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

struct BitsCase {
  std::uint64_t bits;
  const char* text;
};

// The published IEEE-754 test values of the canonicalization scheme.
TEST(Canonical, PublishedNumbers) {
  // Each row pairs the exact bits of a double with its required text; both zeros must print as
  // "0", and the rows around 1e21 and 1e-6 fix where plain digits stop and exponent form starts.
  const BitsCase cases[] = {
      {0x0000000000000000, "0"},
      {0x8000000000000000, "0"},
      {0x0000000000000001, "5e-324"},
      {0x8000000000000001, "-5e-324"},
      {0x7fefffffffffffff, "1.7976931348623157e+308"},
      {0xffefffffffffffff, "-1.7976931348623157e+308"},
      {0x4340000000000000, "9007199254740992"},
      {0xc340000000000000, "-9007199254740992"},
      {0x4430000000000000, "295147905179352830000"},
      {0x44b52d02c7e14af5, "9.999999999999997e+22"},
      {0x44b52d02c7e14af6, "1e+23"},
      {0x44b52d02c7e14af7, "1.0000000000000001e+23"},
      {0x444b1ae4d6e2ef4e, "999999999999999700000"},
      {0x444b1ae4d6e2ef4f, "999999999999999900000"},
      {0x444b1ae4d6e2ef50, "1e+21"},
      {0x3eb0c6f7a0b5ed8c, "9.999999999999997e-7"},
      {0x3eb0c6f7a0b5ed8d, "0.000001"},
      {0x41b3de4355555553, "333333333.3333332"},
      {0x41b3de4355555554, "333333333.33333325"},
      {0x41b3de4355555555, "333333333.3333333"},
      {0x41b3de4355555556, "333333333.3333334"},
      {0x41b3de4355555557, "333333333.33333343"},
      {0xbecbf647612f3696, "-0.0000033333333333333333"},
      {0x43143ff3c1cb0959, "1424953923781206.2"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_canonical_number(from_bits(c.bits), out);
    // Printing the bits in hex on failure identifies the case, since the double itself may print
    // ambiguously.
    EXPECT_EQ(out, c.text) << std::hex << c.bits;
  }
}

struct NumberCase {
  Value value;
  const char* text;
};

TEST(Canonical, NumberForms) {
  // Integers are rounded to double before printing: 2^53+1 lies halfway and rounds to even (2^53),
  // 2^53+3 lies halfway and rounds up to 2^53+4 = 9007199254740996, and u64 max becomes 2^64,
  // written with shortest digits as 18446744073709552000.
  const NumberCase cases[] = {
      {Value(1.0), "1"},
      {Value(-0.0), "0"},
      {Value(123.0), "123"},
      {Value(0.5), "0.5"},
      {Value(-1.25), "-1.25"},
      {Value(1e20), "100000000000000000000"},
      {Value(1e21), "1e+21"},
      {Value(1.5e21), "1.5e+21"},
      {Value(0.000001), "0.000001"},
      {Value(1e-7), "1e-7"},
      {Value(1.25e-7), "1.25e-7"},
      {Value(std::nan("")), "null"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
      {Value(std::uint64_t{0}), "0"},
      {Value(std::uint64_t{123}), "123"},
      {Value(std::uint64_t{1} << 53), "9007199254740992"},
      {Value((std::uint64_t{1} << 53) + 1), "9007199254740992"},
      {Value((std::uint64_t{1} << 53) + 3), "9007199254740996"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709552000"},
      {Value(std::int64_t{-7}), "-7"},
      {Value(-(std::int64_t{1} << 53) - 1), "-9007199254740992"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854776000"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_canonical(c.value), c.text);
}

TEST(Canonical, Strings) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"\b\t\n\f\r\"\\", R"("\b\t\n\f\r\"\\")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/\x7f", "\"/\x7f\""},
      {"\xC2\x80\xE2\x80\xA8\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\"\xC2\x80\xE2\x80\xA8\xE2\x82\xAC\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_canonical(Value(c.in)), c.out);
}

TEST(Canonical, PublishedSample) {
  // The input mixes exponent letters, a trailing zero, an over-long mantissa and many escape
  // kinds; the output rewrites numbers (4.50 → 4.5, 2e-3 → 0.002), resolves escapes to raw
  // characters except those that must stay escaped, and sorts the keys.
  const char* text =
      R"({"numbers":[333333333.33333329,1E30,4.50,2e-3,0.000000000000000000000000001],)"
      R"("string":"\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/","literals":[null,true,false]})";
  auto v = parse(text);
  ASSERT_TRUE(v.ok()) << v.error().display();
  EXPECT_EQ(to_canonical(*v),
            "{\"literals\":[null,true,false],\"numbers\":[333333333.3333333,1e+30,4.5,0.002,1e-27],"
            "\"string\":\"\xE2\x82\xAC$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}");
}

TEST(Canonical, PublishedSortingExample) {
  const char* text = R"({
    "\u20ac": "Euro Sign",
    "\r": "Carriage Return",
    "\ufb33": "Hebrew Letter Dalet With Dagesh",
    "1": "One",
    "\ud83d\ude00": "Emoji: Grinning Face",
    "\u0080": "Control",
    "\u00f6": "Latin Small Letter O With Diaeresis"
  })";
  auto v = parse(text);
  ASSERT_TRUE(v.ok()) << v.error().display();
  EXPECT_EQ(to_canonical(*v),
            "{\"\\r\":\"Carriage Return\","
            "\"1\":\"One\","
            "\"\xC2\x80\":\"Control\","
            "\"\xC3\xB6\":\"Latin Small Letter O With Diaeresis\","
            "\"\xE2\x82\xAC\":\"Euro Sign\","
            "\"\xF0\x9F\x98\x80\":\"Emoji: Grinning Face\","
            "\"\xEF\xAC\xB3\":\"Hebrew Letter Dalet With Dagesh\"}");
}

// UTF-16 order inside longer keys and in nested objects; byte order is kept
// where the two agree.
TEST(Canonical, Utf16KeyOrder) {
  // In UTF-16 order U+10000 (leading unit 0xD800) falls between U+D7FF and U+E000, whereas byte
  // order would put it last; the bare "a" still sorts first as a prefix.
  Object inner;
  inner.insert_or_assign("a\xEF\xBF\xBF", Value(1));     // a U+FFFF
  inner.insert_or_assign("a\xF0\x90\x80\x80", Value(2));  // a U+10000
  inner.insert_or_assign("a", Value(3));
  inner.insert_or_assign("b", Value(4));
  inner.insert_or_assign("a\xEE\x80\x80", Value(5));  // a U+E000
  inner.insert_or_assign("a\xED\x9F\xBF", Value(6));  // a U+D7FF
  Object outer;
  outer.insert_or_assign("k", Value(std::move(inner)));
  outer.insert_or_assign("\xEF\xAC\xB3", Value(Array{}));  // U+FB33 only: no reorder needed
  EXPECT_EQ(to_canonical(Value(std::move(outer))),
            "{\"k\":{\"a\":3,\"a\xED\x9F\xBF\":6,\"a\xF0\x90\x80\x80\":2,"
            "\"a\xEE\x80\x80\":5,\"a\xEF\xBF\xBF\":1,\"b\":4},\"\xEF\xAC\xB3\":[]}");
}

TEST(Canonical, Structure) {
  Object o;
  // Inserted as "b" then "a"; the output lists "a" first and 2.50 becomes 2.5.
  o.insert_or_assign("b", Value(Array{Value(nullptr), Value(true), Value(2.50), Value("s")}));
  o.insert_or_assign("a", Value(Object{}));
  // Starting the buffer with "x" shows that write_canonical appends rather than replacing the
  // contents.
  std::string out = "x";
  write_canonical(Value(std::move(o)), out);
  EXPECT_EQ(out, R"(x{"a":{},"b":[null,true,2.5,"s"]})");
}

}  // namespace
}  // namespace korva::json
