// Test helpers for record tables: a read's outcome as one comparable string,
// "ok <compact text>" or "err <error display>". Every successful read is also
// checked to write and read back to an equal record, and to give the same
// members in compact text and as a generic value.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/write.hpp"
#include "schemas/engine/codec.hpp"

namespace korva::schemas::testing {

template <class T>
void expect_round_trip(const T& rec) {
  std::string text = to_compact(rec);
  auto back = from_text<T>(text);
  ASSERT_TRUE(back.ok()) << text << ": " << back.error().display();
  EXPECT_EQ(to_compact(*back), text);
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed.ok()) << text;
  EXPECT_EQ(json::to_compact(to_value(rec)), json::to_compact(*parsed));
  auto from_val = from_value<T>(to_value(rec));
  ASSERT_TRUE(from_val.ok()) << text << ": " << from_val.error().display();
  EXPECT_EQ(to_compact(*from_val), text);
}

template <class T>
std::string outcome(const Result<T, json::Error>& r) {
  if (!r.ok()) return "err " + r.error().display();
  expect_round_trip(*r);
  return "ok " + to_compact(*r);
}

// Reads `input` as JSON text.
template <class T>
std::string text_outcome(std::string_view input) {
  return outcome(from_text<T>(input));
}

// Parses `input` into a generic value first (a repeated key keeps its last
// value), then reads the record from that value.
template <class T>
std::string value_outcome(std::string_view input) {
  auto v = json::parse(input);
  if (!v.ok()) return "unparsable test input: " + v.error().display();
  return outcome(from_value<T>(*v));
}

// The text outcome with its " at line L column C" suffix removed: what the
// same fault reads like from a generic value.
inline std::string without_position(std::string s) {
  auto at = s.rfind(" at line ");
  if (at != std::string::npos && s.find(" column ", at) != std::string::npos) s.erase(at);
  return s;
}

// One row of a read table. `value`: the outcome from a generic value when it
// is not the text outcome without its position.
struct Case {
  std::string input;
  std::string text;
  std::string value = {};
};

template <class T>
void run_case(const Case& c) {
  SCOPED_TRACE(c.input);
  EXPECT_EQ(text_outcome<T>(c.input), c.text);
  EXPECT_EQ(value_outcome<T>(c.input), c.value.empty() ? without_position(c.text) : c.value);
}

}  // namespace korva::schemas::testing
