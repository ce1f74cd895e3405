/*
 * Encodes bytes to unpadded base64url and decodes it strictly, using a 256-entry table built at
 * compile time from the alphabet. Encoding packs each three bytes into 24 bits and writes four
 * 6-bit characters, with two or three characters for a trailing one or two bytes. Decoding first
 * checks the length with base64url_decoded_size. It then reads groups of four and a two- or
 * three-character tail, refusing characters outside the alphabet and non-zero spare bits.
 * base64url_decode allocates the exact size and defers to base64url_decode_into.
 */
#include "connect/core/base64url.hpp"

#include <array>

namespace korva::connect::core {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Character -> 6-bit value, or 0xFF outside the alphabet.
constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = 0xFF;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<std::uint8_t, 256> kTable = make_table();
}  // namespace

void base64url_encode(std::span<const std::uint8_t> bytes, std::string& out) {
  // This gives the unpadded length exactly: 1 byte takes 2 characters, 2 bytes take 3, and 3 bytes
  // take 4.
  out.reserve(out.size() + (bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                            bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  base64url_encode(bytes, out);
  return out;
}

std::optional<std::size_t> base64url_decoded_size(std::size_t text_len) noexcept {
  const std::size_t rest = text_len % 4;
  if (rest == 1) return std::nullopt;
  // Six characters have rest 2, giving 3+1 = 4 bytes. Five characters have rest 1, which is
  // refused.
  return text_len / 4 * 3 + (rest == 0 ? 0 : rest - 1);
}

bool base64url_decode_into(std::string_view text, std::span<std::uint8_t> out) noexcept {
  const auto size = base64url_decoded_size(text.size());
  if (!size || *size != out.size()) return false;
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // The cast to unsigned char sends bytes of 0x80 and above to table entries 128–255, never to
      // a negative index.
      const std::uint8_t v = kTable[static_cast<unsigned char>(text[i + k])];
      if (v == 0xFF) return false;
      n = (n << 6) | v;
    }
    out[o++] = static_cast<std::uint8_t>(n >> 16);
    out[o++] = static_cast<std::uint8_t>(n >> 8);
    out[o++] = static_cast<std::uint8_t>(n);
  }
  const std::size_t rest = text.size() - i;
  if (rest == 0) return true;
  std::uint32_t n = 0;
  for (std::size_t k = 0; k < rest; ++k) {
    const std::uint8_t v = kTable[static_cast<unsigned char>(text[i + k])];
    if (v == 0xFF) return false;
    n = (n << 6) | v;
  }
  // Rest is 2 or 3 here, because the length check already refused a rest of 1.
  if (rest == 2) {
    // 12 bits carry 8: the low 4 must be zero.
    if ((n & 0x0F) != 0) return false;
    out[o] = static_cast<std::uint8_t>(n >> 4);
  } else {
    // 18 bits carry 16: the low 2 must be zero.
    if ((n & 0x03) != 0) return false;
    out[o] = static_cast<std::uint8_t>(n >> 10);
    out[o + 1] = static_cast<std::uint8_t>(n >> 2);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  const auto size = base64url_decoded_size(text.size());
  if (!size) return std::nullopt;
  std::vector<std::uint8_t> out(*size);
  if (!base64url_decode_into(text, out)) return std::nullopt;
  return out;
}

}  // namespace korva::connect::core
