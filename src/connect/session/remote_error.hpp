// RemoteError: the failure of one request over a session (ours to the peer,
// or the serving side's reverse invoke), and how it reaches a caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "connect/core/error.hpp"
#include "operations/result.hpp"

namespace korva::connect::remote {

enum class RemoteErrorKind : std::uint8_t {
  Transport,                   // "transport"
  SessionClosed,               // "session_closed"
  Timeout,                     // "timeout"
  CorrelationMismatch,         // "correlation_mismatch"
  SequenceExhausted,           // "sequence_exhausted"
  EnvelopeAuthMissing,         // "envelope_auth_missing"
  EnvelopeAuthInvalid,         // "envelope_auth_invalid"
  EnvelopeAuthSessionUnbound,  // "envelope_auth_session_unbound"
};
inline constexpr std::size_t kRemoteErrorKindCount = 8;

// The wire text of a kind, what a caller finds under details "kind".
std::string_view wire_text(RemoteErrorKind kind) noexcept;

// The kind a failed envelope check of either side is reported as (an
// unusable key counts as an invalid envelope).
RemoteErrorKind remote_error_kind(const core::EnvelopeAuthError& e) noexcept;

struct RemoteError {
  std::string message;
  RemoteErrorKind kind = RemoteErrorKind::Transport;

  static RemoteError transport(std::string m) { return {std::move(m), RemoteErrorKind::Transport}; }
  static RemoteError session_closed(std::string m) { return {std::move(m), RemoteErrorKind::SessionClosed}; }
  static RemoteError timeout(std::string m) { return {std::move(m), RemoteErrorKind::Timeout}; }

  // The message alone.
  const std::string& display() const noexcept { return message; }
  bool operator==(const RemoteError&) const = default;
};

// An "INTERNAL_ERROR" reject with `message` and details {"kind": kind}.
operations::KorvaReject internal_error(std::string_view kind, std::string_view message);
// The reject a caller sees for a failed request: internal_error with the
// error's kind text and message.
operations::KorvaReject internal_error(const RemoteError& error);

}  // namespace korva::connect::remote
