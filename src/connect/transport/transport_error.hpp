// The error of every Transport operation. Its display texts are part of the
// interface: the endpoints embed them in their own messages.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace korva::connect::remote {

struct TransportError {
  enum Kind : std::uint8_t {
    Closed,  // "transport is closed"
    Io,      // "transport I/O error: {}"
  };

  Kind kind = Closed;
  std::string message;  // Io only

  static TransportError closed() { return {Closed, {}}; }
  static TransportError io(std::string m) { return {Io, std::move(m)}; }

  std::string display() const;
  bool operator==(const TransportError&) const = default;
};

}  // namespace korva::connect::remote
