/*
 * Formats the refusal for an inbound message larger than kMaxInboundMessageBytes, naming both
 * sizes.
 */
#include "connect/remote/limits.hpp"

namespace korva::connect::remote {

std::string inbound_message_too_large(std::size_t size) {
  return "inbound message of " + std::to_string(size) + " bytes exceeds the limit of " +
         std::to_string(kMaxInboundMessageBytes) + " bytes";
}

}  // namespace korva::connect::remote
