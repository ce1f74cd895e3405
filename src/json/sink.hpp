// The writers' output buffer. Appending to a std::string a few bytes at a time
// goes through out-of-line library calls with a capacity check each; the
// sink instead grows the caller's string geometrically, writes through a raw
// pointer, and trims the string to what was written when it goes away (also
// when a write throws), so the caller only ever sees complete text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace korva::json::detail {

class Sink {
 public:
  explicit Sink(std::string& s) noexcept : s_(s), p_(s.data() + s.size()), end_(p_) {}
  ~Sink() { s_.resize(static_cast<std::size_t>(p_ - s_.data())); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Room for n more bytes at the returned pointer; hand the new end back
  // with commit().
  char* reserve(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
    return p_;
  }
  void commit(char* p) noexcept { p_ = p; }

  void put(char c) {
    reserve(1);
    *p_++ = c;
  }
  void append(const char* d, std::size_t n) {
    reserve(n);
    std::memcpy(p_, d, n);
    p_ += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }

 private:
  void grow(std::size_t n);  // out of line: keeps reserve() small enough to inline

  std::string& s_;
  char* p_;
  char* end_;
};

// Shared by the compact and the canonical writer (their string escapes are
// the same).
void write_string(std::string_view s, Sink& out);
void write_u64(std::uint64_t u, Sink& out);
void write_i64(std::int64_t i, Sink& out);

// The canonical writer's number and object forms, for writers of canonical
// text that share a sink (the manifest's).
void write_canonical_number(double d, Sink& out);
void write_canonical_object(const Object& o, Sink& out);

}  // namespace korva::json::detail
