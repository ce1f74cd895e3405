// Canonical JSON (RFC 8785, the JSON Canonicalization Scheme): members sorted
// by UTF-16 code units, only the escapes the scheme prescribes, every number
// as the nearest double in ECMAScript form (-0 as 0, integers above 2^53
// rounded). This is the form every signature covers.
#pragma once

#include <string>

#include "json/value.hpp"

namespace korva::json {

void write_canonical(const Value& v, std::string& out);
std::string to_canonical(const Value& v);

// Appends one number in ECMAScript Number::toString form (RFC 8785 3.2.2.3).
// Non-finite values cannot be represented; they are written as null.
void write_canonical_number(double d, std::string& out);
// Appends a string with RFC 8785 escaping.
void write_canonical_string(std::string_view s, std::string& out);

}  // namespace korva::json
