// The bytes of the signed messages either side sends (requests and
// responses), checked against the peer's limit before they are signed.
//
// Signing adds nothing but the signature member, whose text always has the
// same length (86 characters) and is the last member of the compact form. So
// a message is written once with a placeholder of that length in the
// signature's place: its size is then the signed message's size to the byte,
// a message too long for the peer is refused without being signed (signing
// reads the whole message again, in canonical form), and the signature of
// one that fits is written over the placeholder.
#pragma once

#include <optional>
#include <string>

#include "common/result.hpp"
#include "connect/core/ed25519.hpp"
#include "connect/core/envelope_auth.hpp"
#include "connect/transport/transport.hpp"
#include "schemas/connect/connect_invoke_request.hpp"
#include "schemas/connect/connect_invoke_response.hpp"

namespace korva::connect::remote {

// A signed request and its compact bytes.
struct SignedRequest {
  schemas::ConnectInvokeRequest request;
  Bytes bytes;
};

// The request of `input` (no extensions), signed by `key`, and its bytes. A
// request longer than the peer accepts (kMaxInboundMessageBytes) would make
// the peer close the session: it is not signed, and the result is the text
// "request of {size} bytes exceeds the limit of 16777216 bytes". The op,
// request id and session id must be non-empty (a fault otherwise, as for
// authenticate_invoke_request).
Result<SignedRequest, std::string> request_bytes(const core::SigningKey& key, core::InvokeRequestSignInput input);

// The response of `input` (no extensions), signed by `key`, as compact
// bytes. A response longer than the peer accepts is replaced by a signed
// "INTERNAL_ERROR" error response with the same echo fields whose message
// names its size and the limit ("response encode failed: response of {size}
// bytes exceeds the limit of 16777216 bytes"), so that the caller learns why
// and the session stays open; the long one is never signed. None when even
// the replacement is too long (only echo fields that are themselves near the
// limit make it so): nothing is to be sent.
std::optional<Bytes> response_bytes(core::InvokeResponseSignInput input, const core::SigningKey& key);

}  // namespace korva::connect::remote
