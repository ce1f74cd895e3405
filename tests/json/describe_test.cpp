#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "json/describe.hpp"
#include "json/error.hpp"

namespace korva::json {
namespace {

struct DescribeCase {
  Value value;
  std::string text;
};

TEST(Describe, FoundValues) {
  const DescribeCase cases[] = {
      {Value(), "null"},
      {Value(true), "boolean `true`"},
      {Value(false), "boolean `false`"},
      {Value(5), "integer `5`"},
      {Value(-5), "integer `-5`"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "integer `18446744073709551615`"},
      {Value(std::numeric_limits<std::int64_t>::min()), "integer `-9223372036854775808`"},
      {Value(1.0), "floating point `1.0`"},
      {Value(-0.0), "floating point `-0.0`"},
      {Value(2.5), "floating point `2.5`"},
      {Value(1e16), "floating point `1e+16`"},
      {Value(0.000001), "floating point `1e-6`"},
      {Value(std::nan("")), "floating point `NaN`"},
      {Value(-std::numeric_limits<double>::infinity()), "floating point `-inf`"},
      {Value(Array{Value(1)}), "sequence"},
      {Value(Object{}), "map"},
      {Value(""), R"(string "")"},
      {Value("a\tb"), R"(string "a\tb")"},
      {Value("\"q\" \\"), R"(string "\"q\" \\")"},
      {Value("\r\n"), R"(string "\r\n")"},
      {Value(std::string("a\0b", 3)), R"(string "a\0b")"},
      {Value("\b\f\x01\x1f\x7f"), R"(string "\u{8}\u{c}\u{1}\u{1f}\u{7f}")"},
      {Value("'/"), R"(string "'/")"},
      // C1 controls, separators and invisible format characters.
      {Value("\xC2\x85\xC2\x9F"), R"(string "\u{85}\u{9f}")"},
      {Value("\xC2\xA0\xC2\xAD"), "string \"\xC2\xA0\\u{ad}\""},
      {Value("\xE2\x80\xA8\xE2\x80\xA9"), R"(string "\u{2028}\u{2029}")"},
      {Value("\xE2\x80\x8B" "x\xE2\x80\xAE" "y\xE2\x81\xA6"), R"(string "\u{200b}x\u{202e}y\u{2066}")"},
      {Value("\xEF\xBB\xBF\xEF\xBF\xBE"), R"(string "\u{feff}\u{fffe}")"},
      {Value("\xF3\xA0\x81\x81"), R"(string "\u{e0041}")"},
      // Printable non-ASCII is shown as it is.
      {Value("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD"),
       "string \"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
      // Malformed UTF-8 (only possible for text built in code): U+FFFD per byte.
      {Value("a\xFF" "b\xC3"), "string \"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
      {Value("\xED\xA0\x80"), "string \"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  // Each description is compared whole, so a change to a kind word, the backticks or the quoting
  // fails the matching rows.
  for (const auto& c : cases) EXPECT_EQ(describe(c.value), c.text);
}

TEST(Describe, Direct) {
  // Each helper yields what describe gives for a value of that kind, so callers holding a raw
  // scalar need not build a Value.
  EXPECT_EQ(describe_null(), "null");
  EXPECT_EQ(describe_bool(true), "boolean `true`");
  EXPECT_EQ(describe_u64(0), "integer `0`");
  EXPECT_EQ(describe_i64(-1), "integer `-1`");
  EXPECT_EQ(describe_f64(100.0), "floating point `100.0`");
  EXPECT_EQ(describe_string("x\n"), R"(string "x\n")");
  EXPECT_EQ(describe_array(), "sequence");
  EXPECT_EQ(describe_object(), "map");
}

TEST(Describe, Messages) {
  // The message is "invalid type: " or "invalid value: ", then the description, ", expected " and
  // the expectation, with no position.
  EXPECT_EQ(invalid_type(describe(Value()), "a sequence"), "invalid type: null, expected a sequence");
  EXPECT_EQ(invalid_type(describe(Value(1.0)), "u64"),
            "invalid type: floating point `1.0`, expected u64");
  EXPECT_EQ(invalid_value(describe(Value(-5)), "u64"), "invalid value: integer `-5`, expected u64");
  EXPECT_EQ(invalid_value(describe_u64(0), "a nonzero u64"),
            "invalid value: integer `0`, expected a nonzero u64");
}

TEST(ErrorDisplay, WithAndWithoutPosition) {
  EXPECT_EQ((Error{"missing field `id`", 0, 0}).display(), "missing field `id`");
  EXPECT_EQ((Error{"trailing characters", 3, 14}).display(),
            "trailing characters at line 3 column 14");
  EXPECT_EQ((Error{"EOF while parsing a value", 1, 0}).display(),
            "EOF while parsing a value at line 1 column 0");
}

}  // namespace
}  // namespace korva::json
