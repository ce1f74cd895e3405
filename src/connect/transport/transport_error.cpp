/*
 * Renders a TransportError as its fixed display text, appending the message only for Io.
 */
#include "connect/transport/transport_error.hpp"

namespace korva::connect::remote {

std::string TransportError::display() const {
  switch (kind) {
    case Closed: return "transport is closed";
    case Io: return "transport I/O error: " + message;
  }
  return {};
}

}  // namespace korva::connect::remote
