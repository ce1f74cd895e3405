// The state of a protocol connection, on the dialing and the serving side.
#pragma once

#include <cstdint>
#include <string_view>

namespace korva::connect::remote {

enum class RemoteAdapterState : std::uint8_t {
  Disconnected,  // created, nothing sent yet
  Handshaking,   // hello exchange under way
  Established,   // session verified; requests may be sent
  Closed,        // closed with a reason; final
};

// Exactly the member's name: "Disconnected", "Handshaking", "Established",
// "Closed".
std::string_view to_text(RemoteAdapterState state) noexcept;

}  // namespace korva::connect::remote
