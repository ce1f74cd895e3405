#include "json/write.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "json/sink.hpp"

namespace korva::json {

using detail::Sink;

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

// Writes the escape of `c` at `o` (at most 6 bytes); returns the new end.
inline char* put_escape(char* o, unsigned char c) noexcept {
  char e;
  switch (c) {
    case '"': e = '"'; break;
    case '\\': e = '\\'; break;
    case '\b': e = 'b'; break;
    case '\f': e = 'f'; break;
    case '\n': e = 'n'; break;
    case '\r': e = 'r'; break;
    case '\t': e = 't'; break;
    default:
      o[0] = '\\';
      o[1] = 'u';
      o[2] = '0';
      o[3] = '0';
      o[4] = kHex[c >> 4];
      o[5] = kHex[c & 0xF];
      return o + 6;
  }
  o[0] = '\\';
  o[1] = e;
  return o + 2;
}

// Writes a finite or non-finite f64 in the compact format.
void write_f64(double d, Sink& out);

void write_value(const Value& v, Sink& out) {
  switch (v.kind()) {
    case Kind::null: out.append("null", 4); return;
    case Kind::boolean:
      if (v.as_bool()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return;
    case Kind::u64: detail::write_u64(v.as_u64(), out); return;
    case Kind::i64: detail::write_i64(v.as_i64(), out); return;
    case Kind::f64: write_f64(v.as_f64(), out); return;
    case Kind::string: detail::write_string(v.as_string(), out); return;
    case Kind::array: {
      out.put('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.put(',');
        first = false;
        write_value(e, out);
      }
      out.put(']');
      return;
    }
    case Kind::object: {
      out.put('{');
      bool first = true;
      for (const Member& m : v.as_object()) {
        if (!first) out.put(',');
        first = false;
        detail::write_string(m.key, out);
        out.put(':');
        write_value(m.value, out);
      }
      out.put('}');
      return;
    }
  }
}

void write_f64(double d, Sink& out) {
  if (!std::isfinite(d)) {
    out.append("null", 4);
    return;
  }
  const ShortestDecimal x = shortest_decimal(d);
  char* const start = out.reserve(48);
  char* o = start;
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
    o = std::to_chars(o, start + 48, e < 0 ? -e : e).ptr;
  }
  out.commit(o);
}

}  // namespace

namespace detail {

void Sink::grow(std::size_t n) {
  const auto used = static_cast<std::size_t>(p_ - s_.data());
  const std::size_t need = used + n;
  // Capacity grows geometrically; the string's size (whose growth zero-fills)
  // only by a small slice past what is needed, so that many short writes into
  // one large buffer don't each clear its whole spare room.
  if (need > s_.capacity()) s_.reserve(std::max({need, s_.capacity() * 2, std::size_t{256}}));
  s_.resize(std::max(s_.size(), std::min(s_.capacity(), need + 256)));
  p_ = s_.data() + used;
  end_ = s_.data() + s_.size();
}

void write_string(std::string_view s, Sink& out) {
  // Room for the common case (nothing to escape); each escape asks again
  // for its own bytes plus the rest of the string.
  char* o = out.reserve(s.size() + 2);
  *o++ = '"';
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;  // start of the pending run of bytes copied as they are
  for (;;) {
    while (end - p >= 8 && clean8(p)) p += 8;
    while (p < end && !kNeedsEscape[static_cast<unsigned char>(*p)]) ++p;
    if (p == end) break;
    std::memcpy(o, run, static_cast<std::size_t>(p - run));
    o += p - run;
    out.commit(o);
    o = out.reserve(6 + static_cast<std::size_t>(end - p) + 1);
    o = put_escape(o, static_cast<unsigned char>(*p));
    run = ++p;
  }
  std::memcpy(o, run, static_cast<std::size_t>(p - run));
  o += p - run;
  *o++ = '"';
  out.commit(o);
}

void write_u64(std::uint64_t u, Sink& out) {
  char* o = out.reserve(24);
  out.commit(std::to_chars(o, o + 24, u).ptr);
}

void write_i64(std::int64_t i, Sink& out) {
  char* o = out.reserve(24);
  out.commit(std::to_chars(o, o + 24, i).ptr);
}

}  // namespace detail

void write_string(std::string_view s, std::string& out) {
  Sink sink(out);
  detail::write_string(s, sink);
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
  Sink sink(out);
  write_f64(d, sink);
}

void write_u64(std::uint64_t u, std::string& out) {
  Sink sink(out);
  detail::write_u64(u, sink);
}

void write_i64(std::int64_t i, std::string& out) {
  Sink sink(out);
  detail::write_i64(i, sink);
}

void write_compact(const Value& v, std::string& out) {
  Sink sink(out);
  write_value(v, sink);
}

std::string to_compact(const Value& v) {
  std::string out;
  write_compact(v, out);
  return out;
}

}  // namespace korva::json
