// TEMPORARY until the dialing side lands them.
#include "connect/remote/responder_ops.hpp"
#include "operations/error_envelope.hpp"

namespace korva::connect::remote {

// Gives the same numbers as inbound_message_too_large, but the text starts with "message of" and
// lacks the word "inbound".
std::string inbound_size_error(std::size_t size) {
  return "message of " + std::to_string(size) + " bytes exceeds the limit of " +
         std::to_string(kMaxInboundMessageBytes) + " bytes";
}

// auth_failed maps to InternalError, keeping the details only when there are any.
// capability_missing and op_unsupported map to CapabilityPortMissing, with the wire code added
// under "wire_code". Every other code goes through from_error_envelope.
operations::KorvaReject map_error_envelope(const schemas::ErrorEnvelope& envelope) {
  json::Object details = envelope.details;
  if (envelope.code == "auth_failed") {
    return {operations::KorvaRejectCode::InternalError, envelope.message,
            details.empty() ? std::nullopt : std::optional<json::Object>(details)};
  }
  if (envelope.code == "capability_missing" || envelope.code == "op_unsupported") {
    details.insert_or_assign("wire_code", json::Value(envelope.code));
    return {operations::KorvaRejectCode::CapabilityPortMissing, envelope.message, std::move(details)};
  }
  return operations::from_error_envelope(envelope);
}

std::optional<core::Correlation> wire_response_correlation(const json::Value& value) {
  // A response has no "op" and has a "payload" or an "error". It also needs string session and
  // request ids and a sequence that wire_i64 accepts; otherwise the result is nullopt.
  if (value.get("op") || (!value.get("payload") && !value.get("error"))) return std::nullopt;
  const json::Value* s = value.get("session_id");
  const json::Value* r = value.get("request_id");
  auto seq = wire_i64(value.get("sequence"));
  if (!s || !s->is_string() || !r || !r->is_string() || !seq) return std::nullopt;
  return core::Correlation{s->as_string(), r->as_string(), *seq};
}

}  // namespace korva::connect::remote
