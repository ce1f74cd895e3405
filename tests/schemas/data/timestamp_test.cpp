// Timestamps of the data records: read as relaxed RFC 3339, converted to
// UTC, and written back with a fraction of 3, 6 or 9 digits only when the
// sub-second part is not zero. `occurred_at` is free text, not a timestamp.
#include <gtest/gtest.h>

#include <string>

#include "data_bases.hpp"
#include "data_cases.hpp"

namespace korva::schemas {
namespace {

using data_test::Base;

struct StampCase {
  const Base* base;
  std::string_view key;
  std::string_view stamp;    // the JSON value read
  std::string_view written;  // the JSON string written back, or "err " and the message
};

// The written member, or the fault without its position; the same from text
// and from a generic value.
std::string outcome(const StampCase& c) {
  // The base's open text must stop inside the record object, before its closing brace, because the
  // member is appended after a comma and this line closes the object itself; for example, stamp 5
  // under key created_at adds ,"created_at":5} to the base.
  std::string input = std::string(c.base->open) + ",\"" + std::string(c.key) + "\":" + std::string(c.stamp) + "}";
  // Stripping the position lets one expected message fit every base, whatever the length of the
  // base text that comes before the member.
  std::string got = data_test::without_position(c.base->readers.text(input));
  // Reading the same input through a generic value must give the same outcome; a mismatch is only
  // reported, and the text result is what gets compared.
  EXPECT_EQ(data_test::without_position(c.base->readers.value(input)), got) << input;
  // Error outcomes are returned whole, so the error rows compare the full message, minus its
  // position.
  if (got.rfind("err ", 0) == 0) return got;
  // Locates the member in the written record by its quoted key and colon, then cuts the value up
  // to the next comma or closing brace; written timestamps contain neither character.
  std::string needle = "\"" + std::string(c.key) + "\":";
  auto at = got.find(needle);
  // A member that was never written yields this text instead, so the comparison fails and shows
  // the whole record.
  if (at == std::string::npos) return "missing in " + got;
  at += needle.size();
  auto end = got.find_first_of(",}", at);
  return got.substr(at, end - at);
}

// Worked conversions: 03:04:05+02:00 becomes 01:04:05Z; +0130 without a colon subtracts 1h30m to
// give 01:34:05Z; 00:30+01:00 on January 1 rolls back to 23:30 on the last day of the previous
// year. Fractions are padded to 3, 6 or 9 digits (.5 to .500, .1234 to .123400), cut after nine
// digits, and dropped when zero. Second 60 is kept, while February 29 in a non-leap year is
// refused.
TEST(DataTimestamps, ReadAndWrittenBack) {
  using data_test::kEntryBase;
  const StampCase cases[] = {
      {&kEntryBase, "created_at", R"("2024-01-02T03:04:05+02:00")", R"("2024-01-02T01:04:05Z")"},
      {&kEntryBase, "created_at", R"("2024-01-02T03:04:05.120Z")", R"("2024-01-02T03:04:05.120Z")"},
      {&kEntryBase, "created_at", R"("2024-01-02T03:04:05.000Z")", R"("2024-01-02T03:04:05Z")"},
      {&kEntryBase, "created_at", R"("2024-01-02T03:04:05.5+02:00")", R"("2024-01-02T01:04:05.500Z")"},
      {&kEntryBase, "created_at", R"("2024-01-02T03:04:05.1234Z")", R"("2024-01-02T03:04:05.123400Z")"},
      {&kEntryBase, "created_at", R"("2024-01-02T03:04:05.1234567891Z")", R"("2024-01-02T03:04:05.123456789Z")"},
      {&kEntryBase, "created_at", R"("2024-01-02t03:04:05z")", R"("2024-01-02T03:04:05Z")"},
      {&kEntryBase, "created_at", R"("2024-01-02 03:04:05 UTC")", R"("2024-01-02T03:04:05Z")"},
      {&kEntryBase, "created_at", "\"2024-01-02T03:04:05\xe2\x88\x92" "01:00\"", R"("2024-01-02T04:04:05Z")"},
      {&kEntryBase, "created_at", R"("2024-01-02T03:04:05 +0130")", R"("2024-01-02T01:34:05Z")"},
      {&kEntryBase, "created_at", R"("2024-01-01T00:30:00+01:00")", R"("2023-12-31T23:30:00Z")"},
      {&kEntryBase, "created_at", R"("2016-12-31T23:59:60Z")", R"("2016-12-31T23:59:60Z")"},
      {&kEntryBase, "created_at", R"("not a date")", "err input contains invalid characters"},
      {&kEntryBase, "created_at", R"("2024-13-01T00:00:00Z")", "err input is out of range"},
      {&kEntryBase, "created_at", R"("2023-02-29T00:00:00Z")", "err input is out of range"},
      {&kEntryBase, "created_at", R"("2024-01-02T03:04:05")", "err premature end of input"},
      {&kEntryBase, "created_at", R"("2024-01-02T03:04:05Zx")", "err trailing input"},
      {&kEntryBase, "created_at", R"("")", "err premature end of input"},
      {&kEntryBase, "created_at", "5", "err invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      // Every timestamp field converts to UTC.
      {&kEntryBase, "updated_at", R"("2024-01-02T03:04:05-01:30")", R"("2024-01-02T04:34:05Z")"},
      {&data_test::kEventBase, "created_at", R"("2024-01-02T03:04:05+02:00")", R"("2024-01-02T01:04:05Z")"},
      {&data_test::kEventBase, "updated_at", R"("2024-01-02T03:04:05+02:00")", R"("2024-01-02T01:04:05Z")"},
      {&data_test::kLogBase, "logged_at", R"("2024-01-02T03:04:05+02:00")", R"("2024-01-02T01:04:05Z")"},
      {&data_test::kLogBase, "logged_at", "0", "err invalid type: integer `0`, expected an RFC 3339 formatted date and time string"},
      {&data_test::kRuleBase, "created_at", R"("2024-01-02T03:04:05+02:00")", R"("2024-01-02T01:04:05Z")"},
      {&data_test::kRuleBase, "updated_at", R"("2024-01-02T03:04:05+02:00")", R"("2024-01-02T01:04:05Z")"},
      {&data_test::kRuleBase, "created_at", "5", "err invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {&data_test::kFindingBase, "created_at", R"("2024-01-02T03:04:05+02:00")", R"("2024-01-02T01:04:05Z")"},
      {&data_test::kFindingBase, "updated_at", R"("2024-01-02T03:04:05+02:00")", R"("2024-01-02T01:04:05Z")"},
      // Free text: kept as it came.
      {&data_test::kEventBase, "occurred_at", R"("2024-01-02T03:04:05+02:00")", R"("2024-01-02T03:04:05+02:00")"},
      {&data_test::kEventBase, "occurred_at", R"("yesterday")", R"("yesterday")"},
  };
  // The trace names the key and raw value, so a failure points to its row.
  for (const StampCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::string(c.stamp));
    EXPECT_EQ(outcome(c), c.written);
  }
}

}  // namespace
}  // namespace korva::schemas
