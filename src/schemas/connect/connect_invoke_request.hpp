// ConnectInvokeRequest: the signed envelope of one call within a session,
// sent by either side. It is only built and written here: a received request
// stays a parsed JSON value, checked member by member by envelope
// verification, so no reader into the record is needed.
#pragma once

#include <cstdint>
#include <optional>

#include "json/value.hpp"
#include "schemas/common/error_envelope.hpp"
#include "schemas/engine/codec.hpp"

namespace korva::schemas {

using ConnectInvokeRequestExtensionsKey = ExtensionsKey;
using ConnectInvokeRequestOp = NonEmptyString;
using ConnectInvokeRequestRequestId = NonEmptyString;
using ConnectInvokeRequestSessionId = NonEmptyString;
using ConnectInvokeRequestSignature = SignatureString;

struct ConnectInvokeRequest {
  // A capability-token proof when the dialer holds one. Present JSON null is
  // written as null (and signed); absent is left out.
  std::optional<json::Value> auth;
  Extensions extensions;  // not signed
  ConnectInvokeRequestOp op;
  json::Value payload;
  ConnectInvokeRequestRequestId request_id;
  std::int64_t sequence = 0;
  ConnectInvokeRequestSessionId session_id;
  ConnectInvokeRequestSignature signature;
  bool operator==(const ConnectInvokeRequest&) const = default;
};

template <>
struct RecordTraits<ConnectInvokeRequest> {
  static constexpr std::string_view name = "ConnectInvokeRequest";
  static constexpr auto fields = std::make_tuple(
      optional<&ConnectInvokeRequest::auth>("auth"),
      required<&ConnectInvokeRequest::extensions>("extensions"),
      required<&ConnectInvokeRequest::op>("op"),
      required<&ConnectInvokeRequest::payload>("payload"),
      required<&ConnectInvokeRequest::request_id>("request_id"),
      required<&ConnectInvokeRequest::sequence>("sequence"),
      required<&ConnectInvokeRequest::session_id>("session_id"),
      required<&ConnectInvokeRequest::signature>("signature"));
};

KORVA_SCHEMAS_EXTERN(ConnectInvokeRequest);

}  // namespace korva::schemas
