#include "json/describe.hpp"

#include <charconv>
#include <cmath>

#include "json/write.hpp"

namespace korva::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Characters shown as \u{...} in a described string: the control characters
// (C0, DEL, C1) and the invisible characters that break lines or hide and
// reorder text in a message (soft hyphen, zero-width and joiner characters,
// bidirectional marks, embeddings, overrides and isolates, line and paragraph
// separators, invisible operators, the byte-order mark, interlinear
// annotation marks, tag characters) and the noncharacters U+FFFE and U+FFFF.
// Everything else, unassigned code points included, is shown as it is.
bool is_printable(char32_t c) noexcept {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c < 0xAD) return true;
  switch (c) {
    case 0xAD:
    case 0x61C:
    case 0x180E:
    case 0xFEFF:
    case 0xFFFE:
    case 0xFFFF:
    case 0xE0001:
      return false;
    default: break;
  }
  if (c >= 0x200B && c <= 0x200F) return false;
  if (c >= 0x2028 && c <= 0x202E) return false;
  if (c >= 0x2060 && c <= 0x2064) return false;
  if (c >= 0x2066 && c <= 0x206F) return false;
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;
  if (c >= 0xE0020 && c <= 0xE007F) return false;
  return true;
}

// Decodes one UTF-8 character at s[i]; returns its length, or 0 for a byte
// that does not start a well-formed sequence (overlong forms, surrogates and
// values above U+10FFFF included).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t c;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  cp = c;
  return len;
}

void append_hex_escape(char32_t c, std::string& out) {
  out += "\\u{";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHex[c & 0xF];
    c >>= 4;
  } while (c != 0);
  while (n > 0) out.push_back(buf[--n]);
  out.push_back('}');
}

std::string quoted(std::string_view s) {
  std::string out = "string \"";
  out.reserve(out.size() + s.size() + 1);
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    const std::size_t len = decode_utf8(s, i, c);
    if (len == 0) {
      // Only text built in code can be malformed; show U+FFFD per bad byte.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_printable(c)) {
          out.append(s.data() + i, len);
        } else {
          append_hex_escape(c, out);
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

template <class I>
std::string integer(I v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string out = "integer `";
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
  out.push_back('`');
  return out;
}

}  // namespace

std::string describe_null() { return "null"; }

std::string describe_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

std::string describe_u64(std::uint64_t u) { return integer(u); }

std::string describe_i64(std::int64_t i) { return integer(i); }

std::string describe_f64(double d) {
  std::string out = "floating point `";
  // Non-finite values never come from parsed input; name them rather than
  // showing the "null" the writer would emit.
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
  } else {
    write_f64(d, out);
  }
  out.push_back('`');
  return out;
}

std::string describe_string(std::string_view s) { return quoted(s); }

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::null: return describe_null();
    case Kind::boolean: return describe_bool(v.as_bool());
    case Kind::u64: return describe_u64(v.as_u64());
    case Kind::i64: return describe_i64(v.as_i64());
    case Kind::f64: return describe_f64(v.as_f64());
    case Kind::string: return describe_string(v.as_string());
    case Kind::array: return describe_array();
    case Kind::object: return describe_object();
  }
  return describe_null();  // unreachable: every kind is handled above
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string out = "invalid type: ";
  out.append(found);
  out += ", expected ";
  out.append(expected);
  return out;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  std::string out = "invalid value: ";
  out.append(found);
  out += ", expected ";
  out.append(expected);
  return out;
}

}  // namespace korva::json
