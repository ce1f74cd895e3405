#include "json/write.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace korva::json {

namespace {

// Bytes that cannot stand raw inside a JSON string.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// True when none of the eight bytes at `p` needs an escape. Word-at-a-time
// test: a byte below 0x20, a '"' or a '\\' sets the high bit of its lane.
// The tests are exact for "is there any such byte", which is all we ask.
inline bool clean8(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t below = (w - kOnes * 0x20) & ~w;
  const std::uint64_t q = w ^ (kOnes * '"');
  const std::uint64_t is_quote = (q - kOnes) & ~q;
  const std::uint64_t b = w ^ (kOnes * '\\');
  const std::uint64_t is_backslash = (b - kOnes) & ~b;
  return ((below | is_quote | is_backslash) & kHigh) == 0;
}

inline void append_escape(unsigned char c, std::string& out) {
  switch (c) {
    case '"': out.append("\\\"", 2); return;
    case '\\': out.append("\\\\", 2); return;
    case '\b': out.append("\\b", 2); return;
    case '\f': out.append("\\f", 2); return;
    case '\n': out.append("\\n", 2); return;
    case '\r': out.append("\\r", 2); return;
    case '\t': out.append("\\t", 2); return;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
      return;
    }
  }
}

void write_value(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Kind::null: out.append("null", 4); return;
    case Kind::boolean:
      if (v.as_bool()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return;
    case Kind::u64: write_u64(v.as_u64(), out); return;
    case Kind::i64: write_i64(v.as_i64(), out); return;
    case Kind::f64: write_f64(v.as_f64(), out); return;
    case Kind::string: write_string(v.as_string(), out); return;
    case Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(e, out);
      }
      out.push_back(']');
      return;
    }
    case Kind::object: {
      out.push_back('{');
      bool first = true;
      for (const Member& m : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(m.key, out);
        out.push_back(':');
        write_value(m.value, out);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void write_string(std::string_view s, std::string& out) {
  out.push_back('"');
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;  // start of the pending run of bytes written as they are
  for (;;) {
    while (end - p >= 8 && clean8(p)) p += 8;
    while (p < end && !kNeedsEscape[static_cast<unsigned char>(*p)]) ++p;
    if (p == end) break;
    out.append(run, static_cast<std::size_t>(p - run));
    append_escape(static_cast<unsigned char>(*p), out);
    run = ++p;
  }
  out.append(run, static_cast<std::size_t>(p - run));
  out.push_back('"');
}

ShortestDecimal shortest_decimal(double finite) {
  // Scientific form gives the shortest round-trip digits with the decimal
  // exponent made explicit: "-d.ddde+xx".
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, finite, std::chars_format::scientific);
  if (r.ec != std::errc()) throw std::logic_error("shortest_decimal: to_chars failed");
  ShortestDecimal d;
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  while (p < r.ptr && *p != 'e') {
    if (*p != '.') {
      if (d.size == static_cast<int>(sizeof d.digits)) {
        throw std::logic_error("shortest_decimal: more than 17 digits");
      }
      d.digits[d.size++] = *p;
    }
    ++p;
  }
  if (p == r.ptr) throw std::logic_error("shortest_decimal: not a finite number");
  ++p;  // 'e'
  const bool neg_exp = *p == '-';
  ++p;  // sign
  int e = 0;
  for (; p < r.ptr; ++p) e = e * 10 + (*p - '0');
  d.exponent = neg_exp ? -e : e;
  return d;
}

void write_f64(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out.append("null", 4);
    return;
  }
  const ShortestDecimal x = shortest_decimal(d);
  char buf[48];
  char* o = buf;
  if (x.negative) *o++ = '-';
  const int e = x.exponent;
  const int n = x.size;
  if (e >= -5 && e <= 15) {
    if (e >= 0) {
      for (int i = 0; i <= e; ++i) *o++ = i < n ? x.digits[i] : '0';
      *o++ = '.';
      if (n > e + 1) {
        std::memcpy(o, x.digits + e + 1, static_cast<std::size_t>(n - e - 1));
        o += n - e - 1;
      } else {
        *o++ = '0';
      }
    } else {
      *o++ = '0';
      *o++ = '.';
      for (int i = 0; i < -e - 1; ++i) *o++ = '0';
      std::memcpy(o, x.digits, static_cast<std::size_t>(n));
      o += n;
    }
  } else {
    *o++ = x.digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, x.digits + 1, static_cast<std::size_t>(n - 1));
      o += n - 1;
    }
    *o++ = 'e';
    *o++ = e < 0 ? '-' : '+';
    o = std::to_chars(o, buf + sizeof buf, e < 0 ? -e : e).ptr;
  }
  out.append(buf, static_cast<std::size_t>(o - buf));
}

void write_u64(std::uint64_t u, std::string& out) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void write_i64(std::int64_t i, std::string& out) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void write_compact(const Value& v, std::string& out) { write_value(v, out); }

std::string to_compact(const Value& v) {
  std::string out;
  write_value(v, out);
  return out;
}

}  // namespace korva::json
