// Compact JSON text: no whitespace, object keys in ascending byte order
// (generic objects are already sorted), the string escapes and the f64
// format that peers see.
#pragma once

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

}  // namespace korva::json
