// Signature verification on arbitrary input: the hello reader with hello
// verification, and the three envelope verifications (session snapshot,
// invoke request, invoke response). No crash, no hang, and no acceptance
// without a valid signature: the key is fixed and only a handful of messages
// were ever signed with it, so whatever verifies must carry the signed bytes
// of one of them. The signed bytes of an accepted message are rebuilt here by
// the generic canonical writer, independently of the verifier's own path.
//
// Seeds in fuzz/corpus/verify are the signed fixtures below, written out;
// run the target with KORVA_FUZZ_WRITE_SEEDS=<dir> to write them again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "connect/core/envelope_auth.hpp"
#include "connect/core/hello_crypto.hpp"
#include "connect/core/peer_id.hpp"
#include "json/canonical.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"
#include "schemas/connect/connect_hello.hpp"

using namespace korva;
using namespace korva::connect::core;

namespace {

// The session id every envelope fixture is signed under, and the session the request and response
// checks below are told to expect.
constexpr std::string_view kSession = "sess-fuzz-0001";
// The nonce both hello fixtures are signed with.
constexpr std::string_view kNonce = "ZnV6ei1kaWFsZXItbm9uY2U";
// One hello fixture carries this peer nonce and one carries none, so both forms of the hello have
// signed bytes in the set.
constexpr std::string_view kPeerNonce = "ZnV6ei1yZXBseS1ub25jZQ";

// Copies only the named members that exist in received, so a missing member is left out rather
// than written as null, and extra members in the input cannot change the rebuilt bytes. For
// example, {"a":1,"b":2} with names {"a","c"} gives {"a":1}.
json::Value object_of(const json::Value& received, std::initializer_list<std::string_view> names) {
  json::Object o;
  for (std::string_view n : names) {
    if (const json::Value* v = received.get(n)) o.insert_or_assign(std::string(n), *v);
  }
  return o;
}

// The signed object of each message kind, rebuilt from the received value.
std::string session_signed(const json::Value& v) {
  // Canonical writing fixes key order and number form, so any two values that agree on these
  // members give the same string, which is what the set lookup in must_be_signed compares.
  return json::to_canonical(object_of(v, {"session_id", "initiator_peer_id", "responder_peer_id",
                                          "opened_at", "negotiated_capabilities", "initial_sequence"}));
}
// "auth" is among the signed members, so a proof carried there is covered by the signature, and
// the two request fixtures get different signed bytes.
std::string request_signed(const json::Value& v) {
  return json::to_canonical(object_of(v, {"session_id", "sequence", "request_id", "op", "payload", "auth"}));
}
// Whichever of payload and error is absent is simply omitted from the rebuilt object.
std::string response_signed(const json::Value& v) {
  return json::to_canonical(object_of(v, {"session_id", "sequence", "request_id", "payload", "error"}));
}
// The hello's signed object is rebuilt from the parsed fields and the given peer id. It does not
// use the input text, so this check stays independent of the verifier.
std::string hello_signed(const schemas::ConnectHello& h, std::string_view peer_id) {
  json::Object o;
  o.insert_or_assign("host", schemas::to_value(h.host));
  o.insert_or_assign("nonce", json::Value(h.nonce.str()));
  o.insert_or_assign("peer_id", json::Value(std::string(peer_id)));
  if (h.peer_nonce) o.insert_or_assign("peer_nonce", json::Value(h.peer_nonce->str()));
  // Written as 1 whatever the hello says, so a hello can only match the set if it was signed with
  // this version.
  o.insert_or_assign("protocol_version", json::Value(1));
  return json::to_canonical(json::Value(std::move(o)));
}

// Holds the signer, its peer id, and a second peer id with no signer behind it. It also holds the
// set of rebuilt signed bytes and the compact text of each fixture message, in the order they are
// written as seeds.
struct Fixtures {
  HelloSigner signer;
  std::string peer_id;
  std::string other_peer_id;
  std::set<std::string> signed_bytes;
  std::vector<std::string> messages;  // the seeds
};

// Builds seven messages from a fixed seed: two hellos, one session, two requests and two
// responses. The key and peer ids are the same on every run, so the seed corpus stays usable.
Fixtures make_fixtures() {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0xA0 + i);
  Fixtures f{HelloSigner::from_seed(seed).value(), {}, {}, {}, {}};
  const SigningKey& key = f.signer.key();
  f.peer_id = f.signer.peer_id();
  // The second public key exists only to derive a peer id that differs from the signer's; no
  // fixture is signed for it.
  std::array<std::uint8_t, 32> other{};
  other.fill(0x42);
  f.other_peer_id = derive_peer_id_from_ed25519_pubkey(other);

  // The manifest includes a non-ASCII escape, a fraction and a null, so the signed hello bytes
  // exercise those canonical forms.
  const auto host = schemas::from_text<schemas::HostCapabilityManifest>(
                        R"({"authority":{"scope_key":"k"},"capabilities":["korva-baseline"],)"
                        R"("extensions":{"x":{"n":1.5,"s":"\u00e9"}},"host_id":"fuzz","namespaces":["ns"],)"
                        R"("roles":["r"],"schema_version":1,"tools":[{"capability_id":"tools.ns.t",)"
                        R"("description":"d","input":{"a":[1,null]},"op":"tools.ns.t","output":{},"schema_version":1}]})")
                        .value();
  for (auto pn : {std::optional<std::string_view>(), std::optional<std::string_view>(kPeerNonce)}) {
    const schemas::ConnectHello h = sign_hello_ed25519(f.signer, kNonce, host, pn).value();
    f.signed_bytes.insert(hello_signed(h, f.peer_id));
    f.messages.push_back(schemas::to_compact(h));
  }

  // The signer is the first peer and other_peer_id the second, matching the order the fuzz entry
  // passes them to verify_session_auth.
  SessionSignInput s{std::string(kSession), f.peer_id, f.other_peer_id, {"korva-baseline"}, 0,
                     json::DateTime{2024, 1, 2, 3, 4, 5, 120'000'000}};
  // The signed members are extracted from the written value in the same way the fuzz entry
  // extracts them from input.
  const json::Value session = schemas::to_value(authenticate_session(key, s, {}));
  f.signed_bytes.insert(session_signed(session));
  f.messages.push_back(json::to_compact(session));

  for (bool with_auth : {false, true}) {
    InvokeRequestSignInput r{std::string(kSession), "req-1", "tools.ns.t",
                             json::parse(R"({"arguments":{"q":"x","n":5}})").value(), 7, std::nullopt};
    if (with_auth) r.auth = json::parse(R"({"v":1,"sig":"s"})").value();
    const json::Value request = schemas::to_value(authenticate_invoke_request(key, r, {}));
    f.signed_bytes.insert(request_signed(request));
    f.messages.push_back(json::to_compact(request));
  }

  // One response carries a payload and one an error, under different request ids and sequences, so
  // both bodies appear in the set.
  InvokeResponseSignInput payload{std::string(kSession), "req-1", 7, json::parse(R"({"result":[1,2]})").value()};
  InvokeResponseSignInput error{std::string(kSession), "req-2", 8,
                                schemas::ErrorEnvelope{"INVALID_INPUT", {}, {}, "bad"}};
  for (const auto& in : {payload, error}) {
    const json::Value response = schemas::to_value(authenticate_invoke_response(key, in, {}));
    f.signed_bytes.insert(response_signed(response));
    f.messages.push_back(json::to_compact(response));
  }
  return f;
}

const Fixtures& fixtures() {
  // Built once per process on the first input rather than per input. A seed file that cannot be
  // opened is skipped, and the fixtures are still returned.
  static const Fixtures f = [] {
    Fixtures made = make_fixtures();
    if (const char* dir = std::getenv("KORVA_FUZZ_WRITE_SEEDS")) {
      for (std::size_t i = 0; i < made.messages.size(); ++i) {
        const std::string path = std::string(dir) + "/signed-" + std::to_string(i);
        if (std::FILE* out = std::fopen(path.c_str(), "wb")) {
          std::fwrite(made.messages[i].data(), 1, made.messages[i].size(), out);
          std::fclose(out);
        }
      }
    }
    return made;
  }();
  return f;
}

// Any accepted message whose rebuilt bytes are not exactly one of the signed texts is printed and
// stops the run.
void must_be_signed(const std::string& bytes) {
  if (fixtures().signed_bytes.count(bytes) == 0) {
    std::fprintf(stderr, "accepted without a valid signature: %s\n", bytes.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixtures& f = fixtures();
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The signer's public key; every verification below is made against it.
  const std::span<const std::uint8_t> pk = f.signer.key().public_key();

  // The hello path reads a ConnectHello record, and the envelope path below reads a generic value,
  // so one input can be tried on both.
  if (auto hello = schemas::from_bytes<schemas::ConnectHello>(in)) {
    // Each expectation is tried in turn, so a hello signed with or without the peer nonce is
    // checked under whichever one it verifies.
    for (auto expected : {std::optional<std::string_view>(), std::optional<std::string_view>(kPeerNonce)}) {
      if (verify_hello_ed25519(pk, f.peer_id, *hello, expected).ok()) {
        must_be_signed(hello_signed(*hello, f.peer_id));
      }
    }
    // Another authenticated peer never verifies with this key.
    if (verify_hello_ed25519(pk, f.other_peer_id, *hello, std::nullopt).ok()) std::abort();
  }

  auto value = json::parse_bytes(in);
  // Input that is not JSON cannot be an envelope, so it ends here.
  if (!value) return 0;
  if (verify_session_auth(pk, *value, f.peer_id, f.other_peer_id).ok()) {
    must_be_signed(session_signed(*value));
  }
  if (verify_invoke_request_auth(pk, *value, kSession).ok()) must_be_signed(request_signed(*value));
  if (verify_invoke_response_auth(pk, *value, kSession).ok()) {
    must_be_signed(response_signed(*value));
    // What verifies as a response has exactly one body.
    if (value->get("payload") != nullptr && value->get("error") != nullptr) std::abort();
  }
  return 0;
}
