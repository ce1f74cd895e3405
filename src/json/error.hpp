// A reader error: a message and, when it came from text or bytes, the
// 1-based line and byte column of the fault.
#pragma once

#include <cstdint>
#include <string>

namespace korva::json {

struct Error {
  std::string message;
  std::uint32_t line = 0;    // 0: no position (read from a generic value)
  std::uint32_t column = 0;  // bytes from the start of the line, 1-based

  bool has_position() const noexcept { return line != 0; }
  // "{message}" or "{message} at line {line} column {column}".
  std::string display() const;
  bool operator==(const Error& o) const = default;
};

}  // namespace korva::json
