/*
 * Converts a reject to the wire error record and back; a wire code that try_from_str does not
 * recognize becomes an InvalidInput reject that keeps the unknown code under "wire_code".
 */
#include "operations/error_envelope.hpp"

namespace korva::operations {

schemas::ErrorEnvelope to_error_envelope(const KorvaReject& reject) {
  schemas::ErrorEnvelope e;
  e.code = std::string(reject.code.as_str());
  e.message = reject.message;
  if (reject.details) e.details = *reject.details;
  return e;
}

KorvaReject from_error_envelope(const schemas::ErrorEnvelope& envelope) {
  if (auto code = KorvaRejectCode::try_from_str(envelope.code)) {
    KorvaReject r{*code, envelope.message, std::nullopt};
    // An empty details object maps to no details, the same state to_error_envelope writes as an
    // empty object.
    if (!envelope.details.empty()) r.details = envelope.details;
    return r;
  }
  json::Object details;
  details.insert_or_assign("wire_code", envelope.code);
  return KorvaReject{KorvaRejectCode::InvalidInput, "Unknown error code: " + envelope.code,
                     std::move(details)};
}

}  // namespace korva::operations
