// The debug form of a text, as rejects quote ids that people must be able to
// read exactly: in double quotes; backslash and double quote escaped with a
// backslash; tab, carriage return, line feed and NUL as \t \r \n \0; any
// other non-printable character and any combining mark (grapheme extender)
// as \u{hex} with lower-case digits; everything else unchanged.
#pragma once

#include <string>
#include <string_view>

namespace korva::operations {

// Bytes that are not valid UTF-8 are shown as \u{fffd}, one per byte.
std::string debug_quote(std::string_view text);

}  // namespace korva::operations
