/*
 * Converts what crosses the wire into the endpoints' own terms: error envelopes into rejects, the
 * stored manifest into the hello's, raw JSON into a response's correlation, and two capability
 * lists into their intersection. The functions are independent and keep no state.
 */
#include "connect/session/wire_helpers.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "operations/error_envelope.hpp"
#include "schemas/engine/codec.hpp"

namespace korva::connect::remote {

using operations::KorvaReject;
using operations::KorvaRejectCode;

KorvaReject map_error_envelope(const schemas::ErrorEnvelope& envelope) {
  // Copied because the capability branch adds a member; the other branches pass the copy on
  // unchanged.
  json::Object details = envelope.details;
  if (envelope.code == "auth_failed") {
    return KorvaReject{KorvaRejectCode::InternalError, envelope.message, std::move(details)};
  }
  if (envelope.code == "capability_missing" || envelope.code == "op_unsupported") {
    // insert_or_assign overwrites any "wire_code" the peer already put in the details.
    details.insert_or_assign("wire_code", json::Value(envelope.code));
    return KorvaReject{KorvaRejectCode::CapabilityPortMissing, envelope.message, std::move(details)};
  }
  // The response's copy of the envelope and the common one are one record
  // type here; the round trip through a value keeps the reader's checks.
  auto common = schemas::from_value<schemas::ErrorEnvelope>(schemas::to_value(envelope));
  // A failed read gives INVALID_INPUT with the original details instead of raising a fault.
  if (!common.ok()) {
    return KorvaReject{KorvaRejectCode::InvalidInput, "unmappable error envelope", std::move(details)};
  }
  return operations::from_error_envelope(*common);
}

schemas::HostCapabilityManifest connect_manifest(const schemas::HostCapabilityManifest& manifest) {
  return schemas::clone(manifest);
}

std::optional<std::int64_t> integer_as_i64(const json::Value& value) noexcept {
  switch (value.kind()) {
    case json::Kind::i64:
      return value.as_i64();
    case json::Kind::u64:
      // A u64 above the int64 maximum has no signed form: 9223372036854775807 converts exactly,
      // while 9223372036854775808 gives none.
      if (value.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(value.as_u64());
    default:
      return std::nullopt;
  }
}

std::optional<core::Correlation> wire_response_correlation(const json::Value& message) {
  const json::Object* o = message.if_object();
  // A message with "op" is a request even if it also has a payload or error, so it is never read
  // as a response.
  if (o == nullptr || o->contains("op")) return std::nullopt;
  if (!o->contains("payload") && !o->contains("error")) return std::nullopt;
  const json::Value* session_id = o->find("session_id");
  const json::Value* sequence = o->find("sequence");
  const json::Value* request_id = o->find("request_id");
  if (session_id == nullptr || !session_id->is_string()) return std::nullopt;
  if (request_id == nullptr || !request_id->is_string()) return std::nullopt;
  if (sequence == nullptr) return std::nullopt;
  const std::optional<std::int64_t> seq = integer_as_i64(*sequence);
  if (!seq) return std::nullopt;
  // The strings are copied out, so the correlation does not depend on the message staying alive.
  return core::Correlation{std::string(session_id->as_string()), std::string(request_id->as_string()), *seq};
}

std::vector<std::string> shared_capabilities(std::span<const std::string> local,
                                             std::span<const std::string> remote) {
  std::vector<std::string> out;
  // Each local entry scans the whole remote list, so the cost grows with the product of the two
  // lengths.
  for (const std::string& c : local) {
    if (std::find(remote.begin(), remote.end(), c) != remote.end()) out.push_back(c);
  }
  return out;
}

bool is_request_refusal(const schemas::ConnectInvokeResponse& response) noexcept {
  // Only the error branch, ConnectInvokeResponseVariant1, can be a refusal; a success response
  // never is.
  const auto* refused = std::get_if<schemas::ConnectInvokeResponseVariant1>(&response.value);
  return refused != nullptr && (refused->error.code == "auth_failed" || refused->error.code == "invalid_sequence");
}

std::string invoke_timeout_message(std::string_view op, std::string_view request_id, std::uint64_t ms) {
  return "invoke " + std::string(op) + " (" + std::string(request_id) + ") timed out after " + std::to_string(ms) +
         "ms";
}

}  // namespace korva::connect::remote
