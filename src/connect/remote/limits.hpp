// Limits that protect both endpoints from what a peer sends.
#pragma once

#include <cstddef>
#include <string>

namespace korva::connect::remote {

// The longest inbound protocol message, in bytes: 16 MiB. A parsed message
// can take tens of times its size in memory, so a longer one is refused
// before it is parsed (during a handshake as a handshake failure, on an
// established session by closing it).
inline constexpr std::size_t kMaxInboundMessageBytes = std::size_t{16} * 1024 * 1024;

// "inbound message of {size} bytes exceeds the limit of 16777216 bytes"
std::string inbound_message_too_large(std::size_t size);

}  // namespace korva::connect::remote
