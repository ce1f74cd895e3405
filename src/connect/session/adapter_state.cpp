/*
 * Maps each connection state to its member's name. A value outside the four enumerators, reachable
 * by casting the underlying byte, reads as "Closed".
 */
#include "connect/session/adapter_state.hpp"

namespace korva::connect::remote {

std::string_view to_text(RemoteAdapterState state) noexcept {
  switch (state) {
    case RemoteAdapterState::Disconnected:
      return "Disconnected";
    case RemoteAdapterState::Handshaking:
      return "Handshaking";
    case RemoteAdapterState::Established:
      return "Established";
    case RemoteAdapterState::Closed:
      return "Closed";
  }
  return "Closed";
}

}  // namespace korva::connect::remote
