// ConnectSession: the session snapshot the serving side sends right after
// its reply hello. The receiver verifies its signature and peer binding on
// the received JSON value first and only then reads it into this record.
// The signature covers every field but `extensions` and itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/datetime.hpp"
#include "schemas/common/error_envelope.hpp"
#include "schemas/engine/codec.hpp"

namespace korva::schemas {

using ConnectSessionExtensionsKey = ExtensionsKey;
using ConnectSessionInitiatorPeerId = NonEmptyString;
using ConnectSessionResponderPeerId = NonEmptyString;
using ConnectSessionSessionId = NonEmptyString;
using ConnectSessionSignature = SignatureString;

struct ConnectSession {
  Extensions extensions;
  std::uint64_t initial_sequence = 0;
  ConnectSessionInitiatorPeerId initiator_peer_id;
  std::vector<std::string> negotiated_capabilities;
  json::DateTime opened_at;  // UTC; written with 0, 3, 6 or 9 fraction digits
  ConnectSessionResponderPeerId responder_peer_id;
  ConnectSessionSessionId session_id;
  ConnectSessionSignature signature;
  bool operator==(const ConnectSession&) const = default;
};

template <>
struct RecordTraits<ConnectSession> {
  static constexpr std::string_view name = "ConnectSession";
  static constexpr auto fields = std::make_tuple(
      required<&ConnectSession::extensions>("extensions"),
      required<&ConnectSession::initial_sequence>("initial_sequence"),
      required<&ConnectSession::initiator_peer_id>("initiator_peer_id"),
      required<&ConnectSession::negotiated_capabilities>("negotiated_capabilities"),
      required<&ConnectSession::opened_at>("opened_at"),
      required<&ConnectSession::responder_peer_id>("responder_peer_id"),
      required<&ConnectSession::session_id>("session_id"),
      required<&ConnectSession::signature>("signature"));
};

KORVA_SCHEMAS_EXTERN(ConnectSession);

}  // namespace korva::schemas
