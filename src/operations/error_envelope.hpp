// Conversions between a reject and the wire error record.
#pragma once

#include "operations/result.hpp"
#include "schemas/common/error_envelope.hpp"

namespace korva::operations {

// {code: the wire text, message, details: the reject's or {}, extensions: {}}.
// An empty details object is left out when the envelope is written.
schemas::ErrorEnvelope to_error_envelope(const KorvaReject& reject);

// A known code keeps the envelope's message and its details (none when
// empty). Any other code becomes "INVALID_INPUT" with "Unknown error code: {}"
// and details {"wire_code": the code}; the envelope's message and details are
// dropped. Extensions are ignored.
KorvaReject from_error_envelope(const schemas::ErrorEnvelope& envelope);

}  // namespace korva::operations
