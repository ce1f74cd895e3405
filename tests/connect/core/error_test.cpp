/*
 * Pins the exact display text of the core error types, built either through their named factories
 * or by brace construction from a kind and a detail string. Each test compares display() byte for
 * byte, so any change in wording, spacing or punctuation fails here. The envelope test also checks
 * which kinds carry a wire name.
 */
#include "connect/core/error.hpp"

#include <gtest/gtest.h>

namespace korva::connect::core {
namespace {

TEST(CoreErrorTest, DisplayTexts) {
  const std::pair<CoreError, std::string> cases[] = {
      {CoreError::invalid_hello_signature(), "hello signature invalid"},
      {CoreError::nonce_replay(), "hello nonce replayed"},
      {CoreError::handshake_failed("why"), "handshake failed: why"},
      {CoreError::handshake_failed(""), "handshake failed: "},
      {CoreError::protocol_version_mismatch("v"), "protocol version mismatch: v"},
      {CoreError::invalid_nonce("shorter than 16 characters"),
       "invalid hello nonce: shorter than 16 characters"},
      {CoreError::crypto("secret must be 32 bytes"), "crypto: secret must be 32 bytes"},
      {CoreError::canonicalization("x"), "JCS canonicalization failed: x"},
      {CoreError::token_invalid("{}\"q"), "capability token invalid: {}\"q"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.display(), text);
}

TEST(CoreInvokeErrorTest, DisplayTexts) {
  // The first argument is the expected sequence and the second the received one, but the text
  // prints the received value first. A negative received value is printed as is.
  EXPECT_EQ(CoreInvokeError::inbound_sequence_mismatch(3, -1).display(),
            "inbound sequence -1 is not the next expected 3");
  EXPECT_EQ(CoreInvokeError::inbound_sequence_mismatch(0, 5).display(),
            "inbound sequence 5 is not the next expected 0");
  EXPECT_EQ(CoreInvokeError::correlation_mismatch().display(), "request/response mismatch");
  const std::string exhausted = CoreInvokeError::sequence_exhausted().display();
  // The dash is an em dash (U+2014) with one blank on each side.
  EXPECT_EQ(exhausted, "sequence space exhausted \u2014 reopen session");
  // This is the UTF-8 byte count, not the character count: 25 bytes up to the blank before the
  // dash, 3 for the em dash, then 15 for the blank and the two words, 43 in all. A plain hyphen
  // would give 41.
  EXPECT_EQ(exhausted.size(), 43u);
}

TEST(ConnectErrorTest, DisplayTexts) {
  const std::pair<ConnectError, std::string> cases[] = {
      {ConnectError::peer_not_allowlisted("12D3KooWx"), "peer not in allowlist: 12D3KooWx"},
      {{ConnectError::InvalidHelloSignature, {}}, "hello signature invalid"},
      {{ConnectError::NonceReplay, {}}, "hello nonce replayed"},
      {{ConnectError::HandshakeFailed, "h"}, "handshake failed: h"},
      {{ConnectError::ProtocolVersionMismatch, "p"}, "protocol version mismatch: p"},
      {ConnectError::transport("CSPRNG failure: boom"), "transport: CSPRNG failure: boom"},
      {{ConnectError::InvalidConfig, "c"}, "invalid config: c"},
      {{ConnectError::TokenInvalid, "t"}, "capability token invalid: t"},
      {{ConnectError::Timeout, "server hello"}, "timed out waiting for server hello"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.display(), text);
}

TEST(EnvelopeAuthErrorTest, DisplayTextsAndWireKinds) {
  struct Case {
    EnvelopeAuthError::Kind kind;
    std::optional<std::string_view> wire;
    std::string text;
  };
  // Crypto has no wire kind. Each other kind's wire name also appears in parentheses in its
  // display text, ahead of the detail.
  const Case cases[] = {
      {EnvelopeAuthError::Crypto, std::nullopt, "crypto: m"},
      {EnvelopeAuthError::Missing, "envelope_auth_missing",
       "envelope authentication failed (envelope_auth_missing): m"},
      {EnvelopeAuthError::Invalid, "envelope_auth_invalid",
       "envelope authentication failed (envelope_auth_invalid): m"},
      {EnvelopeAuthError::SessionUnbound, "envelope_auth_session_unbound",
       "envelope authentication failed (envelope_auth_session_unbound): m"},
  };
  for (const auto& c : cases) {
    const EnvelopeAuthError e{c.kind, "m"};
    EXPECT_EQ(e.wire_kind(), c.wire);
    EXPECT_EQ(e.display(), c.text);
  }
}

}  // namespace
}  // namespace korva::connect::core
