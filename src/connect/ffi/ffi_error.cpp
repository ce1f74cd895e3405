/*
 * Encodes and decodes the boundary errors. Each writer puts the 1-based variant index as a signed
 * 32-bit value, followed by that variant's fields in order. Each reader takes the index back,
 * rebuilds the matching variant, and throws LiftError for an index it does not know. CoreError and
 * CoreInvokeError have writers only.
 */
#include "connect/ffi/ffi_error.hpp"

namespace korva::ffi {

namespace {
using OptText = Codec<ty::Optional<ty::Text>>;
}

void ErrorCodec<FfiError>::write(ValueWriter& w, const FfiError& e) {
  // When as_dial returns null the value must be Rejected, the variant's only other alternative, so
  // the std::get below cannot throw.
  if (const auto* d = e.as_dial()) {
    w.i32(1);
    w.bytes(d->kind);
    w.bytes(d->message);
  } else {
    const auto& r = std::get<FfiError::Rejected>(e.value);
    w.i32(2);
    w.bytes(r.code);
    w.bytes(r.message);
    // The optional fields go through the optional-text codec, whose tag tells an absent kind apart
    // from an empty one.
    OptText::write(w, r.kind);
    OptText::write(w, r.wire_code);
  }
}

FfiError ErrorCodec<FfiError>::read(ValueReader& r) {
  const std::int32_t index = r.read_i32();
  if (index == 1) {
    std::string kind = r.read_text();
    std::string message = r.read_text();
    return FfiError::dial(std::move(kind), std::move(message));
  }
  if (index == 2) {
    std::string code = r.read_text();
    std::string message = r.read_text();
    auto kind = OptText::read(r);
    auto wire_code = OptText::read(r);
    return FfiError::rejected(std::move(code), std::move(message), std::move(kind), std::move(wire_code));
  }
  throw LiftError("Invalid FfiError enum value: " + std::to_string(index));
}

void ErrorCodec<TransportError>::write(ValueWriter& w, const TransportError& e) {
  // Every kind other than Closed is written as Io with its message.
  if (e.kind == TransportError::Closed) {
    w.i32(1);
  } else {
    w.i32(2);
    w.bytes(e.message);
  }
}

TransportError ErrorCodec<TransportError>::read(ValueReader& r) {
  const std::int32_t index = r.read_i32();
  if (index == 1) return TransportError::closed();
  if (index == 2) return TransportError::io(r.read_text());
  throw LiftError("Invalid TransportError enum value: " + std::to_string(index));
}

void ErrorCodec<CoreError>::write(ValueWriter& w, const CoreError& e) {
  std::int32_t index = 0;
  // Only InvalidHelloSignature and NonceReplay carry no text. For example, NonceReplay writes just
  // 2, while HandshakeFailed writes 3 followed by its message.
  bool has_text = true;
  switch (e.kind) {
    case CoreError::InvalidHelloSignature: index = 1; has_text = false; break;
    case CoreError::NonceReplay: index = 2; has_text = false; break;
    case CoreError::HandshakeFailed: index = 3; break;
    case CoreError::InvalidNonce: index = 4; break;
    case CoreError::Crypto: index = 5; break;
    case CoreError::Canonicalization: index = 6; break;
    case CoreError::TokenInvalid: index = 7; break;
    case CoreError::ProtocolVersionMismatch: index = 8; break;
  }
  w.i32(index);
  if (has_text) w.bytes(e.message);
}

void ErrorCodec<CoreInvokeError>::write(ValueWriter& w, const CoreInvokeError& e) {
  switch (e.kind) {
    case CoreInvokeError::SequenceExhausted: w.i32(1); break;
    case CoreInvokeError::InboundSequenceMismatch:
      w.i32(2);
      // InboundSequenceMismatch writes expected as unsigned 64-bit, then actual as signed 64-bit.
      w.u64(e.expected);
      w.i64(e.actual);
      break;
    case CoreInvokeError::CorrelationMismatch: w.i32(3); break;
  }
}

}  // namespace korva::ffi
