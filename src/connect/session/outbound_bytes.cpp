#include "connect/session/outbound_bytes.hpp"

#include <stdexcept>
#include <string_view>
#include <utility>
#include <variant>

#include "connect/transport/limits.hpp"
#include "schemas/common/constrained.hpp"
#include "schemas/engine/codec.hpp"

namespace korva::connect::remote {

namespace {

// Stands in the signature's place until the message is signed: as long as a
// signature text, and made of characters the writer copies unchanged (as it
// does every signature character).
const schemas::SignatureString& placeholder() {
  static const schemas::SignatureString text =
      schemas::SignatureString::from_str(std::string(core::kSignatureTextBytes, '.')).value();
  return text;
}

// Writes `signature` over the placeholder in bytes written with it. The
// signature is the last member of a signed message's compact form, so the
// bytes end with "signature":"<placeholder>"}.
void fill_signature(Bytes& bytes, std::string_view signature) {
  static const std::string tail = "\"signature\":\"" + placeholder().str() + "\"}";
  if (signature.size() != core::kSignatureTextBytes || !std::string_view(bytes).ends_with(tail)) {
    throw std::logic_error("a signed message's compact form ends with its signature");
  }
  bytes.replace(bytes.size() - core::kSignatureTextBytes - 2, core::kSignatureTextBytes, signature);
}

schemas::NonEmptyString non_empty(std::string_view field, std::string_view text) {
  auto checked = schemas::NonEmptyString::from_str(text);
  if (!checked.ok()) throw std::invalid_argument(std::string(field) + ": " + checked.error().message);
  return std::move(checked).value();
}

// The response with the body moved out of `input` and the placeholder as its
// signature.
schemas::ConnectInvokeResponse unsigned_response(core::InvokeResponseSignInput& input) {
  if (auto* payload = std::get_if<0>(&input.body)) {
    return {schemas::ConnectInvokeResponseVariant0{
        {}, std::move(*payload), input.request_id, input.sequence, input.session_id, placeholder()}};
  }
  return {schemas::ConnectInvokeResponseVariant1{
      std::move(std::get<1>(input.body)), {}, input.request_id, input.sequence, input.session_id, placeholder()}};
}

// Puts the body of `response` back into `input`.
void give_body_back(schemas::ConnectInvokeResponse& response, core::InvokeResponseSignInput& input) {
  if (auto* ok = std::get_if<0>(&response.value)) {
    input.body.emplace<0>(std::move(ok->payload));
  } else {
    input.body.emplace<1>(std::move(std::get<1>(response.value).error));
  }
}

const std::string& signature_of(const schemas::ConnectInvokeResponse& response) {
  return std::visit([](const auto& r) -> const std::string& { return r.signature.str(); }, response.value);
}

// The signed bytes of `input`, or none when they would exceed the limit;
// `size` receives their size either way.
std::optional<Bytes> fitting_response(core::InvokeResponseSignInput input, const core::SigningKey& key,
                                      std::size_t& size) {
  schemas::ConnectInvokeResponse response = unsigned_response(input);
  Bytes bytes;
  bytes.reserve(128);
  schemas::write_compact(response, bytes);
  size = bytes.size();
  if (bytes.size() > kMaxInboundMessageBytes) return std::nullopt;
  give_body_back(response, input);
  fill_signature(bytes, signature_of(core::authenticate_invoke_response(key, std::move(input), {})));
  return bytes;
}

}  // namespace

Result<SignedRequest, std::string> request_bytes(const core::SigningKey& key, core::InvokeRequestSignInput input) {
  schemas::ConnectInvokeRequest request{std::move(input.auth),
                                        {},
                                        non_empty("op", input.op),
                                        std::move(input.payload),
                                        non_empty("request_id", input.request_id),
                                        input.sequence,
                                        non_empty("session_id", input.session_id),
                                        placeholder()};
  Bytes bytes;
  bytes.reserve(128);
  schemas::write_compact(request, bytes);
  if (bytes.size() > kMaxInboundMessageBytes) return unexpected(outbound_message_too_large("request", bytes.size()));
  input.auth = std::move(request.auth);
  input.payload = std::move(request.payload);
  SignedRequest out{core::authenticate_invoke_request(key, std::move(input), {}), std::move(bytes)};
  fill_signature(out.bytes, out.request.signature.str());
  return out;
}

std::optional<Bytes> response_bytes(core::InvokeResponseSignInput input, const core::SigningKey& key) {
  core::InvokeResponseSignInput replacement{input.session_id, input.request_id, input.sequence, json::Value()};
  std::size_t size = 0;
  if (std::optional<Bytes> bytes = fitting_response(std::move(input), key, size)) return bytes;
  schemas::ErrorEnvelope envelope;
  envelope.code = "INTERNAL_ERROR";
  envelope.message = "response encode failed: " + outbound_message_too_large("response", size);
  replacement.body = std::move(envelope);
  return fitting_response(std::move(replacement), key, size);
}

}  // namespace korva::connect::remote
