/*
 * Reads JSON from a byte span in two passes. walk checks one whole value iteratively, bounded by
 * the depth limit, and, when given a Sizes, totals the container slots and long decoded strings it
 * meets; read_value then rewinds the cursor and detail::Parse rereads the same span without checks
 * into one arena of exactly that size. The token readers share the cursor p_, the depth counter
 * and scratch_, and every failure goes through fail_at, which stores the message with a line and
 * column and returns false. In bytes mode strings must also be well-formed UTF-8; in text mode
 * non-ASCII bytes pass through unchecked.
 */
#include "json/reader.hpp"

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>

#include "json/describe.hpp"

namespace korva::json {

namespace {

// Byte classes for the string scanner: 0 plain, 1 quote, 2 backslash,
// 3 control character, 4 non-ASCII (only special in bytes mode).
constexpr auto make_string_class() {
  struct T {
    unsigned char c[256];
  } t{};
  for (int i = 0; i < 256; ++i) {
    unsigned char v = 0;
    if (i < 0x20) v = 3;
    if (i == '"') v = 1;
    if (i == '\\') v = 2;
    if (i >= 0x80) v = 4;
    t.c[i] = v;
  }
  return t;
}
constexpr auto kStringClass = make_string_class();

constexpr bool is_ws(char c) noexcept { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Value of one hexadecimal digit in either case, or -1, which parse_hex4 reports as an invalid
// escape.
int hex_val(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a scalar value as one to four UTF-8 bytes; for example 0xE9 gives 0xC3 0xA9 and 0x1F600
// gives four bytes led by 0xF0. Callers pass only non-surrogate values up to 0x10FFFF.
void push_utf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the valid UTF-8 sequence starting at p (lead byte >= 0x80), or 0.
std::size_t utf8_seq(const unsigned char* p, const unsigned char* end) noexcept {
  unsigned char c = p[0];
  std::size_t n;
  std::uint32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < n) return 0;
  // 0x7F >> n keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or four
  // bytes.
  std::uint32_t cp = c & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Rejects overlong forms by the per-length minimum (E0 80 80 decodes to 0, below 0x800), values
  // past U+10FFFF and UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

// Every kind other than u64 and i64 is taken as f64, the kind read_number gives all other numbers.
Value Number::to_value() const {
  switch (kind) {
    case Kind::u64: return Value(u);
    case Kind::i64: return Value(i);
    default: return Value(f);
  }
}

// Skips JSON whitespace and returns the next byte as 0..255 without consuming it, or -1 at the end
// of input.
int Reader::peek_slow() noexcept {
  while (p_ != end_ && is_ws(*p_)) ++p_;
  return p_ == end_ ? -1 : static_cast<unsigned char>(*p_);
}

bool Reader::fail_at(const char* at, std::string message) {
  std::uint32_t line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q < at; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  err_.message = std::move(message);
  err_.line = line;
  err_.column = static_cast<std::uint32_t>(at - line_start);
  return false;
}

bool Reader::fail(std::string message) { return fail_at(p_, std::move(message)); }
bool Reader::fail(const char* message) { return fail_at(p_, std::string(message)); }
bool Reader::fail_peek(const char* message) { return fail_peek(std::string(message)); }

// Reports at one past the byte peek found, or at the end when none is left, matching the one-past
// convention of fail_at.
bool Reader::fail_peek(std::string message) {
  return fail_at(p_ == end_ ? p_ : p_ + 1, std::move(message));
}

// Slow path after the whole-word compare failed: walks the remaining letters to find the first
// mismatch, so "nulx" fails with "expected ident" at x and "nu" at the end with an EOF error.
bool Reader::expect_literal(std::string_view rest) {
  ++p_;  // the first letter, already checked by the caller
  for (char want : rest) {
    if (p_ == end_) return fail("EOF while parsing a value");
    if (*p_ != want) {
      ++p_;
      return fail("expected ident");
    }
    ++p_;
  }
  return true;
}

// Precondition: p_ is at an 'n'. Only the letters are checked; whatever follows is left to the
// caller.
bool Reader::read_null() {
  if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
    p_ += 4;
    return true;
  }
  return expect_literal("ull");
}

// Precondition: p_ is at 't' or 'f'; out is written before the letters are checked, so it is set
// even on failure.
bool Reader::read_bool(bool& out) {
  if (*p_ == 't') {
    out = true;
    if (end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) {
      p_ += 4;
      return true;
    }
    return expect_literal("rue");
  }
  out = false;
  if (end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) {
    p_ += 5;
    return true;
  }
  return expect_literal("alse");
}

// Scans the JSON number grammar and classifies it: a non-negative integer that fits is u64, a
// negative one down to -2^63 is i64, and everything else, -0 and integers past both ranges
// included, is f64. With need_value false a float without exponent and under 300 integer digits is
// only scanned and out.f stays unset, since such a number stays below the double range and "number
// out of range" cannot occur.
bool Reader::read_number(Number& out, bool need_value) {
  const char* start = p_;
  bool negative = false;
  if (*p_ == '-') {
    negative = true;
    ++p_;
    if (p_ == end_) return fail("EOF while parsing a value");
  }
  if (!is_digit(*p_)) {
    ++p_;
    return fail("invalid number");
  }
  const char* int_start = p_;
  std::uint64_t acc = 0;
  bool overflow = false;
  if (*p_ == '0') {
    ++p_;
    if (p_ != end_ && is_digit(*p_)) {
      ++p_;
      return fail("invalid number");
    }
  } else {
    while (p_ != end_ && is_digit(*p_)) {
      unsigned d = static_cast<unsigned>(*p_ - '0');
      if (!overflow) {
        // Sets overflow when acc*10+d would exceed 2^64-1, tested without overflowing: with acc
        // 1844674407370955161, d 5 still fits (exactly the maximum) and d 6 overflows. Later
        // digits are still consumed.
        if (acc > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          overflow = true;
        } else {
          acc = acc * 10 + d;
        }
      }
      ++p_;
    }
  }
  bool is_float = overflow;
  // Decimal exponent bookkeeping, used only to tell underflow from overflow.
  std::int64_t int_digits = 0;  // significant integer digits
  std::int64_t frac_zeros = 0;  // leading zeros of the fraction while the integer part is 0
  bool int_is_zero = (*int_start == '0');
  if (!int_is_zero) int_digits = p_ - int_start;
  bool frac_nonzero = false;
  if (p_ != end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    if (p_ == end_) return fail("EOF while parsing a value");
    if (!is_digit(*p_)) {
      ++p_;
      return fail("invalid number");
    }
    while (p_ != end_ && is_digit(*p_)) {
      if (!frac_nonzero) {
        if (*p_ == '0') {
          ++frac_zeros;
        } else {
          frac_nonzero = true;
        }
      }
      ++p_;
    }
  }
  std::int64_t exponent = 0;
  bool has_exponent = false;
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    has_exponent = true;
    ++p_;
    bool exp_neg = false;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
      exp_neg = (*p_ == '-');
      ++p_;
    }
    if (p_ == end_) return fail("EOF while parsing a value");
    if (!is_digit(*p_)) {
      ++p_;
      return fail("invalid number");
    }
    while (p_ != end_ && is_digit(*p_)) {
      // Accumulation stops once the exponent reaches a billion, so a very long exponent cannot
      // overflow; its sign still decides underflow versus overflow below.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p_ - '0');
      ++p_;
    }
    if (exp_neg) exponent = -exponent;
  }
  if (!is_float) {
    if (!negative) {
      out.kind = Kind::u64;
      out.u = acc;
      return true;
    }
    if (acc == 0) {  // -0 is a float negative zero
      out.kind = Kind::f64;
      out.f = -0.0;
      return true;
    }
    // Magnitudes up to 2^63 fit; negating in unsigned arithmetic turns 9223372036854775808 into
    // INT64_MIN. Larger ones fall through and are read as doubles.
    if (acc <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      out.kind = Kind::i64;
      out.i = static_cast<std::int64_t>(0 - acc);
      return true;
    }
  }
  if (!need_value && !has_exponent && int_digits < 300) {
    out.kind = Kind::f64;
    return true;
  }
  // Floats (and integers too large for both integer forms): correctly rounded.
  const char* num_start = negative ? start + 1 : start;
  double d = 0.0;
  auto res = std::from_chars(num_start, p_, d, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars reports underflow as out of range too; that is zero.
    std::int64_t magnitude;
    // magnitude is the decimal exponent of the first significant digit: "1e400" gives 0+400, an
    // overflow error; "0.001e-400" gives -3-400, an underflow taken as zero. An all-zero
    // significand counts as underflow.
    if (!int_is_zero) {
      magnitude = int_digits - 1 + exponent;
    } else if (frac_nonzero) {
      magnitude = -(frac_zeros + 1) + exponent;
    } else {
      magnitude = std::numeric_limits<std::int64_t>::min();
    }
    if (magnitude >= 0) return fail_at(p_, "number out of range");
    d = 0.0;
  } else if (res.ec != std::errc() || res.ptr != p_) {
    return fail("invalid number");
  }
  out.kind = Kind::f64;
  out.f = negative ? -d : d;
  return true;
}

// Reads exactly four hex digits into a 16-bit code unit; the cursor steps over a bad digit before
// failing so the column lands on it.
bool Reader::parse_hex4(std::uint16_t& out) {
  std::uint16_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (p_ == end_) return fail("unexpected end of hex escape");
    int h = hex_val(*p_);
    ++p_;
    if (h < 0) return fail("invalid escape");
    v = static_cast<std::uint16_t>((v << 4) | h);
  }
  out = v;
  return true;
}

// Precondition: p_ is at the opening quote. A string without escapes ends as a view of the input
// itself, with no copy; once a backslash or control character appears, read_string_slow continues
// from that byte and the view points into scratch instead, valid until scratch changes. On success
// p_ is just past the closing quote.
bool Reader::read_string(std::string_view& out, std::string& scratch) {
  ++p_;  // opening quote
  const char* start = p_;
  const auto* u = reinterpret_cast<const unsigned char*>(p_);
  const auto* uend = reinterpret_cast<const unsigned char*>(end_);
  // Eight bytes at a time while none of them is a quote, a backslash, a
  // control character or (for bytes) non-ASCII.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const std::uint64_t stop_high = bytes_ ? kHigh : 0;
  while (uend - u >= 8) {
    std::uint64_t w;
    std::memcpy(&w, u, 8);
    // Per-lane zero test: (x - 0x01..) & ~x & 0x80.. flags lanes where x is zero, so q and b find
    // quotes and backslashes; the third term flags bytes below 0x20, and in bytes mode the fourth
    // flags every byte with the high bit set.
    const std::uint64_t q = w ^ (kOnes * '"');
    const std::uint64_t b = w ^ (kOnes * '\\');
    const std::uint64_t special =
        (((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w) | (w & stop_high)) & kHigh;
    if (special != 0) {
      // The lowest flagged byte is exact (borrows only flag bytes above a
      // real hit): go straight to it.
      if constexpr (std::endian::native == std::endian::little) u += std::countr_zero(special) / 8;
      break;
    }
    u += 8;
  }
  while (u != uend) {
    unsigned char cls = kStringClass.c[*u];
    if (cls == 0) {
      ++u;
      continue;
    }
    if (cls == 1) {
      p_ = reinterpret_cast<const char*>(u);
      out = std::string_view(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return true;
    }
    // In text mode non-ASCII bytes pass unchecked; in bytes mode each sequence must be well-formed
    // UTF-8, and on failure the column points at its lead byte.
    if (cls == 4 && !bytes_) {
      ++u;
      continue;
    }
    if (cls == 4) {
      std::size_t n = utf8_seq(u, uend);
      if (n == 0) {
        p_ = reinterpret_cast<const char*>(u) + 1;
        return fail("invalid unicode code point");
      }
      u += n;
      continue;
    }
    // A backslash or control character: the slow path copies everything before it, decodes from
    // here and reports control characters.
    p_ = reinterpret_cast<const char*>(u);
    return read_string_slow(out, scratch, start);
  }
  p_ = end_;
  return fail("EOF while parsing a string");
}

// scratch starts with the prefix the fast scan already accepted, then grows by runs of plain
// bytes, checked UTF-8 sequences and decoded escapes. out views scratch, so the next use of
// scratch invalidates it.
bool Reader::read_string_slow(std::string_view& out, std::string& scratch, const char* start) {
  scratch.assign(start, static_cast<std::size_t>(p_ - start));
  while (true) {
    if (p_ == end_) return fail("EOF while parsing a string");
    auto c = static_cast<unsigned char>(*p_);
    unsigned char cls = kStringClass.c[c];
    if (cls == 0 || (cls == 4 && !bytes_)) {
      const char* run = p_;
      ++p_;
      while (p_ != end_) {
        unsigned char k = kStringClass.c[static_cast<unsigned char>(*p_)];
        if (k == 0 || (k == 4 && !bytes_)) {
          ++p_;
        } else {
          break;
        }
      }
      scratch.append(run, static_cast<std::size_t>(p_ - run));
      continue;
    }
    if (cls == 1) {
      ++p_;
      out = scratch;
      return true;
    }
    if (cls == 3) {
      ++p_;
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (cls == 4) {
      std::size_t n = utf8_seq(reinterpret_cast<const unsigned char*>(p_),
                               reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) {
        ++p_;
        return fail("invalid unicode code point");
      }
      scratch.append(p_, n);
      p_ += n;
      continue;
    }
    // Backslash escape.
    ++p_;
    if (p_ == end_) return fail("EOF while parsing a string");
    char e = *p_++;
    switch (e) {
      case '"': scratch.push_back('"'); break;
      case '\\': scratch.push_back('\\'); break;
      case '/': scratch.push_back('/'); break;
      case 'b': scratch.push_back('\b'); break;
      case 'f': scratch.push_back('\f'); break;
      case 'n': scratch.push_back('\n'); break;
      case 'r': scratch.push_back('\r'); break;
      case 't': scratch.push_back('\t'); break;
      case 'u': {
        std::uint16_t n1;
        if (!parse_hex4(n1)) return false;
        // A trailing surrogate cannot begin a pair; any non-surrogate unit is encoded directly.
        if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail("invalid unicode code point");
        if (n1 < 0xD800 || n1 > 0xDBFF) {
          push_utf8(n1, scratch);
          break;
        }
        // A leading surrogate must be followed by an escaped trailing one.
        if (p_ == end_) return fail("EOF while parsing a string");
        if (*p_ != '\\') {
          ++p_;
          return fail("lone leading surrogate in hex escape");
        }
        ++p_;
        if (p_ == end_) return fail("EOF while parsing a string");
        if (*p_ != 'u') {
          ++p_;
          return fail("lone leading surrogate in hex escape");
        }
        ++p_;
        std::uint16_t n2;
        if (!parse_hex4(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return fail("lone leading surrogate in hex escape");
        std::uint32_t cp = ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) |
                            static_cast<std::uint32_t>(n2 - 0xDC00)) +
                           0x10000;
        push_utf8(cp, scratch);
        break;
      }
      default: return fail("invalid escape");
    }
  }
}

// Consumes the opening bracket and counts one level; at kMaxDepth the bracket is stepped over so
// the error column points at it. next_element, next_key and end_array_exact decrement the count
// when they consume the closer.
bool Reader::enter() {
  if (depth_ >= kMaxDepth) {
    ++p_;
    return fail("recursion limit exceeded");
  }
  ++depth_;
  ++p_;
  return true;
}

bool Reader::begin_array() { return enter(); }
bool Reader::begin_object() { return enter(); }

// Returns 0 after consuming ']' and closing the level, 1 when an element follows, -1 on error;
// fail_peek returns false, so each error branch yields -1. After the first element a comma is
// required, and ']' right after that comma is a trailing comma.
int Reader::next_element(bool first) {
  int c = peek();
  if (c == ']') {
    ++p_;
    --depth_;
    return 0;
  }
  if (c == -1) return fail_peek("EOF while parsing a list") ? 1 : -1;
  if (!first) {
    if (c != ',') return fail_peek("expected `,` or `]`") ? 1 : -1;
    ++p_;
    c = peek();
    if (c == ']') return fail_peek("trailing comma") ? 1 : -1;
    if (c == -1) return fail_peek("EOF while parsing a value") ? 1 : -1;
  }
  return 1;
}

// For a caller that has read all the elements it wants: only ']' may follow. A comma then ']' is a
// trailing comma; anything else, further elements included, is "trailing characters".
bool Reader::end_array_exact() {
  int c = peek();
  if (c == ']') {
    ++p_;
    --depth_;
    return true;
  }
  if (c == ',') {
    ++p_;
    if (peek() == ']') return fail_peek("trailing comma");
    return fail_peek("trailing characters");
  }
  if (c == -1) return fail_peek("EOF while parsing a list");
  return fail_peek("trailing characters");
}

// Same return convention as next_element; on 1 the key was read by read_string, so it may view
// scratch, and p_ is past its closing quote. The colon is left to read_colon.
int Reader::next_key(bool first, std::string_view& key, std::string& scratch) {
  int c = peek();
  if (c == '}') {
    ++p_;
    --depth_;
    return 0;
  }
  if (c == -1) return fail_peek("EOF while parsing an object") ? 1 : -1;
  if (!first) {
    if (c != ',') return fail_peek("expected `,` or `}`") ? 1 : -1;
    ++p_;
    c = peek();
  }
  if (c == '"') return read_string(key, scratch) ? 1 : -1;
  if (c == '}') return fail_peek("trailing comma") ? 1 : -1;
  if (c == -1) return fail_peek("EOF while parsing a value") ? 1 : -1;
  return fail_peek("key must be a string") ? 1 : -1;
}

bool Reader::read_colon() {
  int c = peek();
  if (c == ':') {
    ++p_;
    return true;
  }
  if (c == -1) return fail_peek("EOF while parsing an object");
  return fail_peek("expected `:`");
}

bool Reader::skip_value() { return walk(nullptr); }

// Scalars are read and dropped; a container pushes its kind and a first-item flag, the inner loop
// asks next_key or next_element for its next item, the outer loop reads that item, and containers
// pop as they close. With sizes it adds one Member or Value slot per item and the decoded length
// of each key or string longer than detail::kInlineMax: exactly the arena Parse fills.
bool Reader::walk(Sizes* sizes) {
  // Iterative over containers so that the depth limit, not the C++ stack,
  // bounds nesting.
  std::string_view sv;
  // Per open container: true for object. The reader's own depth counter
  // enforces the limit; this stack only remembers the kinds.
  bool stack[kMaxDepth + 1];
  // enter refuses to open more than kMaxDepth levels, so top never passes kMaxDepth.
  bool first[kMaxDepth + 1];
  int top = 0;
  while (true) {
    int c = peek();
    switch (c) {
      case -1: return fail("EOF while parsing a value");
      case 'n':
        if (!read_null()) return false;
        break;
      case 't':
      case 'f': {
        bool b;
        if (!read_bool(b)) return false;
        break;
      }
      case '"':
        if (!read_string(sv, scratch_)) return false;
        if (sizes != nullptr && sv.size() > detail::kInlineMax) sizes->strings += sv.size();
        break;
      case '[':
        if (!begin_array()) return false;
        stack[top] = false;
        first[top] = true;
        ++top;
        goto next;
      case '{':
        if (!begin_object()) return false;
        stack[top] = true;
        first[top] = true;
        ++top;
        goto next;
      default:
        if (c == '-' || is_digit(static_cast<char>(c))) {
          Number n;
          if (!read_number(n, false)) return false;
          break;
        }
        return fail_peek("expected value");
    }
    // A scalar at the root ends the walk at once.
    if (top == 0) return true;
  next:
    // Find the next value to read, closing finished containers.
    while (true) {
      bool is_obj = stack[top - 1];
      int r;
      if (is_obj) {
        r = next_key(first[top - 1], sv, scratch_);
        if (r == 1) {
          if (sizes != nullptr) {
            sizes->slots += sizeof(Member);
            if (sv.size() > detail::kInlineMax) sizes->strings += sv.size();
          }
          if (!read_colon()) return false;
        }
      } else {
        r = next_element(first[top - 1]);
        if (r == 1 && sizes != nullptr) sizes->slots += sizeof(Value);
      }
      // r == 0 closed the top container; the loop goes on with its parent, whose first flag is
      // already false, so a comma or closer is expected next.
      if (r < 0) return false;
      first[top - 1] = false;
      if (r == 1) break;
      --top;
      if (top == 0) return true;
    }
  }
}

namespace detail {

// The second reading of a checked value, into one arena of the measured
// size. The text is known to be valid here, so this reading checks nothing:
// it only finds where each token ends (strings with escapes and numbers that
// are not plain integers go through the reader's own routines, so they
// decode exactly as the first reading checked them).
//
// Elements and members of the open containers are stacked up from the
// arena's start; a container that closes moves its items into a block
// taken from the top of the value region, downwards. Every item stacked ends
// up in its container's block, and the region holds exactly all blocks, so
// the stack never meets the blocks. The root's items are stacked first, at
// the arena's start, and stay there: the root's block is the arena, and
// freeing the root frees the document. Long strings fill the region above.
class Parse {
 public:
  // Copies the reader's cursor, which read_value has rewound to the value's start. With no slots
  // (a lone scalar, a lone long string or an empty container) no arena is made; otherwise blocks_
  // and strings_ both start at base_ + slots, blocks growing down and strings up.
  Parse(Reader& r, const Reader::Sizes& s) : r_(r), p_(r.p_), end_(r.end_) {
    if (s.slots == 0) return;  // a scalar or an empty container: no arena
    base_ = static_cast<char*>(::operator new(s.slots + s.strings));
    top_ = base_;
    blocks_ = base_ + s.slots;
    strings_ = blocks_;
  }
  // Frees the arena only when no root container took it over in close.
  ~Parse() {
    if (base_ != nullptr && !rooted_) ::operator delete(base_);
  }
  Parse(const Parse&) = delete;
  Parse& operator=(const Parse&) = delete;

  // No syntax checks: every token is taken as valid because walk accepted the same bytes. root
  // marks the outermost call, whose container takes the arena itself.
  void value(Value& out, bool root) {
    ws();
    switch (*p_) {
      // null leaves out in its constructed state.
      case 'n': p_ += 4; return;
      case 't':
        p_ += 4;
        out.set_bool(true);
        return;
      case 'f':
        p_ += 5;
        out.set_bool(false);
        return;
      case '"': string(out, read_string()); return;
      case '[': {
        ++p_;
        char* first = top_;
        std::size_t n = 0;
        ws();
        if (*p_ == ']') {
          ++p_;
        } else {
          while (true) {
            // Each element is constructed in the next stack slot before it is filled; a nested
            // container stacks above it and resets top_ to its own first on close, so this array's
            // slots stay contiguous.
            Value* slot = new (top_) Value();
            top_ += sizeof(Value);
            ++n;
            value(*slot, false);
            ws();
            if (*p_++ != ',') break;  // ']'
          }
        }
        close(out, Kind::array, first, n, sizeof(Value), root);
        return;
      }
      case '{': {
        ++p_;
        char* first = top_;
        std::size_t n = 0;
        ws();
        if (*p_ == '}') {
          ++p_;
        } else {
          while (true) {
            ws();
            Member* m = new (top_) Member();
            top_ += sizeof(Member);
            ++n;
            // Keys take the same string path as values: inline, or into the long-string region.
            string(m->key.v_, read_string());
            ws();
            ++p_;  // ':'
            value(m->value, false);
            ws();
            if (*p_++ != ',') break;  // '}'
          }
        }
        // close moves the count normalize_members returns, not the number parsed.
        n = normalize_members(reinterpret_cast<Member*>(first), n);
        close(out, Kind::object, first, n, sizeof(Member), root);
        return;
      }
      default: number(out); return;
    }
  }

 private:
  // Any byte up to space counts as whitespace; between valid tokens only JSON whitespace occurs.
  void ws() noexcept {
    while (p_ != end_ && static_cast<unsigned char>(*p_) <= ' ') ++p_;
  }

  // At the opening quote. A string without escapes is viewed in the text.
  std::string_view read_string() {
    // Only quotes and backslashes stop this scan, since walk already rejected control characters
    // and bad UTF-8.
    const char* start = ++p_;
    const auto* u = reinterpret_cast<const unsigned char*>(p_);
    const auto* uend = reinterpret_cast<const unsigned char*>(end_);
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    while (uend - u >= 8) {
      std::uint64_t w;
      std::memcpy(&w, u, 8);
      const std::uint64_t q = w ^ (kOnes * '"');
      const std::uint64_t b = w ^ (kOnes * '\\');
      const std::uint64_t special = (((q - kOnes) & ~q) | ((b - kOnes) & ~b)) & kHigh;
      if (special != 0) {
        if constexpr (std::endian::native == std::endian::little) {
          u += std::countr_zero(special) / 8;
        }
        break;
      }
      u += 8;
    }
    while (*u != '"' && *u != '\\') ++u;
    if (*u == '"') {
      p_ = reinterpret_cast<const char*>(u) + 1;
      in_text_ = true;
      return {start, static_cast<std::size_t>(reinterpret_cast<const char*>(u) - start)};
    }
    // Escapes: decoded by the reader, as the first reading checked them.
    std::string_view sv;
    // Rewinds the reader to the opening quote; the view returned points into r_.scratch_, which
    // string() copies before another escaped string can overwrite it.
    r_.p_ = start - 1;
    r_.read_string(sv, r_.scratch_);
    p_ = r_.p_;
    in_text_ = false;
    return sv;
  }

  // Plain integers here; everything else (fractions, exponents, -0, too many
  // digits for both integer forms) by the reader, with its exact rules.
  void number(Value& out) {
    const char* start = p_;
    const bool negative = (*p_ == '-');
    if (negative) ++p_;
    const char* digits = p_;
    std::uint64_t acc = 0;
    while (p_ != end_ && is_digit(*p_)) {
      acc = acc * 10 + static_cast<unsigned>(*p_ - '0');
      ++p_;
    }
    // Up to 19 digits cannot overflow u64 (10^19 - 1 < 2^64), and no fraction or exponent may
    // follow. 18446744073709551615 has 20 digits, so it takes the reader's path, which still makes
    // it a u64.
    const bool plain = (p_ - digits) <= 19 && (p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E'));
    if (plain) {
      if (!negative) {
        out.set_u64(acc);
        return;
      }
      // -0 (acc 0) and magnitudes past 2^63 fall through to the reader, which makes them doubles.
      if (acc != 0 && acc <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        out.set_i64(static_cast<std::int64_t>(0 - acc));
        return;
      }
    }
    Number num;
    r_.p_ = start;
    r_.read_number(num);
    p_ = r_.p_;
    if (num.kind == Kind::u64) {
      out.set_u64(num.u);
    } else if (num.kind == Kind::i64) {
      out.set_i64(num.i);
    } else {
      out.set_f64(num.f);
    }
  }

  // Strings up to kInlineMax bytes live in the value; longer ones go to the arena's string region,
  // or to their own block when there is no arena.
  void string(Value& out, std::string_view sv) {
    if (sv.size() <= kInlineMax) {
      if constexpr (std::endian::native == std::endian::little) {
        // Needs a view into the text with 16 bytes from its start, so both loads stay inside the
        // input; a view into scratch takes the plain copy.
        if (in_text_ && end_ - sv.data() >= 16) {
          // Two fixed loads from the text, the bytes past the string
          // cleared, instead of a copy of variable length.
          std::uint64_t w[2];
          std::memcpy(w, sv.data(), 16);
          const std::size_t n = sv.size();
          // Keeps the first n bytes: for n 5 the mask keeps five low bytes of w[0] and w[1] is
          // cleared; for n 10 w[0] stays whole and w[1] keeps two bytes. Little-endian order puts
          // the first byte lowest.
          if (n < 8) {
            w[0] &= (std::uint64_t{1} << (8 * n)) - 1;
            w[1] = 0;
          } else {
            w[1] &= (std::uint64_t{1} << (8 * (n - 8))) - 1;
          }
          // Layout: tag, length, then up to 14 bytes of text.
          out.b_[0] = Value::tag(Kind::string, kInline);
          out.b_[1] = static_cast<unsigned char>(n);
          std::memcpy(out.b_ + 2, &w[0], 8);
          std::memcpy(out.b_ + 10, &w[1], 6);
          return;
        }
      }
      out.set_inline_string(sv);
    } else if (base_ == nullptr) {
      out.set_string(sv);  // a string alone: its own block
    } else {
      // Copied upward from base_ + slots; walk added exactly these decoded lengths to the arena
      // size.
      std::memcpy(strings_, sv.data(), sv.size());
      out.set_block(Kind::string, kBorrowed, strings_, sv.size());
      strings_ += sv.size();
    }
  }

  // Pops this container's items by resetting top_ to first. Empty containers need no block. The
  // root keeps its items at base_ and its Value then owns the arena. Any other container moves its
  // items into a new block just below the lowest so far. For [[1,2]] slots is three Values: the
  // inner elements sit at slots 1 and 2 and move to base_ + one Value, the same place, while the
  // root's element stays at base_.
  void close(Value& out, Kind k, char* first, std::size_t n, std::size_t item, bool root) {
    top_ = first;
    if (n == 0) {
      out.b_[0] = Value::tag(k, kInline);
      return;
    }
    if (root) {
      out.set_block(k, kArenaRoot, base_, n);
      rooted_ = true;
      return;
    }
    const std::size_t bytes = n * item;
    blocks_ -= bytes;
    std::memmove(static_cast<void*>(blocks_), first, bytes);
    out.set_block(k, kBorrowed, blocks_, n);
  }

  Reader& r_;
  const char* p_;
  const char* end_;
  // Start of the arena, or null when there is none.
  char* base_ = nullptr;
  // Next free stack slot, growing up from base_.
  char* top_ = nullptr;
  // Lowest byte of the closed blocks, growing down from base_ + slots.
  char* blocks_ = nullptr;
  // Next free byte for long strings, growing up from base_ + slots.
  char* strings_ = nullptr;
  bool rooted_ = false;
  bool in_text_ = false;  // the last string read is a view of the text
};

}  // namespace detail

// walk checks and measures the value and moves the cursor past it, so the cursor and depth are
// reset before Parse, whose constructor copies the cursor, rereads from start; the cursor is then
// set past the value. On failure out is untouched and the error stays in the reader.
bool Reader::read_value(Value& out) {
  const char* start = p_;
  const int depth = depth_;
  Sizes sizes;
  if (!walk(&sizes)) return false;
  const char* after = p_;
  p_ = start;
  depth_ = depth;
  Value v;
  detail::Parse parse(*this, sizes);
  parse.value(v, true);
  p_ = after;
  out = std::move(v);
  return true;
}

// After the value only JSON whitespace may remain.
bool Reader::finish() {
  if (peek() != -1) return fail_peek("trailing characters");
  return true;
}

// Reads the scalar at the cursor so the message can show it, as in invalid type: integer `5`,
// expected ..., reported after the scalar; containers are not read and are named sequence or map
// at the bracket. A scalar with a syntax error reports that error instead. Always returns false.
bool Reader::fail_invalid_type(std::string_view expected) {
  int c = peek();
  std::string found;
  switch (c) {
    case 'n':
      if (!read_null()) return false;
      found = describe_null();
      break;
    case 't':
    case 'f': {
      bool b;
      if (!read_bool(b)) return false;
      found = describe_bool(b);
      break;
    }
    case '"': {
      std::string scratch;
      std::string_view sv;
      if (!read_string(sv, scratch)) return false;
      found = describe_string(sv);
      break;
    }
    case '[': return fail_peek(invalid_type(describe_array(), expected));
    case '{': return fail_peek(invalid_type(describe_object(), expected));
    case -1: return fail("EOF while parsing a value");
    default:
      if (c == '-' || is_digit(static_cast<char>(c))) {
        Number n;
        if (!read_number(n)) return false;
        found = n.kind == Kind::u64   ? describe_u64(n.u)
                : n.kind == Kind::i64 ? describe_i64(n.i)
                                      : describe_f64(n.f);
        break;
      }
      return fail_peek("expected value");
  }
  return fail(invalid_type(found, expected));
}

namespace {
// Requires one value and nothing after it; on failure the reader's stored error is returned.
Result<Value, Error> parse_impl(std::string_view text, bool bytes) {
  Reader r(text, bytes);
  Value v;
  if (!r.read_value(v) || !r.finish()) return unexpected(r.take_error());
  return v;
}
}  // namespace

// parse passes non-ASCII bytes in strings through unchecked; parse_bytes also requires them to be
// well-formed UTF-8.
Result<Value, Error> parse(std::string_view text) { return parse_impl(text, false); }
Result<Value, Error> parse_bytes(std::string_view bytes) { return parse_impl(bytes, true); }

// Byte offset of the first byte that does not begin a well-formed UTF-8 sequence, or npos: for
// "a\xC3(" it is 1, since '(' cannot continue the sequence.
std::size_t invalid_utf8_at(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  for (const auto* q = p; q < end;) {
    if (*q < 0x80) {
      ++q;
      continue;
    }
    const std::size_t n = utf8_seq(q, end);
    if (n == 0) return static_cast<std::size_t>(q - p);
    q += n;
  }
  return std::string_view::npos;
}

}  // namespace korva::json
