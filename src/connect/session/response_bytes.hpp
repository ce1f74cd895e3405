// The bytes of a signed response, as either side sends them.
#pragma once

#include <optional>

#include "connect/core/ed25519.hpp"
#include "connect/transport/transport.hpp"
#include "schemas/connect/connect_invoke_response.hpp"

namespace korva::connect::remote {

// The response written as compact JSON. A response longer than the peer
// accepts (kMaxInboundMessageBytes) would make the peer close the session;
// it is replaced by a signed "INTERNAL_ERROR" error response with the same
// echo fields whose message names its size and the limit ("response encode
// failed: response of {size} bytes exceeds the limit of 16777216 bytes"), so
// the caller learns why and the session stays open. `key` signs that
// replacement. None when even the replacement is too long (only echo fields
// that are themselves near the limit make it so): nothing is sent.
std::optional<Bytes> response_bytes(const schemas::ConnectInvokeResponse& response, const core::SigningKey& key);

}  // namespace korva::connect::remote
