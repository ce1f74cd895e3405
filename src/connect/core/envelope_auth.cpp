/*
 * Builds and checks signatures for session, invoke-request and invoke-response envelopes. Signing
 * writes a typed input's signed members as canonical JSON with CanonicalObjectWriter, signs those
 * bytes with a SigningKey, and assembles the schema record with the signature and converted
 * extensions. Verification works on the parsed received value. prepare checks the signature
 * member, the response body rule and the member set against a Shape, then rewrites the signed
 * members canonically from the received values. verify_envelope then checks the key, the signature
 * and finally the binding callback. Both sides must emit identical bytes, so every writer emits
 * members in sorted name order.
 */
#include "connect/core/envelope_auth.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "connect/core/base64url.hpp"
#include "json/canonical.hpp"
#include "schemas/engine/record.hpp"

namespace korva::connect::core {

namespace {

// ---- canonical writing of a flat top-level object --------------------------
// The top-level member names of every envelope are ASCII, so byte order and
// UTF-16 order agree; callers emit members in that order. Names, plain
// strings and exact integers are appended directly; everything else goes
// through the canonical writer.
class CanonicalObjectWriter {
 public:
  // Appends to the caller's string and keeps only a first-member flag, so one writer serves one
  // object, and finish must be called once at the end.
  explicit CanonicalObjectWriter(std::string& out) : out_(out) {}
  void key(std::string_view name) {  // `name`: ASCII with nothing to escape
    // The first key opens the object and later ones add a comma: key("op") then key("sequence")
    // yields {"op":...,"sequence":.
    out_ += first_ ? "{\"" : ",\"";
    first_ = false;
    // The name is copied raw and the writer never reorders, so the caller must emit members in
    // sorted order.
    out_ += name;
    out_ += "\":";
  }
  void string(std::string_view name, std::string_view v) {
    key(name);
    write_string(v);
  }
  void write_string(std::string_view v) {
    // Only '"', '\\' and the C0 controls are escaped in canonical JSON.
    const bool plain = std::none_of(v.begin(), v.end(), [](char c) {
      return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
    if (plain) {
      out_ += '"';
      out_ += v;
      out_ += '"';
    } else {
      json::write_canonical_string(v, out_);
    }
  }
  template <class I>
  void integer(std::string_view name, I i) {
    key(name);
    // Integers of magnitude up to 2^53 are exact doubles written as plain
    // integers; larger ones are rounded like every JSON number.
    constexpr I kExact = I{1} << 53;
    // kExact is 9007199254740992. For example, 9007199254740993 exceeds it, goes through a double
    // and is written as 9007199254740992, the same path a verifier takes for a parsed integer. The
    // negative bound is skipped for unsigned types.
    if (i <= kExact && (std::is_unsigned_v<I> || i >= -kExact)) {
      // 24 bytes hold any 64-bit integer in decimal, which is at most 20 characters including a
      // minus sign.
      char buf[24];
      out_.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, i).ptr - buf));
    } else {
      json::write_canonical_number(static_cast<double>(i), out_);
    }
  }
  void value(std::string_view name, const json::Value& v) {
    // Strings and integers take the same direct paths as typed inputs, so signer and verifier
    // write identical bytes. Every other kind goes through write_canonical.
    switch (v.kind()) {
      case json::Kind::string: string(name, v.as_string()); return;
      case json::Kind::u64: integer(name, v.as_u64()); return;
      case json::Kind::i64: integer(name, v.as_i64()); return;
      default:
        key(name);
        json::write_canonical(v, out_);
    }
  }
  // An object with no members still closes correctly, as {}.
  void finish() { out_ += first_ ? "{}" : "}"; }

 private:
  std::string& out_;
  bool first_ = true;
};

// A value the caller guarantees to pass its check (see the header).
template <class T>
T checked(std::string_view field, std::string_view text) {
  // On failure it throws std::invalid_argument with the field name prefixed, e.g. "session_id: "
  // followed by the validator's message.
  auto r = T::from_str(text);
  if (!r) throw std::invalid_argument(std::string(field) + ": " + r.error().message);
  return std::move(r).value();
}

// ---- the envelope shapes ---------------------------------------------------

struct Shape {
  // Every member name a received envelope may have.
  std::span<const std::string_view> allowed;
  // Signed members that must be present, in the order a missing one is named.
  std::span<const std::string_view> required;
  // Members that are signed when present (beyond `required`).
  std::span<const std::string_view> optional_signed;
  // Marks the response shape, which adds the one-of payload/error rule before the member-set
  // check.
  bool response = false;
};

constexpr std::array<std::string_view, 8> kSessionAllowed{
    "session_id",          "initiator_peer_id", "responder_peer_id", "opened_at",
    "negotiated_capabilities", "initial_sequence", "signature",         "extensions"};
// Order here decides which missing member is named first. signature and extensions are allowed but
// never signed.
constexpr std::array<std::string_view, 6> kSessionRequired{
    "session_id", "initiator_peer_id",       "responder_peer_id",
    "opened_at",  "negotiated_capabilities", "initial_sequence"};

constexpr std::array<std::string_view, 8> kRequestAllowed{
    "session_id", "sequence", "request_id", "op", "payload", "auth", "signature", "extensions"};
constexpr std::array<std::string_view, 5> kRequestRequired{"session_id", "sequence", "request_id",
                                                           "op", "payload"};
// auth is allowed and signed only when present, so a request without it still verifies.
constexpr std::array<std::string_view, 1> kRequestOptional{"auth"};

constexpr std::array<std::string_view, 7> kResponseAllowed{
    "session_id", "sequence", "request_id", "payload", "error", "signature", "extensions"};
constexpr std::array<std::string_view, 3> kResponseRequired{"session_id", "sequence",
                                                            "request_id"};
// Exactly one of these two is present once step 2 has passed.
constexpr std::array<std::string_view, 2> kResponseBody{"payload", "error"};

constexpr Shape kSessionShape{kSessionAllowed, kSessionRequired, {}, false};
constexpr Shape kRequestShape{kRequestAllowed, kRequestRequired, kRequestOptional, false};
// For responses the body pair stands in optional_signed. Step 2 has already ensured exactly one of
// them is present, so exactly one gets signed.
constexpr Shape kResponseShape{kResponseAllowed, kResponseRequired, kResponseBody, true};

bool contains(std::span<const std::string_view> list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

EnvelopeAuthError auth_error(EnvelopeAuthError::Kind kind, std::string message) {
  return EnvelopeAuthError{kind, std::move(message)};
}

// Step 1: the signature member, strictly decoded to 64 bytes.
Result<SignatureBytes, EnvelopeAuthError> require_signature(const json::Value& received) {
  const json::Value* member = received.get("signature");
  const std::optional<std::string_view> text = member != nullptr ? member->if_string() : std::nullopt;
  // An absent member, a non-string value and an empty string are all reported as Missing.
  if (!text || text->empty()) {
    return unexpected(auth_error(EnvelopeAuthError::Missing, "envelope is missing a signature"));
  }
  if (auto sig = decode_signature_text(*text)) return *sig;
  // Tell a malformed text from a well-formed one of the wrong length.
  if (!base64url_decode(*text)) {
    return unexpected(auth_error(EnvelopeAuthError::Invalid, "signature is not valid base64url"));
  }
  return unexpected(auth_error(EnvelopeAuthError::Invalid,
                               "signature is not 64 bytes (86-char base64url expected)"));
}

// Step 3: the member set against the allowed and required lists.
Result<void, EnvelopeAuthError> assert_wire_keys(const json::Object& received, const Shape& shape) {
  for (const auto& m : received) {  // sorted by name bytes
    // With two unknown keys, the one with the smaller name is the one reported.
    if (!contains(shape.allowed, m.key)) {
      return unexpected(auth_error(EnvelopeAuthError::Invalid,
                                   "unknown key " + m.key.str() + " in signed envelope (field-set drift)"));
    }
  }
  // Required names are checked in Shape order: a request missing both op and payload reports op.
  for (std::string_view name : shape.required) {
    if (!received.contains(name)) {
      return unexpected(
          auth_error(EnvelopeAuthError::Invalid, "missing signed field " + std::string(name)));
    }
  }
  return {};
}

struct Prepared {
  SignatureBytes signature;
  std::string signed_bytes;
};

// Steps 1 to 3 and the canonical bytes of the signed object (step 4).
Result<Prepared, EnvelopeAuthError> prepare(const json::Value& received, const Shape& shape) {
  auto sig = require_signature(received);
  if (!sig) return unexpected(std::move(sig).error());
  const json::Object& obj = received.as_object();  // an object: step 1 found a member

  // Both present or both absent compare equal and fail. A response with neither body is refused
  // here, before the member-set check.
  if (shape.response && obj.contains("payload") == obj.contains("error")) {
    return unexpected(auth_error(EnvelopeAuthError::Invalid,
                                 "invoke response must carry exactly one of payload or error"));
  }
  if (auto keys = assert_wire_keys(obj, shape); !keys) return unexpected(std::move(keys).error());

  // The signed object, written straight from the received values in name
  // order (all names are ASCII, so byte order is the canonical order).
  Prepared p{*sig, {}};
  CanonicalObjectWriter w(p.signed_bytes);
  for (const auto& m : obj) {
    // Only signed members go into the bytes, so signature, extensions and any other
    // allowed-but-unsigned member are dropped. Changing extensions therefore never breaks a
    // signature.
    if (contains(shape.required, m.key) || contains(shape.optional_signed, m.key)) {
      // The received name is written unescaped. This is valid because it already matched an ASCII
      // name in the allowed list.
      w.value(m.key, m.value);
    }
  }
  w.finish();
  return p;
}

// Step 5 with a checked key.
Result<void, EnvelopeAuthError> verify_prepared(const VerifyingKey& key, const Prepared& p) {
  if (!key.verify(p.signed_bytes, p.signature)) {
    return unexpected(auth_error(EnvelopeAuthError::Invalid, "signature does not verify"));
  }
  return {};
}

std::string_view string_or_marker(const json::Value* v) {
  const auto s = v != nullptr ? v->if_string() : std::nullopt;
  // A null pointer takes the same branch, so an absent member also shows the marker.
  return s ? *s : std::string_view("<non-string>");
}

Result<void, EnvelopeAuthError> bind_session(const json::Value& received,
                                             std::string_view expected_initiator,
                                             std::string_view expected_responder) {
  const json::Value* ini = received.get("initiator_peer_id");
  const json::Value* res = received.get("responder_peer_id");
  // Both ids must be present strings and match exactly, so a session with initiator and responder
  // swapped fails.
  const bool ok = ini != nullptr && ini->is_string() && ini->as_string() == expected_initiator &&
                  res != nullptr && res->is_string() && res->as_string() == expected_responder;
  if (ok) return {};
  std::string m = "session peer ids (";
  m += string_or_marker(ini);
  m += ", ";
  m += string_or_marker(res);
  m += ") do not match the authenticated hellos (";
  m += expected_initiator;
  m += ", ";
  m += expected_responder;
  m += ')';
  return unexpected(auth_error(EnvelopeAuthError::SessionUnbound, std::move(m)));
}

Result<void, EnvelopeAuthError> bind_session_id(const json::Value& received,
                                                std::string_view bound_session_id) {
  const json::Value* sid = received.get("session_id");
  if (sid != nullptr && sid->is_string() && sid->as_string() == bound_session_id) return {};
  std::string m = "session_id ";
  m += string_or_marker(sid);
  m += " is not bound to session ";
  m += bound_session_id;
  return unexpected(auth_error(EnvelopeAuthError::SessionUnbound, std::move(m)));
}

// The whole verification: steps 1-3 first, then the key (bytes overloads
// check it only now, so a bad key never hides a malformed message), then the
// signature and the binding.
template <class Key, class Bind>
Result<void, EnvelopeAuthError> verify_envelope(const Key& key, const json::Value& received,
                                                const Shape& shape, Bind bind) {
  auto prepared = prepare(received, shape);
  if (!prepared) return unexpected(std::move(prepared).error());
  // if constexpr picks at compile time. A VerifyingKey was checked when it was made. A byte span
  // is checked now, and its failure becomes a Crypto auth error carrying the key error's message.
  if constexpr (std::is_same_v<Key, VerifyingKey>) {
    if (auto r = verify_prepared(key, *prepared); !r) return r;
  } else {
    auto vk = VerifyingKey::from_bytes(key);
    if (!vk) return unexpected(auth_error(EnvelopeAuthError::Crypto, std::move(vk).error().message));
    if (auto r = verify_prepared(*vk, *prepared); !r) return r;
  }
  // Binding runs only after the signature verified, so the ids it compares are signed ones.
  return bind(received);
}

}  // namespace

// ---- shared helpers --------------------------------------------------------

schemas::Extensions convert_extensions(const ExtensionsInput& extensions) {
  // std::map iterates in key order, so when several keys are bad, the smallest one is named in the
  // exception.
  schemas::Extensions out;
  for (const auto& [k, v] : extensions) {
    auto key = schemas::ExtensionsKey::from_str(k);
    if (!key) throw std::invalid_argument("extension key does not match the key pattern: " + k);
    out.emplace(std::move(key).value(), v);
  }
  return out;
}

// ---- canonical bytes of typed inputs ---------------------------------------

std::string canonical_signed_bytes(const SessionSignInput& in) {
  std::string out;
  CanonicalObjectWriter w(out);
  // Members are written by hand in sorted order. initial_sequence precedes initiator_peer_id
  // because the names first differ at the seventh character, where 'l' is less than 't'.
  w.integer("initial_sequence", in.initial_sequence);
  w.string("initiator_peer_id", in.initiator_peer_id);
  w.key("negotiated_capabilities");
  // The capability list keeps the given order rather than being sorted; an empty list gives []. A
  // verifier rewrites the received array through write_canonical, which under RFC 8785 keeps array
  // order.
  out += '[';
  for (std::size_t i = 0; i < in.negotiated_capabilities.size(); ++i) {
    if (i != 0) out += ',';
    w.write_string(in.negotiated_capabilities[i]);
  }
  out += ']';
  // The timestamp is signed as its formatted text, so opened_at must arrive as exactly that string
  // to verify.
  w.string("opened_at", json::format_datetime(in.opened_at));
  w.string("responder_peer_id", in.responder_peer_id);
  w.string("session_id", in.session_id);
  w.finish();
  return out;
}

std::string canonical_signed_bytes(const InvokeRequestSignInput& in) {
  std::string out;
  CanonicalObjectWriter w(out);
  // An absent auth writes no member at all, while a present JSON null is written as "auth":null
  // and signed.
  if (in.auth) w.value("auth", *in.auth);
  w.string("op", in.op);
  w.value("payload", in.payload);
  w.string("request_id", in.request_id);
  w.integer("sequence", in.sequence);
  w.string("session_id", in.session_id);
  w.finish();
  return out;
}

namespace {
std::string canonical_response_bytes(const InvokeResponseSignInput& in, const json::Value& body) {
  std::string out;
  CanonicalObjectWriter w(out);
  w.value(in.body.index() == 0 ? "payload" : "error", body);  // both sort before the rest
  w.string("request_id", in.request_id);
  w.integer("sequence", in.sequence);
  w.string("session_id", in.session_id);
  w.finish();
  return out;
}
}  // namespace

std::string canonical_signed_bytes(const InvokeResponseSignInput& in) {
  if (const auto* payload = std::get_if<0>(&in.body)) return canonical_response_bytes(in, *payload);
  // The error envelope is first turned into its wire value, so the signed bytes match what a
  // verifier finds in the error member.
  return canonical_response_bytes(in, schemas::to_value(std::get<1>(in.body)));
}

// ---- signing ---------------------------------------------------------------

schemas::ConnectSession authenticate_session(const SigningKey& key, SessionSignInput in,
                                             const ExtensionsInput& extensions) {
  // Extensions are converted first, so a bad extension key throws before any signature is made.
  schemas::Extensions ext = convert_extensions(extensions);
  // The signature is computed before the ids are validated into schema types, so a bad id throws
  // after signing but before any record is returned.
  const std::string signature = key.sign_to_text(canonical_signed_bytes(in));
  // Aggregate initialisation follows the record's declaration order, not the signed order.
  // negotiated_capabilities is moved in only after the signed bytes no longer need it.
  return schemas::ConnectSession{
      std::move(ext),
      in.initial_sequence,
      checked<schemas::ConnectSessionInitiatorPeerId>("initiator_peer_id", in.initiator_peer_id),
      std::move(in.negotiated_capabilities),
      in.opened_at,
      checked<schemas::ConnectSessionResponderPeerId>("responder_peer_id", in.responder_peer_id),
      checked<schemas::ConnectSessionSessionId>("session_id", in.session_id),
      checked<schemas::ConnectSessionSignature>("signature", signature),
  };
}

schemas::ConnectInvokeRequest authenticate_invoke_request(const SigningKey& key,
                                                          InvokeRequestSignInput in,
                                                          const ExtensionsInput& extensions) {
  schemas::Extensions ext = convert_extensions(extensions);
  const std::string signature = key.sign_to_text(canonical_signed_bytes(in));
  // auth is moved into the record as given, a present null included.
  return schemas::ConnectInvokeRequest{
      std::move(in.auth),
      std::move(ext),
      checked<schemas::ConnectInvokeRequestOp>("op", in.op),
      std::move(in.payload),
      checked<schemas::ConnectInvokeRequestRequestId>("request_id", in.request_id),
      in.sequence,
      checked<schemas::ConnectInvokeRequestSessionId>("session_id", in.session_id),
      checked<schemas::ConnectInvokeRequestSignature>("signature", signature),
  };
}

schemas::ConnectInvokeResponse authenticate_invoke_response(const SigningKey& key,
                                                            InvokeResponseSignInput in,
                                                            const ExtensionsInput& extensions) {
  schemas::Extensions ext = convert_extensions(extensions);
  // Each body branch signs before building its own variant, so the payload is moved into the
  // record only after its bytes were written.
  if (auto* payload = std::get_if<0>(&in.body)) {
    const std::string signature = key.sign_to_text(canonical_response_bytes(in, *payload));
    return schemas::ConnectInvokeResponse{schemas::ConnectInvokeResponseVariant0{
        std::move(ext),
        std::move(*payload),
        std::move(in.request_id),
        in.sequence,
        std::move(in.session_id),
        checked<schemas::ConnectInvokeResponseVariant0Signature>("signature", signature),
    }};
  }
  auto& error = std::get<1>(in.body);
  const std::string signature =
      key.sign_to_text(canonical_response_bytes(in, schemas::to_value(error)));
  return schemas::ConnectInvokeResponse{schemas::ConnectInvokeResponseVariant1{
      std::move(error),
      std::move(ext),
      std::move(in.request_id),
      in.sequence,
      std::move(in.session_id),
      checked<schemas::ConnectInvokeResponseVariant1Signature>("signature", signature),
  }};
}

Result<schemas::ConnectSession, CoreError> authenticate_session(std::span<const std::uint8_t> secret,
                                                    SessionSignInput input,
                                                    const ExtensionsInput& extensions) {
  // The seed is expanded on every call, and the temporary key's destructor wipes the secret when
  // this function returns.
  auto key = SigningKey::from_seed(secret);
  if (!key) return unexpected(std::move(key).error());
  return authenticate_session(*key, std::move(input), extensions);
}

Result<schemas::ConnectInvokeRequest, CoreError> authenticate_invoke_request(std::span<const std::uint8_t> secret,
                                                           InvokeRequestSignInput input,
                                                           const ExtensionsInput& extensions) {
  auto key = SigningKey::from_seed(secret);
  if (!key) return unexpected(std::move(key).error());
  return authenticate_invoke_request(*key, std::move(input), extensions);
}

Result<schemas::ConnectInvokeResponse, CoreError> authenticate_invoke_response(std::span<const std::uint8_t> secret,
                                                            InvokeResponseSignInput input,
                                                            const ExtensionsInput& extensions) {
  auto key = SigningKey::from_seed(secret);
  if (!key) return unexpected(std::move(key).error());
  return authenticate_invoke_response(*key, std::move(input), extensions);
}

// ---- verification ----------------------------------------------------------

Result<void, EnvelopeAuthError> verify_session_auth(std::span<const std::uint8_t> public_key,
                                                    const json::Value& received,
                                                    std::string_view expected_initiator_peer_id,
                                                    std::string_view expected_responder_peer_id) {
  // The lambda captures the expected ids by reference. It runs before verify_envelope returns, so
  // the views stay valid.
  return verify_envelope(public_key, received, kSessionShape, [&](const json::Value& v) {
    return bind_session(v, expected_initiator_peer_id, expected_responder_peer_id);
  });
}

Result<void, EnvelopeAuthError> verify_session_auth(const VerifyingKey& key,
                                                    const json::Value& received,
                                                    std::string_view expected_initiator_peer_id,
                                                    std::string_view expected_responder_peer_id) {
  return verify_envelope(key, received, kSessionShape, [&](const json::Value& v) {
    return bind_session(v, expected_initiator_peer_id, expected_responder_peer_id);
  });
}

Result<void, EnvelopeAuthError> verify_invoke_request_auth(std::span<const std::uint8_t> public_key,
                                                           const json::Value& received,
                                                           std::string_view bound_session_id) {
  // Requests and responses share the session_id binding and differ only in their Shape.
  return verify_envelope(public_key, received, kRequestShape,
                         [&](const json::Value& v) { return bind_session_id(v, bound_session_id); });
}

Result<void, EnvelopeAuthError> verify_invoke_request_auth(const VerifyingKey& key,
                                                           const json::Value& received,
                                                           std::string_view bound_session_id) {
  return verify_envelope(key, received, kRequestShape,
                         [&](const json::Value& v) { return bind_session_id(v, bound_session_id); });
}

Result<void, EnvelopeAuthError> verify_invoke_response_auth(
    std::span<const std::uint8_t> public_key, const json::Value& received,
    std::string_view bound_session_id) {
  return verify_envelope(public_key, received, kResponseShape,
                         [&](const json::Value& v) { return bind_session_id(v, bound_session_id); });
}

Result<void, EnvelopeAuthError> verify_invoke_response_auth(const VerifyingKey& key,
                                                            const json::Value& received,
                                                            std::string_view bound_session_id) {
  // This overload skips step 4, so a key reused across many responses is point-checked only once,
  // when it is made.
  return verify_envelope(key, received, kResponseShape,
                         [&](const json::Value& v) { return bind_session_id(v, bound_session_id); });
}

}  // namespace korva::connect::core
