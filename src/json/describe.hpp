// The descriptions of a found value in "invalid type: {}, expected {}" and
// "invalid value: {}, expected {}".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace korva::json {

// null | boolean `true` | integer `-5` | floating point `1.0` |
// string "a\tb" | sequence | map
std::string describe(const Value& v);
std::string describe_null();
std::string describe_bool(bool b);
std::string describe_u64(std::uint64_t u);
std::string describe_i64(std::int64_t i);
std::string describe_f64(double d);
std::string describe_string(std::string_view s);
inline std::string describe_array() { return "sequence"; }
inline std::string describe_object() { return "map"; }

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);

}  // namespace korva::json
