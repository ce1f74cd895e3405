/*
 * Turns each error value into its fixed display text. A switch on the kind returns either a
 * constant text or a prefix joined to the carried message; for CoreInvokeError it writes the two
 * sequence numbers in decimal. EnvelopeAuthError builds its text from wire_kind, so the two
 * methods must agree on which kinds have a wire name.
 */
#include "connect/core/error.hpp"

namespace korva::connect::core {

namespace {
// Builds the result in one buffer reserved to the exact final size, so neither append reallocates;
// with an empty message the result is just the prefix.
std::string with(std::string_view prefix, const std::string& message) {
  std::string out;
  out.reserve(prefix.size() + message.size());
  out += prefix;
  out += message;
  return out;
}
}  // namespace

std::string CoreError::display() const {
  switch (kind) {
    case InvalidHelloSignature: return "hello signature invalid";
    case NonceReplay: return "hello nonce replayed";
    case HandshakeFailed: return with("handshake failed: ", message);
    case ProtocolVersionMismatch: return with("protocol version mismatch: ", message);
    case InvalidNonce: return with("invalid hello nonce: ", message);
    case Crypto: return with("crypto: ", message);
    case Canonicalization: return with("JCS canonicalization failed: ", message);
    case TokenInvalid: return with("capability token invalid: ", message);
  }
  // Reached only for a kind value outside the enumerators, because every named kind returns inside
  // the switch; the text is then empty.
  return {};
}

std::string CoreInvokeError::display() const {
  switch (kind) {
    case SequenceExhausted: return "sequence space exhausted \xE2\x80\x94 reopen session";
    case InboundSequenceMismatch:
      // actual is signed and expected is unsigned, so a negative inbound sequence keeps its minus
      // sign: actual -1 and expected 5 give "inbound sequence -1 is not the next expected 5".
      return "inbound sequence " + std::to_string(actual) + " is not the next expected " +
             std::to_string(expected);
    case CorrelationMismatch: return "request/response mismatch";
  }
  return {};
}

std::string ConnectError::display() const {
  switch (kind) {
    case PeerNotAllowlisted: return with("peer not in allowlist: ", message);
    case InvalidHelloSignature: return "hello signature invalid";
    case NonceReplay: return "hello nonce replayed";
    case HandshakeFailed: return with("handshake failed: ", message);
    case ProtocolVersionMismatch: return with("protocol version mismatch: ", message);
    case Transport: return with("transport: ", message);
    case InvalidConfig: return with("invalid config: ", message);
    case TokenInvalid: return with("capability token invalid: ", message);
    case Timeout: return with("timed out waiting for ", message);
  }
  return {};
}

std::optional<std::string_view> EnvelopeAuthError::wire_kind() const noexcept {
  switch (kind) {
    case Crypto: return std::nullopt;
    case Missing: return "envelope_auth_missing";
    case Invalid: return "envelope_auth_invalid";
    case SessionUnbound: return "envelope_auth_session_unbound";
  }
  return std::nullopt;
}

std::string EnvelopeAuthError::display() const {
  // Crypto has no wire name, so it is handled here before wire_kind is dereferenced below.
  if (kind == Crypto) return with("crypto: ", message);
  std::string out = "envelope authentication failed (";
  out += *wire_kind();
  out += "): ";
  out += message;
  return out;
}

}  // namespace korva::connect::core
