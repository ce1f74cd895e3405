// Compact JSON text: no whitespace, object keys in ascending byte order
// (generic objects are already sorted), the string escapes and the f64
// format that peers see.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace korva::json {

// Appends the compact text of `v`.
void write_compact(const Value& v, std::string& out);
std::string to_compact(const Value& v);

// Appends `s` as a JSON string: quotes, \" \\ \b \f \n \r \t, other control
// characters as \u00xx (lower-case hex); everything else as its bytes.
void write_string(std::string_view s, std::string& out);

// Appends an f64: shortest round-trip digits; positional with at least one
// fraction digit when the decimal exponent is in -5..15 (1.0, -0.0, 0.00001,
// 1000000000000000.0), else d[.ddd]e(+|-)x (1e+16, 1.5e-7). NaN and the
// infinities as null.
void write_f64(double d, std::string& out);
void write_u64(std::uint64_t u, std::string& out);
void write_i64(std::int64_t i, std::string& out);

// The shortest decimal digits that read back to a finite double: the value
// is (-1)^negative * 0.d1d2...dn * 10^(exponent + 1), i.e. `exponent` is the
// power of ten of the first digit. Zero is the single digit '0' with exponent
// 0. Shared by the compact and the canonical number formats.
struct ShortestDecimal {
  char digits[17];
  int size = 0;
  int exponent = 0;
  bool negative = false;
};
ShortestDecimal shortest_decimal(double finite);

}  // namespace korva::json
