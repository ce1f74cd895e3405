// Signed envelopes: the session snapshot, invoke requests and invoke
// responses. Each is signed over the canonical (RFC 8785) bytes of its signed
// members; `signature` and `extensions` are never signed.
//
// Verification works on the received message as a parsed JSON value, before
// any record is read from it: it checks the signature member, the member set,
// rebuilds the signed bytes from the received values themselves and checks
// the binding to the session or to the authenticated peers. Member order,
// whitespace, escapes and number spelling of the transport text therefore do
// not matter (5, 5.0 and 5e0 all canonicalize to 5).
//
// Every function is stateless and may run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "connect/core/ed25519.hpp"
#include "connect/core/error.hpp"
#include "json/datetime.hpp"
#include "json/value.hpp"
#include "schemas/common/error_envelope.hpp"
#include "schemas/connect/connect_invoke_request.hpp"
#include "schemas/connect/connect_invoke_response.hpp"
#include "schemas/connect/connect_session.hpp"

namespace korva::connect::core {

// ---- signing inputs -------------------------------------------------------

struct SessionSignInput {
  std::string session_id;
  std::string initiator_peer_id;
  std::string responder_peer_id;
  std::vector<std::string> negotiated_capabilities;
  std::uint64_t initial_sequence = 0;
  json::DateTime opened_at;
};

struct InvokeRequestSignInput {
  std::string session_id;
  std::string request_id;
  std::string op;
  json::Value payload;
  std::int64_t sequence = 0;
  std::optional<json::Value> auth;  // signed when present, JSON null included
};

struct InvokeResponseSignInput {
  std::string session_id;
  std::string request_id;
  std::int64_t sequence = 0;
  // The body: index 0 a payload, index 1 an error envelope.
  std::variant<json::Value, schemas::ErrorEnvelope> body;
};

// A message's extensions as the caller gives them. Every key must match
// "^[a-z][a-z0-9_-]*$": a precondition of the caller, so a bad key is a fault
// (std::invalid_argument), not a reported error.
using ExtensionsInput = std::map<std::string, json::Object>;
schemas::Extensions convert_extensions(const ExtensionsInput& extensions);

// ---- canonical bytes of the signed object ---------------------------------

// session: initial_sequence, initiator_peer_id, negotiated_capabilities,
//   opened_at (RFC 3339 UTC text), responder_peer_id, session_id
// request: [auth], op, payload, request_id, sequence, session_id
// response: error | payload, request_id, sequence, session_id (an error as
//   its wire value: code, details only when not empty, extensions, message)
// Integers are converted to the nearest double, as for every JSON number.
std::string canonical_signed_bytes(const SessionSignInput& input);
std::string canonical_signed_bytes(const InvokeRequestSignInput& input);
std::string canonical_signed_bytes(const InvokeResponseSignInput& input);

// ---- signing --------------------------------------------------------------
//
// The result is the finished message, ready for its compact writer: the
// input's values, the 86-character signature and the converted extensions.
// The `secret` overloads derive the key pair on every call (and wipe it); a
// secret that is not 32 bytes is CoreError Crypto "secret must be 32 bytes".
// The SigningKey overloads reuse an expanded key and cannot fail.
//
// The ids (session_id, both peer ids, op, request_id) must be non-empty: the
// callers guarantee it (an op is checked before a request is built), so an
// empty one is a fault (std::invalid_argument), like a bad extension key.

Result<schemas::ConnectSession, CoreError> authenticate_session(
    std::span<const std::uint8_t> secret, SessionSignInput input,
    const ExtensionsInput& extensions);
schemas::ConnectSession authenticate_session(const SigningKey& key, SessionSignInput input,
                                             const ExtensionsInput& extensions);

Result<schemas::ConnectInvokeRequest, CoreError> authenticate_invoke_request(
    std::span<const std::uint8_t> secret, InvokeRequestSignInput input,
    const ExtensionsInput& extensions);
schemas::ConnectInvokeRequest authenticate_invoke_request(const SigningKey& key,
                                                          InvokeRequestSignInput input,
                                                          const ExtensionsInput& extensions);

// A payload body gives the payload variant, an error body the error variant.
Result<schemas::ConnectInvokeResponse, CoreError> authenticate_invoke_response(
    std::span<const std::uint8_t> secret, InvokeResponseSignInput input,
    const ExtensionsInput& extensions);
schemas::ConnectInvokeResponse authenticate_invoke_response(const SigningKey& key,
                                                            InvokeResponseSignInput input,
                                                            const ExtensionsInput& extensions);

// ---- verification ---------------------------------------------------------
//
// Steps, first failure wins:
//  1. signature member: a non-empty string, else Missing "envelope is missing
//     a signature" (also for a non-object); strict unpadded base64url, else
//     Invalid "signature is not valid base64url"; 64 bytes, else Invalid
//     "signature is not 64 bytes (86-char base64url expected)".
//  2. responses: exactly one of "payload" / "error", else Invalid "invoke
//     response must carry exactly one of payload or error".
//  3. member set: the first member (by sorted name) outside the allowed set:
//     Invalid "unknown key {} in signed envelope (field-set drift)"; then the
//     first absent signed member in the envelope's order: Invalid "missing
//     signed field {}".
//  4. the key: not 32 bytes, Crypto "public key must be 32 bytes"; not a
//     valid point, Crypto "invalid Ed25519 public key: {}" (the bytes
//     overloads only; a VerifyingKey was checked when it was made).
//  5. the signature over the canonical signed bytes: Invalid "signature does
//     not verify".
//  6. binding: SessionUnbound, see each function.

// Binding: the received initiator_peer_id and responder_peer_id must be
// strings equal to the expected ones, else "session peer ids ({}, {}) do not
// match the authenticated hellos ({}, {})" (a non-string shown as
// "<non-string>").
Result<void, EnvelopeAuthError> verify_session_auth(std::span<const std::uint8_t> public_key,
                                                    const json::Value& received,
                                                    std::string_view expected_initiator_peer_id,
                                                    std::string_view expected_responder_peer_id);
Result<void, EnvelopeAuthError> verify_session_auth(const VerifyingKey& key,
                                                    const json::Value& received,
                                                    std::string_view expected_initiator_peer_id,
                                                    std::string_view expected_responder_peer_id);

// Binding (both): the received session_id must be a string equal to the
// bound one, else "session_id {} is not bound to session {}".
Result<void, EnvelopeAuthError> verify_invoke_request_auth(std::span<const std::uint8_t> public_key,
                                                           const json::Value& received,
                                                           std::string_view bound_session_id);
Result<void, EnvelopeAuthError> verify_invoke_request_auth(const VerifyingKey& key,
                                                           const json::Value& received,
                                                           std::string_view bound_session_id);

Result<void, EnvelopeAuthError> verify_invoke_response_auth(
    std::span<const std::uint8_t> public_key, const json::Value& received,
    std::string_view bound_session_id);
Result<void, EnvelopeAuthError> verify_invoke_response_auth(const VerifyingKey& key,
                                                            const json::Value& received,
                                                            std::string_view bound_session_id);

}  // namespace korva::connect::core
