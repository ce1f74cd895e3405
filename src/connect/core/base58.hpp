// base58btc (the Bitcoin alphabet): each leading zero byte becomes "1", the
// rest is one big-endian number written in base 58.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace korva::connect::core {

std::string base58btc_encode(std::span<const std::uint8_t> bytes);

}  // namespace korva::connect::core
