/*
 * Encodes a response and, when it is too long for the peer, builds a signed error response with
 * the same echo fields in its place, then checks that one against the limit too.
 */
#include "connect/session/response_bytes.hpp"

#include <utility>
#include <variant>

#include "connect/core/envelope_auth.hpp"
#include "connect/transport/limits.hpp"

namespace korva::connect::remote {

std::optional<Bytes> response_bytes(const schemas::ConnectInvokeResponse& response, const core::SigningKey& key) {
  Bytes bytes;
  bytes.reserve(128);
  schemas::write_compact(response, bytes);
  if (bytes.size() <= kMaxInboundMessageBytes) return bytes;

  core::InvokeResponseSignInput input;
  // Every response branch carries session_id, request_id and sequence, so the visit copies them
  // whichever branch is held, and the replacement answers the same request.
  std::visit(
      [&input](const auto& r) {
        input.session_id = r.session_id;
        input.request_id = r.request_id;
        input.sequence = r.sequence;
      },
      response.value);
  schemas::ErrorEnvelope envelope;
  envelope.code = "INTERNAL_ERROR";
  envelope.message = "response encode failed: " + outbound_message_too_large("response", bytes.size());
  input.body = std::move(envelope);
  Bytes replacement;
  replacement.reserve(128);
  schemas::write_compact(core::authenticate_invoke_response(key, std::move(input), {}), replacement);
  if (replacement.size() > kMaxInboundMessageBytes) return std::nullopt;
  return replacement;
}

}  // namespace korva::connect::remote
