// A pull reader over JSON text (or bytes, whose strings must be valid UTF-8).
// It is what both the generic parser and the record engine drive, so that a
// record can refuse an unknown key before its value is read and every fault
// carries the exact text and position that peers see.
//
// Protocol: every `bool` / `int` returning call reports a fault by returning
// false / -1 after storing the error (message plus line and column); the
// caller then stops and takes error(). Positions: the column counts the bytes
// consumed on the line, so a fault at the very start of empty input is at
// line 1 column 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/error.hpp"
#include "json/value.hpp"

namespace korva::json {

// Deepest nesting that is read; one more level is "recursion limit exceeded".
inline constexpr int kMaxDepth = 127;

struct Number {
  Kind kind = Kind::u64;  // u64, i64 or f64
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
  Value to_value() const;
};

class Reader {
 public:
  // `bytes`: the input is raw bytes; a string that is not valid UTF-8 fails
  // with "invalid unicode code point". Text input is trusted to be UTF-8.
  explicit Reader(std::string_view input, bool bytes = false) noexcept
      : p_(input.data()), begin_(input.data()), end_(input.data() + input.size()), bytes_(bytes) {}

  // Skips whitespace and returns the next byte, or -1 at the end.
  int peek() noexcept {
    if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ') return static_cast<unsigned char>(*p_);
    return peek_slow();
  }

  // Faults. fail(): at the last consumed byte. fail_peek(): at the byte that
  // peek() returned (as if it had been consumed). Both return false.
  bool fail(std::string message);
  bool fail_peek(std::string message);
  // The same for fixed texts, kept out of line so that the paths that read
  // valid input stay small.
  [[gnu::cold, gnu::noinline]] bool fail(const char* message);
  [[gnu::cold, gnu::noinline]] bool fail_peek(const char* message);
  const Error& error() const noexcept { return err_; }
  Error take_error() noexcept { return std::move(err_); }

  // Scalars; each expects peek() to have returned its first byte.
  bool read_null();              // 'n'
  bool read_bool(bool& out);     // 't' or 'f'
  bool read_number(Number& out) { return read_number(out, true); }  // '-' or a digit
  // '"': `out` views the input when the string has no escapes, else `scratch`.
  bool read_string(std::string_view& out, std::string& scratch);

  // Arrays: begin_array() consumes '['. next_element(first) returns 1 when an
  // element follows (not yet read), 0 after consuming ']', -1 on a fault.
  bool begin_array();
  int next_element(bool first);

  // After the elements a record expects: ']' must follow; a comma followed by
  // ']' is "trailing comma", anything else "trailing characters".
  bool end_array_exact();

  // Objects: begin_object() consumes '{'. next_key(first, ...) returns 1 with
  // the key read (its ':' not yet consumed: a record refuses an unknown key
  // before looking further), 0 after consuming '}', -1 on a fault.
  bool begin_object();
  int next_key(bool first, std::string_view& key, std::string& scratch);
  bool read_colon();

  // Whole values. read_value reads the value twice: once to check it and to
  // measure the exact size of its parsed form, then into one allocation of
  // that size (see value.hpp), so that what a text costs is bounded by it.
  bool skip_value();
  bool read_value(Value& out);
  // After the top-level value: only whitespace may follow.
  bool finish();

  // Fault for a value of the wrong kind at peek(): "invalid type: {found},
  // expected {expected}". The found value is described from the text (the
  // string or number is read; an array is "sequence", an object "map").
  bool fail_invalid_type(std::string_view expected);

  std::size_t offset() const noexcept { return static_cast<std::size_t>(p_ - begin_); }
  const char* cursor() const noexcept { return p_; }
  bool bytes_mode() const noexcept { return bytes_; }
  int depth() const noexcept { return depth_; }
  void set_depth(int d) noexcept { depth_ = d; }
  bool at_end() const noexcept { return p_ == end_; }

 private:
  int peek_slow() noexcept;
  // Without `need_value` a float is only checked: a literal without an
  // exponent and with under 300 integer digits cannot be out of range.
  bool read_number(Number& out, bool need_value);
  bool fail_at(const char* at, std::string message);
  bool read_string_slow(std::string_view& out, std::string& scratch, const char* start);
  bool parse_hex4(std::uint16_t& out);
  bool expect_literal(std::string_view rest);
  bool enter();
  struct Sizes {
    std::size_t slots = 0;    // bytes of array elements and object members
    std::size_t strings = 0;  // bytes of strings and keys too long to sit inline
  };
  // Reads (and checks) one value; with `sizes`, measures its parsed form.
  bool walk(Sizes* sizes);
  friend class detail::Parse;

  const char* p_;
  const char* begin_;
  const char* end_;
  bool bytes_;
  int depth_ = 0;
  Error err_;
  std::string scratch_;
};

// The offset of the first byte of `bytes` that does not begin a valid UTF-8
// sequence (overlong forms, surrogates and code points above U+10FFFF are
// invalid), or std::string_view::npos when all of it is valid.
std::size_t invalid_utf8_at(std::string_view bytes) noexcept;

// Parses one whole JSON text into a generic value.
Result<Value, Error> parse(std::string_view text);
// Parses bytes: like text, but strings must be valid UTF-8.
Result<Value, Error> parse_bytes(std::string_view bytes);

}  // namespace korva::json
