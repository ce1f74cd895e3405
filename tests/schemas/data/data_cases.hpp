// Table helpers for the data records: a read's outcome as one comparable
// string, "ok <compact text>" or "err <error display>", from JSON text and
// from a generic value. Every successful read is also checked to write and
// read back to an equal record, with the compact writer and the value writer
// giving the same members.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/write.hpp"
#include "schemas/engine/codec.hpp"

namespace korva::schemas::data_test {

template <class T>
void expect_round_trip(const T& rec) {
  std::string text = to_compact(rec);
  auto back = from_text<T>(text);
  ASSERT_TRUE(back.ok()) << text << ": " << back.error().display();
  EXPECT_TRUE(*back == rec) << text;
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed.ok()) << text;
  EXPECT_EQ(json::to_compact(to_value(rec)), json::to_compact(*parsed));
  auto from_val = from_value<T>(to_value(rec));
  ASSERT_TRUE(from_val.ok()) << text << ": " << from_val.error().display();
  EXPECT_TRUE(*from_val == rec) << text;
}

template <class T>
std::string outcome(const Result<T, json::Error>& r) {
  if (!r.ok()) return "err " + r.error().display();
  expect_round_trip(*r);
  return "ok " + to_compact(*r);
}

template <class T>
std::string text_outcome(std::string_view input) {
  return outcome(from_text<T>(input));
}

// Parses `input` into a generic value first, then reads T from that value.
template <class T>
std::string value_outcome(std::string_view input) {
  auto v = json::parse(input);
  if (!v.ok()) return "unparsable test input: " + v.error().display();
  return outcome(from_value<T>(*v));
}

// The same fault as read from a generic value: no " at line L column C".
inline std::string without_position(std::string s) {
  auto at = s.rfind(" at line ");
  if (at != std::string::npos && s.find(" column ", at) != std::string::npos) s.erase(at);
  return s;
}

// A record type's two readers, so that one table can hold rows of several
// record types.
struct Readers {
  std::string_view name;
  std::string (*text)(std::string_view);
  std::string (*value)(std::string_view);
};
template <class T>
constexpr std::string_view name_of() {
  if constexpr (IsRecord<T>) {
    return RecordTraits<T>::name;
  } else if constexpr (IsUnion<T>) {
    return UnionTraits<T>::name;
  } else {
    return "list";
  }
}
template <class T>
constexpr Readers readers_of() {
  return {name_of<T>(), &text_outcome<T>, &value_outcome<T>};
}

// `text`: the outcome from JSON text. `value`: the outcome from a generic
// value when it is not the text outcome without its position; "-" skips the
// value path (input that a generic value cannot hold, like repeated keys).
struct Row {
  Readers readers;
  std::string_view input;
  std::string_view text;
  std::string_view value = {};
};

inline void check(const Row& r) {
  SCOPED_TRACE(std::string(r.readers.name) + " " + std::string(r.input));
  EXPECT_EQ(r.readers.text(r.input), r.text);
  if (r.value == "-") return;
  EXPECT_EQ(r.readers.value(r.input),
            r.value.empty() ? without_position(std::string(r.text)) : std::string(r.value));
}

// A minimal record to which a case appends members. `open` is its text
// without the closing brace; `minimal` its compact text.
struct Base {
  Readers readers;
  std::string_view open;
  std::string_view minimal;
};

// `text` "min": the base record comes back unchanged.
struct MemberCase {
  const Base* base;
  std::string_view member;
  std::string_view text;
  std::string_view value = {};
};

inline void check(const MemberCase& c) {
  std::string input = std::string(c.base->open) + "," + std::string(c.member) + "}";
  std::string min = "ok " + std::string(c.base->minimal);
  check(Row{c.base->readers, input, c.text == "min" ? std::string_view(min) : c.text, c.value});
}

}  // namespace korva::schemas::data_test
