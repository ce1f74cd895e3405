// FfiError: the one error of the exported connection objects, their
// constructors and the host's tool and ports handlers; and the boundary
// forms of the other declared errors (ffi::TransportError, ffi::CoreError,
// ffi::CoreInvokeError), which are the library's own error types written
// with the boundary's variant indexes.
//
// Encoding: the variant index as a signed 32-bit big-endian integer from 1,
// then the fields in order (texts with their 32-bit length, optional texts
// behind a tag byte).
//   FfiError        1 Dial {kind, message}, 2 Rejected {code, message, kind?, wire_code?}
//   TransportError  1 Closed, 2 Io {message}
//   CoreError       1 InvalidHelloSignature, 2 NonceReplay, 3 HandshakeFailed {reason},
//                   4 InvalidNonce, 5 Crypto, 6 Jcs, 7 TokenInvalid {message},
//                   8 ProtocolVersionMismatch {reason} (last, so the others keep their indexes)
//   CoreInvokeError 1 SequenceExhausted, 2 InboundSequenceMismatch {expected u64, actual i64},
//                   3 CorrelationMismatch
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "connect/core/error.hpp"
#include "connect/ffi/value_codec.hpp"
#include "connect/transport/transport_error.hpp"

namespace korva::ffi {

struct FfiError {
  struct Dial {
    std::string kind;  // "config", "handshake", "protocol_version_mismatch", "timeout"
    std::string message;
    bool operator==(const Dial&) const = default;
  };
  struct Rejected {
    std::string code;  // a reject code's wire text when the library builds it
    std::string message;
    std::optional<std::string> kind;
    std::optional<std::string> wire_code;
    bool operator==(const Rejected&) const = default;
  };
  std::variant<Dial, Rejected> value;

  static FfiError dial(std::string kind, std::string message) {
    return FfiError{Dial{std::move(kind), std::move(message)}};
  }
  static FfiError rejected(std::string code, std::string message, std::optional<std::string> kind = std::nullopt,
                           std::optional<std::string> wire_code = std::nullopt) {
    return FfiError{Rejected{std::move(code), std::move(message), std::move(kind), std::move(wire_code)}};
  }
  const Dial* as_dial() const noexcept { return std::get_if<Dial>(&value); }
  const Rejected* as_rejected() const noexcept { return std::get_if<Rejected>(&value); }
  bool operator==(const FfiError&) const = default;
};

using TransportError = connect::remote::TransportError;
using CoreError = connect::core::CoreError;
using CoreInvokeError = connect::core::CoreInvokeError;

template <>
struct ErrorCodec<FfiError> {
  static void write(ValueWriter& w, const FfiError& e);
  // Reading failures: "Invalid FfiError enum value: {}", the tag and buffer
  // texts of the value reader.
  static FfiError read(ValueReader& r);
};
template <>
struct ErrorCodec<TransportError> {
  static void write(ValueWriter& w, const TransportError& e);
  static TransportError read(ValueReader& r);  // "Invalid TransportError enum value: {}"
};
template <>
struct ErrorCodec<CoreError> {
  static void write(ValueWriter& w, const CoreError& e);
};
template <>
struct ErrorCodec<CoreInvokeError> {
  static void write(ValueWriter& w, const CoreInvokeError& e);
};

// The encoded bytes of a declared error (what status 1 carries).
template <class E>
std::string write_error(const E& e) {
  ValueWriter w;
  ErrorCodec<E>::write(w, e);
  return w.take();
}
// Reads one whole error buffer; LiftError when it cannot be read.
template <class E>
E read_error(std::string_view bytes) {
  ValueReader r(bytes);
  E e = ErrorCodec<E>::read(r);
  r.finish();
  return e;
}

}  // namespace korva::ffi
