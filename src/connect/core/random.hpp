// Random values of the protocol: hello nonces and request ids, drawn from the
// operating system's CSPRNG (getrandom(2)). A failing source is an error
// value, never an empty or partial value.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/result.hpp"
#include "connect/core/error.hpp"

namespace korva::connect::core {

// Fills `out` completely, or fails with ConnectError::Transport
// "CSPRNG failure: {}" holding the source's own description.
Result<void, ConnectError> fill_random(std::span<std::uint8_t> out);

// 16 random bytes as unpadded base64url: 22 characters.
Result<std::string, ConnectError> generate_nonce();

// A version 4 UUID, lower-case hyphenated: 36 characters.
Result<std::string, ConnectError> generate_request_id();

// Test seam. A source fills `out` completely and returns true, or stores a
// description of its failure and returns false.
using RandomSource = bool (*)(std::span<std::uint8_t> out, std::string& failure);
// Installs `source` (nullptr: the operating system's) and returns the one it
// replaces. For tests only.
RandomSource set_random_source_for_testing(RandomSource source) noexcept;

}  // namespace korva::connect::core
