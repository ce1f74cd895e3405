// ConnectHello: the first message of the protocol, sent once by each side. It
// names the sender, carries a fresh nonce, the sender's whole manifest, the
// protocol version and an Ed25519 signature. The readers check only the field
// rules below; the version, the peer binding, the signature and the answer to
// the dialer's nonce are judged by hello verification.
//
// Read from JSON text (a hello handed in by the host) and from JSON bytes (a
// transport message, strings checked for UTF-8); written as compact JSON.
#pragma once

#include <optional>

#include "schemas/common/error_envelope.hpp"
#include "schemas/connect/host_capability_manifest.hpp"
#include "schemas/engine/codec.hpp"

namespace korva::schemas {

using ConnectHelloExtensionsKey = ExtensionsKey;
using ConnectHelloNonce = NonceString;
using ConnectHelloPeerNonce = NonceString;
using ConnectHelloPeerId = NonEmptyString;
using ConnectHelloSignature = NonEmptyString;

struct ConnectHello {
  Extensions extensions;  // not covered by the signature
  HostCapabilityManifest host;
  ConnectHelloNonce nonce;
  ConnectHelloPeerId peer_id;
  std::optional<ConnectHelloPeerNonce> peer_nonce;  // null reads as absent
  NonZeroU64 protocol_version;
  ConnectHelloSignature signature;
  bool operator==(const ConnectHello&) const = default;
};

template <>
struct RecordTraits<ConnectHello> {
  static constexpr std::string_view name = "ConnectHello";
  static constexpr auto fields = std::make_tuple(
      required<&ConnectHello::extensions>("extensions"),
      required<&ConnectHello::host>("host"),
      required<&ConnectHello::nonce>("nonce"),
      required<&ConnectHello::peer_id>("peer_id"),
      optional<&ConnectHello::peer_nonce>("peer_nonce"),
      required<&ConnectHello::protocol_version>("protocol_version"),
      required<&ConnectHello::signature>("signature"));
};

KORVA_SCHEMAS_EXTERN(ConnectHello);

}  // namespace korva::schemas
