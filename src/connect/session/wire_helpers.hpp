// Functions both protocol endpoints use on what crosses the wire: error
// envelopes into rejects, the stored manifest into the hello's, and the
// recognition of a message as a response.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connect/core/correlate.hpp"
#include "json/value.hpp"
#include "operations/result.hpp"
#include "schemas/common/error_envelope.hpp"
#include "schemas/connect/connect_invoke_response.hpp"
#include "schemas/connect/host_capability_manifest.hpp"
#include "schemas/data/host_capability_manifest.hpp"

namespace korva::connect::remote {

// The reject for the error branch of a response:
// - "auth_failed": "INTERNAL_ERROR", the envelope's message and details;
// - "capability_missing" / "op_unsupported": "CAPABILITY_PORT_MISSING", the
//   message, and the details with "wire_code" set to the code;
// - any other code: what from_error_envelope makes of it (a code outside the
//   23 wire codes becomes "INVALID_INPUT" "Unknown error code: {}").
operations::KorvaReject map_error_envelope(const schemas::ErrorEnvelope& envelope);

// The stored manifest as the hello's manifest. Both are one record type
// here, so this is a copy; it cannot fail.
schemas::HostCapabilityManifest connect_manifest(const schemas::HostCapabilityManifest& manifest);

// The capabilities both sides grant: the entries of `local`, in its order,
// that `remote` also lists (texts compared byte for byte; a local entry
// listed twice is kept twice).
std::vector<std::string> shared_capabilities(std::span<const std::string> local,
                                             std::span<const std::string> remote);

// A JSON number that is an integer within the signed 64-bit range; none for
// anything else (a fraction or an exponent form read as a double, an integer
// above 9223372036854775807, any other kind).
std::optional<std::int64_t> integer_as_i64(const json::Value& value) noexcept;

// The echo fields of a message that looks like a response: an object without
// "op", with "payload" or "error", a string "session_id", an integer
// "sequence" (integer_as_i64) and a string "request_id". None otherwise.
std::optional<core::Correlation> wire_response_correlation(const json::Value& message);

// True for the error answers a peer gives a request it did not accept
// ("auth_failed", "invalid_sequence"). Such an answer echoes the request it
// refuses, which may be a copy of a pending call that someone else put on
// the wire ahead of it: it does not show that the call itself was refused.
bool is_request_refusal(const schemas::ConnectInvokeResponse& response) noexcept;

// "invoke {op} ({request_id}) timed out after {ms}ms": a request of either
// side that got no answer within its time-out.
std::string invoke_timeout_message(std::string_view op, std::string_view request_id, std::uint64_t ms);

}  // namespace korva::connect::remote
