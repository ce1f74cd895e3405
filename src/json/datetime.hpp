// UTC date-times: relaxed RFC 3339 reading (converted to UTC), writing with
// 0, 3, 6 or 9 fraction digits. Years beyond std::chrono's range are fine:
// the value is kept as calendar fields, not as a time point.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace korva::json {

struct DateTime {
  std::int64_t year = 1970;  // proleptic Gregorian, any 64-bit year that the parser accepts
  std::uint8_t month = 1;    // 1..12
  std::uint8_t day = 1;      // 1..31, valid for the month
  std::uint8_t hour = 0;     // 0..23
  std::uint8_t minute = 0;   // 0..59
  std::uint8_t second = 0;   // 0..60 (60: leap second)
  std::uint32_t nanosecond = 0;  // 0..999'999'999

  bool operator==(const DateTime& o) const = default;
  auto operator<=>(const DateTime& o) const = default;
};

// Largest year magnitude the parser accepts, before and after the offset is
// applied: the range that other implementations of this format commonly
// accept, so that what we read, peers can read back. The writer writes any
// year.
inline constexpr std::int64_t kMaxDateTimeYear = 262143;

// Parses relaxed RFC 3339 and converts to UTC. On failure the error is the
// parser's own text ("input contains invalid characters", "premature end of
// input", "trailing input", "input is out of range", "no possible date and
// time matching input", "input is not enough for unique date and time").
Result<DateTime, std::string> parse_datetime(std::string_view text);

// Appends YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z (years outside
// 0..9999 with a sign and at least four digits).
void write_datetime(const DateTime& dt, std::string& out);
std::string format_datetime(const DateTime& dt);

}  // namespace korva::json
