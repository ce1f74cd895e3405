// Helpers shared by the core tests.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "connect/core/ed25519.hpp"

namespace korva::connect::core::test {

// Parses lowercase hex two digits at a time. Uppercase or other characters throw, and an odd
// trailing digit is dropped, so "abc" gives {0xab}.
inline std::vector<std::uint8_t> hex(std::string_view h) {
  auto nib = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    throw std::invalid_argument("bad hex");
  };
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nib(h[i]) << 4 | nib(h[i + 1])));
  }
  return out;
}

// Byte i is fill + i modulo 256, so seed_of(0xFE) starts FE FF 00 01.
inline std::array<std::uint8_t, 32> seed_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(fill + i);
  return s;
}

// A view over the vector's bytes, valid only while the vector lives and is unchanged.
inline std::string_view as_text(const std::vector<std::uint8_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

// Two fixed signing keys.
inline const SigningKey& key_a() {
  // Built on the first call and shared by every later call.
  static const SigningKey k = SigningKey::from_seed(seed_of(1)).value();
  return k;
}
inline const SigningKey& key_b() {
  static const SigningKey k = SigningKey::from_seed(seed_of(100)).value();
  return k;
}
inline std::span<const std::uint8_t> pk_a() { return key_a().public_key(); }

}  // namespace korva::connect::core::test
