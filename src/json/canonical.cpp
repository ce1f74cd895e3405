#include "json/canonical.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "json/sink.hpp"
#include "json/write.hpp"

namespace korva::json {

using detail::Sink;

namespace {

// Integers up to 2^53 are exact doubles whose ECMAScript form is the plain
// integer, so they skip the float path.
constexpr std::uint64_t kExactInt = std::uint64_t{1} << 53;

// Key order by UTF-16 code units. UTF-8 byte order is code point order, which
// agrees with UTF-16 order except that U+E000..U+FFFF (lead bytes 0xEE, 0xEF)
// sort after the supplementary planes (lead bytes 0xF0..0xF4, surrogates in
// UTF-16). Raising those two lead bytes above every other byte fixes that; a
// first difference inside a character is between continuation bytes, which
// the mapping leaves alone.
inline unsigned utf16_rank(unsigned char c) noexcept {
  return (c == 0xEE || c == 0xEF) ? c + 0x100u : c;
}

bool utf16_less(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) {
      return utf16_rank(static_cast<unsigned char>(a[i])) <
             utf16_rank(static_cast<unsigned char>(b[i]));
    }
  }
  return a.size() < b.size();
}

// The stored (byte) order differs from UTF-16 order only if some key holds a
// character in U+E000..U+FFFF and some key a supplementary character.
bool needs_utf16_sort(const Object& o) noexcept {
  bool bmp_high = false;
  bool supplementary = false;
  for (const Member& m : o) {
    for (char ch : m.key) {
      const auto c = static_cast<unsigned char>(ch);
      if (c >= 0xF0) {
        supplementary = true;
      } else if (c >= 0xEE) {
        bmp_high = true;
      }
    }
    if (bmp_high && supplementary) return true;
  }
  return false;
}

void write_number(double d, Sink& out);
void write_value(const Value& v, Sink& out);
void write_object(const Object& o, Sink& out);

inline void write_member(const Member& m, bool first, Sink& out) {
  if (!first) out.put(',');
  detail::write_string(m.key, out);
  out.put(':');
  write_value(m.value, out);
}

void write_object(const Object& o, Sink& out) {
  out.put('{');
  if (!needs_utf16_sort(o)) {
    bool first = true;
    for (const Member& m : o) {
      write_member(m, first, out);
      first = false;
    }
  } else {
    std::vector<const Member*> order;
    order.reserve(o.size());
    for (const Member& m : o) order.push_back(&m);
    std::sort(order.begin(), order.end(),
              [](const Member* a, const Member* b) { return utf16_less(a->key, b->key); });
    bool first = true;
    for (const Member* m : order) {
      write_member(*m, first, out);
      first = false;
    }
  }
  out.put('}');
}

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
    case Kind::u64: {
      const std::uint64_t u = v.as_u64();
      if (u <= kExactInt) {
        detail::write_u64(u, out);
      } else {
        write_number(static_cast<double>(u), out);
      }
      return;
    }
    case Kind::i64: {
      const std::int64_t i = v.as_i64();
      if (i >= -static_cast<std::int64_t>(kExactInt)) {
        detail::write_i64(i, out);
      } else {
        write_number(static_cast<double>(i), out);
      }
      return;
    }
    case Kind::f64: write_number(v.as_f64(), out); return;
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
    case Kind::object: write_object(v.as_object(), out); return;
  }
}

void write_number(double d, Sink& out) {
  if (!std::isfinite(d)) {
    out.append("null", 4);
    return;
  }
  if (d == 0) {  // 0 and -0 alike
    out.put('0');
    return;
  }
  // ECMAScript Number::toString with k digits and n = position of the
  // decimal point relative to the first digit.
  const ShortestDecimal x = shortest_decimal(d);
  const int k = x.size;
  const int n = x.exponent + 1;
  char* const start = out.reserve(48);
  char* o = start;
  if (x.negative) *o++ = '-';
  if (k <= n && n <= 21) {
    std::memcpy(o, x.digits, static_cast<std::size_t>(k));
    o += k;
    for (int i = k; i < n; ++i) *o++ = '0';
  } else if (0 < n && n <= 21) {
    std::memcpy(o, x.digits, static_cast<std::size_t>(n));
    o += n;
    *o++ = '.';
    std::memcpy(o, x.digits + n, static_cast<std::size_t>(k - n));
    o += k - n;
  } else if (-6 < n && n <= 0) {
    *o++ = '0';
    *o++ = '.';
    for (int i = 0; i < -n; ++i) *o++ = '0';
    std::memcpy(o, x.digits, static_cast<std::size_t>(k));
    o += k;
  } else {
    *o++ = x.digits[0];
    if (k > 1) {
      *o++ = '.';
      std::memcpy(o, x.digits + 1, static_cast<std::size_t>(k - 1));
      o += k - 1;
    }
    *o++ = 'e';
    const int e = n - 1;
    *o++ = e < 0 ? '-' : '+';
    o = std::to_chars(o, start + 48, e < 0 ? -e : e).ptr;
  }
  out.commit(o);
}

}  // namespace

void detail::write_canonical_number(double d, Sink& out) { write_number(d, out); }
void detail::write_canonical_object(const Object& o, Sink& out) { write_object(o, out); }

// The compact writer's escapes are exactly the canonical ones: \" \\ \b \f
// \n \r \t, other C0 controls as \u00xx in lower case, nothing else.
void write_canonical_string(std::string_view s, std::string& out) {
  Sink sink(out);
  detail::write_string(s, sink);
}

void write_canonical_number(double d, std::string& out) {
  Sink sink(out);
  write_number(d, sink);
}

void write_canonical(const Value& v, std::string& out) {
  Sink sink(out);
  write_value(v, sink);
}

std::string to_canonical(const Value& v) {
  std::string out;
  write_canonical(v, out);
  return out;
}

}  // namespace korva::json
