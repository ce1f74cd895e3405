// base64url (alphabet A-Z a-z 0-9 - _) without padding. Decoding is strict:
// any "=", any character outside the alphabet, a length that leaves one
// dangling character, or non-zero unused bits in the last character make the
// text invalid, so every byte string has exactly one accepted text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korva::connect::core {

std::string base64url_encode(std::span<const std::uint8_t> bytes);
void base64url_encode(std::span<const std::uint8_t> bytes, std::string& out);  // appends

// Length of the decoded bytes for a text of `text_len` characters, or none
// when the length is impossible (a single dangling character).
std::optional<std::size_t> base64url_decoded_size(std::size_t text_len) noexcept;

// Decodes into `out`, which must have exactly base64url_decoded_size() bytes.
bool base64url_decode_into(std::string_view text, std::span<std::uint8_t> out) noexcept;

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace korva::connect::core
