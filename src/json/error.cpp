/*
 * Formats an Error as its message, appending line and column only when a position was recorded.
 */
#include "json/error.hpp"

namespace korva::json {

std::string Error::display() const {
  if (!has_position()) return message;
  std::string out;
  out.reserve(message.size() + 32);
  out += message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

}  // namespace korva::json
