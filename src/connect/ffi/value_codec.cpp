/*
 * Holds the out-of-line parts of the buffer reader and writer: failures thrown as LiftError with
 * fixed texts, big-endian integers read and written byte by byte, and a UTF-8 check that starts at
 * the first non-ASCII byte. Every read first calls need() (directly or through read_u8), so the
 * offset only moves past bytes that exist. The writer refuses any length above the signed 32-bit
 * range instead of wrapping it.
 */
#include "connect/ffi/value_codec.hpp"

#include <limits>

#include "json/reader.hpp"

namespace korva::ffi {

void ValueReader::not_enough(std::size_t n) const {
  throw LiftError("not enough bytes remaining in buffer (" + std::to_string(remaining()) + " < " + std::to_string(n) +
                  ")");
}

void ValueReader::negative_length(std::int32_t n) {
  throw LiftError("negative length or count in buffer: " + std::to_string(n));
}

std::uint8_t ValueReader::read_u8() {
  need(1);
  return static_cast<std::uint8_t>(p_[at_++]);
}

std::uint64_t ValueReader::read_u64() {
  need(8);
  std::uint64_t v = 0;
  // Each byte shifts the earlier ones up, so the bytes 01 02 03 04 05 06 07 08 give
  // 0x0102030405060708.
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<std::uint8_t>(p_[at_++]);
  return v;
}

void ValueReader::check_utf8(std::string_view s) {
  // From the first byte that is not ASCII on, the full check.
  std::size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  // The reported position counts the skipped ASCII prefix, so for "ab\xff" i is 2, bad is 0, and
  // the error names byte 2.
  if (const std::size_t bad = json::invalid_utf8_at(s.substr(i)); bad != std::string_view::npos) {
    throw LiftError("invalid UTF-8 in text at byte " + std::to_string(i + bad));
  }
}

std::string ValueReader::read_byte_string() {
  const std::size_t n = read_length();
  std::string out;
  // The reserve is capped by what remains, so a claimed length of 2147483647 with 3 bytes left
  // reserves only 3, and the fourth read_u8 then throws.
  out.reserve(std::min(n, remaining()));
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(read_u8()));
  return out;
}

bool ValueReader::read_tag() {
  const std::uint8_t t = read_u8();
  if (t > 1) throw LiftError("unexpected tag byte for Option");
  return t == 1;
}

void ValueReader::finish() const {
  if (remaining() != 0) {
    throw LiftError("junk data left in buffer after lifting (count: " + std::to_string(remaining()) + ")");
  }
}

void ValueWriter::i32(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  // This is two's complement written high byte first, so -1 becomes ff ff ff ff.
  for (int i = 3; i >= 0; --i) out_.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

void ValueWriter::u64(std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void ValueWriter::length(std::size_t n) {
  // This throws std::length_error rather than LiftError, because an oversized value on the writing
  // side is a fault and not bad input.
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("a length or count of " + std::to_string(n) + " does not fit a signed 32-bit length");
  }
  i32(static_cast<std::int32_t>(n));
}

TextListView TextListView::read(ValueReader& r) {
  TextListView list;
  list.count_ = r.read_length();
  const std::size_t from = r.offset();
  // Each text is read only to check its length and UTF-8. The iterator later decodes the same
  // length prefixes without checks, which stays inside elements_ because they all passed here.
  for (std::size_t i = 0; i < list.count_; ++i) r.read_text_view();
  list.elements_ = r.read_since(from);
  return list;
}

void throw_arg_error(std::string_view name, std::string_view reason) {
  // The reason goes on a new line after the argument name, which is the wrapped form named in the
  // header.
  throw ArgError("Failed to convert arg '" + std::string(name) + "':\n" + std::string(reason));
}

}  // namespace korva::ffi
