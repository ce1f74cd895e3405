/*
 * Gives each remote error kind its wire text and folds envelope-check failures into those kinds.
 * It also builds the INTERNAL_ERROR reject that carries the kind text under details "kind".
 */
#include "connect/session/remote_error.hpp"

namespace korva::connect::remote {

std::string_view wire_text(RemoteErrorKind kind) noexcept {
  switch (kind) {
    case RemoteErrorKind::Transport:
      return "transport";
    case RemoteErrorKind::SessionClosed:
      return "session_closed";
    case RemoteErrorKind::Timeout:
      return "timeout";
    case RemoteErrorKind::CorrelationMismatch:
      return "correlation_mismatch";
    case RemoteErrorKind::SequenceExhausted:
      return "sequence_exhausted";
    case RemoteErrorKind::EnvelopeAuthMissing:
      return "envelope_auth_missing";
    case RemoteErrorKind::EnvelopeAuthInvalid:
      return "envelope_auth_invalid";
    case RemoteErrorKind::EnvelopeAuthSessionUnbound:
      return "envelope_auth_session_unbound";
  }
  // A value outside the eight enumerators, reachable through a cast, reads as "transport".
  return "transport";
}

RemoteErrorKind remote_error_kind(const core::EnvelopeAuthError& e) noexcept {
  switch (e.kind) {
    case core::EnvelopeAuthError::Missing:
      return RemoteErrorKind::EnvelopeAuthMissing;
    case core::EnvelopeAuthError::SessionUnbound:
      return RemoteErrorKind::EnvelopeAuthSessionUnbound;
    case core::EnvelopeAuthError::Invalid:
    // Invalid and Crypto both break out of the switch to EnvelopeAuthInvalid, as does any value
    // not listed.
    case core::EnvelopeAuthError::Crypto:
      break;
  }
  return RemoteErrorKind::EnvelopeAuthInvalid;
}

operations::KorvaReject internal_error(std::string_view kind, std::string_view message) {
  json::Object details;
  details.insert_or_assign("kind", json::Value(std::string(kind)));
  return operations::KorvaReject{operations::KorvaRejectCode::InternalError, std::string(message),
                                 std::move(details)};
}

// The reject's message is the error's message unchanged. For example, RemoteError::timeout("t")
// gives message "t" with details {"kind": "timeout"}.
operations::KorvaReject internal_error(const RemoteError& error) {
  return internal_error(wire_text(error.kind), error.message);
}

}  // namespace korva::connect::remote
