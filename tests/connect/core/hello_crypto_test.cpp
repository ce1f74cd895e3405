/*
 * Tests signing and verifying the Ed25519 connect hello. It covers the canonical bytes that get
 * signed, the hello that signing builds, and the errors for bad secrets and short nonces. It also
 * checks the order in which verification rejects a bad hello, and that hellos read back from
 * differently spelled JSON still verify. Helpers build one fixed manifest, sign it with key A's
 * seed, and round-trip hellos through compact text or a generic JSON value, so edits pass through
 * the same reader as wire input.
 */
#include "connect/core/hello_crypto.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "connect/core/peer_id.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"
#include "test_util.hpp"

namespace korva::connect::core {
namespace {

using schemas::ConnectHello;
using schemas::HostCapabilityManifest;

using test::key_a;
using test::key_b;
using test::pk_a;
// Peer ids for keys A and B are derived once and kept in function-local statics for the rest of
// the run.
const std::string& peer_a() {
  static const std::string id = derive_peer_id_from_ed25519_pubkey(key_a().public_key());
  return id;
}
const std::string& peer_b() {
  static const std::string id = derive_peer_id_from_ed25519_pubkey(key_b().public_key());
  return id;
}

// Both nonces are at least 16 bytes long, the minimum that SignErrors shows the signer enforcing.
constexpr std::string_view kNonce = "bm9uY2Utb2YtdGhlLWRpYWw";      // 23 bytes
constexpr std::string_view kPeerNonce = "ZGlhbGVyLW5vbmNlLTAwMQ";  // 22 bytes

// The extension object lists z before a and holds an escaped character. This way every hello
// signed here exercises both canonical key ordering and string escaping.
HostCapabilityManifest manifest() {
  return schemas::from_text<HostCapabilityManifest>(
             R"({"authority":{"scope_key":"k"},"capabilities":["korva-baseline","tools.notes.search"],)"
             R"("extensions":{"org":{"z":5,"a":"x/\u00e9"}},"host_id":"host-a","namespaces":["notes"],)"
             R"("roles":["server"],"schema_version":2,"tools":[{"capability_id":"tools.notes.search",)"
             R"("description":"search","idempotent":true,"input":{"type":"object"},)"
             R"("op":"tools.notes.search","output":{},"schema_version":1}]})")
      .value();
}

// Signs with seed_of(1), which SignBuildsTheWholeHello shows to be the seed of key A.
ConnectHello signed_hello(std::optional<std::string_view> peer_nonce = std::nullopt) {
  return sign_hello_ed25519(test::seed_of(1), kNonce, manifest(), peer_nonce).value();
}

ConnectHello reread(const std::string& text) {
  auto h = schemas::from_bytes<ConnectHello>(text);
  // Throwing turns a text the reader refuses into a test failure that carries the reader's
  // message.
  if (!h) throw std::runtime_error("hello does not read: " + h.error().display());
  return std::move(h).value();
}

// Edits the compact text of a hello as a generic value and reads it back.
ConnectHello edited(const ConnectHello& h, const std::function<void(json::Object&)>& edit) {
  // Going through a json::Value lets an edit remove members or write null spellings the typed
  // hello cannot hold. The result is then read by the same reader as wire input.
  json::Value v = json::parse(schemas::to_compact(h)).value();
  edit(v.as_object());
  return reread(json::to_compact(v));
}

// ---- canonical bytes and signing ---------------------------------------------

TEST(HelloCrypto, CanonicalBytes) {
  // The expected bytes show the rules. Members are sorted by key, and the empty tools list is left
  // out. protocol_version is fixed at 1, the quote in the nonce is escaped, and peer_nonce appears
  // only when one is passed.
  HostCapabilityManifest m = schemas::from_text<HostCapabilityManifest>(
                                 R"({"capabilities":[],"extensions":{},"host_id":"h","namespaces":[],"roles":[],"schema_version":1,"tools":[]})")
                                 .value();
  EXPECT_EQ(canonical_hello_bytes("P", "N\"", m, std::nullopt),
            R"({"host":{"capabilities":[],"extensions":{},"host_id":"h","namespaces":[],"roles":[],"schema_version":1},"nonce":"N\"","peer_id":"P","protocol_version":1})");
  EXPECT_EQ(canonical_hello_bytes("P", "N", m, "Q"),
            R"({"host":{"capabilities":[],"extensions":{},"host_id":"h","namespaces":[],"roles":[],"schema_version":1},"nonce":"N","peer_id":"P","peer_nonce":"Q","protocol_version":1})");
}

TEST(HelloCrypto, SignBuildsTheWholeHello) {
  // Runs once as a dialer's hello without a peer nonce and once as a reply carrying kPeerNonce.
  for (std::optional<std::string_view> pn : {std::optional<std::string_view>(), std::optional(kPeerNonce)}) {
    ConnectHello h = signed_hello(pn);
    EXPECT_TRUE(h.extensions.empty());
    EXPECT_EQ(h.host, manifest());
    EXPECT_EQ(h.nonce.as_str(), kNonce);
    // The peer id is derived from the signing key rather than passed in.
    EXPECT_EQ(h.peer_id.as_str(), peer_a());
    EXPECT_EQ(h.peer_nonce.has_value(), pn.has_value());
    if (pn) {
      EXPECT_EQ(h.peer_nonce->as_str(), *pn);
    }
    EXPECT_EQ(h.protocol_version.value, 1u);
    // 64 signature bytes are 512 bits, and unpadded base64 needs ceil(512 / 6) = 86 characters.
    EXPECT_EQ(h.signature.as_str().size(), 86u);
    // Pure Ed25519 over the canonical bytes, deterministic.
    EXPECT_EQ(h.signature.as_str(), key_a().sign_to_text(canonical_hello_bytes(peer_a(), kNonce, manifest(), pn)));
    // Signing the same inputs twice gives an equal hello, signature included.
    EXPECT_EQ(h, signed_hello(pn));
    // A kept signer gives the same hello.
    const HelloSigner signer = HelloSigner::from_seed(test::seed_of(1)).value();
    EXPECT_EQ(signer.peer_id(), peer_a());
    EXPECT_EQ(signer.key().public_key(), key_a().public_key());
    EXPECT_EQ(h, sign_hello_ed25519(signer, kNonce, manifest(), pn).value());
  }
}

TEST(HelloCrypto, SignErrors) {
  struct Case {
    std::size_t secret_bytes;
    std::string nonce;
    std::optional<std::string> peer_nonce;
    std::optional<CoreError> error;
  };
  const CoreError short_nonce = CoreError::invalid_nonce("shorter than 16 characters");
  // The second case pairs a 33-byte secret with a too-short nonce and still gets the secret error,
  // so the secret is checked first. The 15/16 pairs fix the boundary for both nonce and
  // peer_nonce. The last nonce is eight two-byte UTF-8 characters, 16 bytes in all, and it is
  // accepted, so the length counted is in bytes.
  const std::vector<Case> cases = {
      {16, std::string(kNonce), std::nullopt, CoreError::crypto("secret must be 32 bytes")},
      {33, "short", std::nullopt, CoreError::crypto("secret must be 32 bytes")},
      {32, std::string(15, 'n'), std::nullopt, short_nonce},
      {32, std::string(16, 'n'), std::nullopt, std::nullopt},
      {32, std::string(16, 'n'), std::string(15, 'p'), short_nonce},
      {32, std::string(16, 'n'), std::string(16, 'p'), std::nullopt},
      {32, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nonce);
    std::vector<std::uint8_t> secret(c.secret_bytes, 7);
    std::optional<std::string_view> pn;
    if (c.peer_nonce) pn = *c.peer_nonce;
    auto r = sign_hello_ed25519(secret, c.nonce, manifest(), pn);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r.ok()) << r.error().display();
    }
  }
  EXPECT_EQ(short_nonce.display(), "invalid hello nonce: shorter than 16 characters");
  // The kept signer applies the same 32-byte rule to its seed.
  auto signer = HelloSigner::from_seed(std::vector<std::uint8_t>(31, 1));
  ASSERT_FALSE(signer.ok());
  EXPECT_EQ(signer.error(), CoreError::crypto("secret must be 32 bytes"));
}

// ---- verification -------------------------------------------------------------

TEST(HelloCrypto, RoundTripsThroughTheWire) {
  // Dialer's hello: no peer nonce, verified by the responder without one.
  const ConnectHello dial = reread(schemas::to_compact(signed_hello()));
  // Compacting and rereading first means the verifier works on what the reader rebuilds, not on
  // the signer's own object.
  EXPECT_TRUE(verify_hello_ed25519(pk_a(), peer_a(), dial, std::nullopt).ok());
  // Responder's reply: answers the dial; verified with the expected nonce,
  // and also without one (a peer_nonce is then accepted unchecked).
  const ConnectHello reply = reread(schemas::to_compact(signed_hello(kPeerNonce)));
  EXPECT_TRUE(verify_hello_ed25519(pk_a(), peer_a(), reply, kPeerNonce).ok());
  EXPECT_TRUE(verify_hello_ed25519(pk_a(), peer_a(), reply, std::nullopt).ok());
  // The checked-key overload agrees.
  const VerifyingKey vk = VerifyingKey::from_bytes(pk_a()).value();
  EXPECT_TRUE(verify_hello_ed25519(vk, peer_a(), reply, kPeerNonce).ok());
}

TEST(HelloCrypto, VerificationStepsInOrder) {
  const ConnectHello dial = signed_hello();
  const ConnectHello reply = signed_hello(kPeerNonce);
  // Each lambda takes the hello by value and returns a changed copy, so dial and reply stay intact
  // across cases.
  const auto version2 = [](ConnectHello h) {
    h.protocol_version.value = 2;
    return h;
  };
  const auto other_peer = [](ConnectHello h) {
    h.peer_id = schemas::ConnectHelloPeerId::from_str(peer_b()).value();
    return h;
  };
  const auto with_sig = [](ConnectHello h, std::string sig) {
    h.signature = schemas::ConnectHelloSignature::from_str(sig).value();
    return h;
  };
  // Copies of the valid signature, each spoiled in one way below. other is a well-formed signature
  // by key A over different bytes.
  std::string sig = std::string(dial.signature.as_str());
  std::string plus = sig, slash = sig, bits = sig, other = sig;
  // '+' and '/' are characters of the standard base64 alphabet, and the cases below show that a
  // signature containing either is refused.
  plus[10] = '+';
  slash[10] = '/';
  // 64 bytes leave 4 unused bits in the last character: any character whose
  // low bits are set is not the canonical encoding.
  bits.back() = bits.back() == 'B' ? 'C' : 'B';
  other = key_a().sign_to_text("other bytes");

  std::vector<std::uint8_t> zero_key(32, 0);       // small order: refused by the strict check
  std::vector<std::uint8_t> not_a_point(32, 0);    // y = 2 is not on the curve
  not_a_point[0] = 2;
  std::vector<std::uint8_t> short_key(31, 1);
  const std::span<const std::uint8_t> pk_b = key_b().public_key();

  const std::string non_point_text =
      "invalid Ed25519 public key: not a canonical point of the prime-order subgroup";
  struct Case {
    const char* name;
    std::span<const std::uint8_t> key;
    std::string authenticated;
    ConnectHello hello;
    std::optional<std::string> expected_peer_nonce;
    std::optional<CoreError> error;
  };
  // Each numbered group uses a hello that would also fail a later step, so a match proves the
  // earlier step ran first. The order is: version before key, key before peer ids, the hello's
  // peer_id before dial binding, and binding before the signature.
  const std::vector<Case> cases = {
      {"valid", pk_a(), peer_a(), dial, std::nullopt, std::nullopt},
      // 1: the version, before everything else (a bad key too).
      {"version 2", pk_a(), peer_a(), version2(dial), std::nullopt,
       CoreError::protocol_version_mismatch("unsupported protocol_version 2 (expected 1)")},
      {"version 2 and bad key", not_a_point, peer_a(), version2(dial), std::nullopt,
       CoreError::protocol_version_mismatch("unsupported protocol_version 2 (expected 1)")},
      // 2: the key, before any peer id comparison.
      {"not a point", not_a_point, peer_b(), other_peer(dial), std::nullopt,
       CoreError::crypto(non_point_text)},
      {"small order key", zero_key, peer_a(), dial, std::nullopt, CoreError::crypto(non_point_text)},
      {"31-byte key", short_key, peer_a(), dial, std::nullopt,
       CoreError::crypto("public key must be 32 bytes")},
      // 3: key of A, authenticated B (hello naming B too).
      {"key derives another peer", pk_a(), peer_b(), other_peer(dial), std::nullopt,
       CoreError::handshake_failed("public key derives peer id " + peer_a() +
                                   " instead of the authenticated peer " + peer_b())},
      // 4: key and id agree, the hello names another peer.
      {"hello names another peer", pk_b, peer_b(), dial, std::string(kPeerNonce),
       CoreError::handshake_failed("hello peer_id " + peer_a() + " does not match authenticated peer " +
                                   peer_b())},
      // 5: dial binding.
      {"missing peer_nonce", pk_a(), peer_a(), dial, std::string(kPeerNonce),
       CoreError::handshake_failed("responder hello is missing peer_nonce (dial binding)")},
      {"other peer_nonce", pk_a(), peer_a(), reply, std::string("another-nonce-0001"),
       CoreError::handshake_failed("responder hello peer_nonce " + std::string(kPeerNonce) +
                                   " does not match the initiator nonce (dial binding)")},
      {"binding before signature", pk_a(), peer_a(), with_sig(dial, other), std::string(kPeerNonce),
       CoreError::handshake_failed("responder hello is missing peer_nonce (dial binding)")},
      // 7: the signature text and the signature.
      {"padding", pk_a(), peer_a(), with_sig(dial, sig + "="), std::nullopt, CoreError::invalid_hello_signature()},
      {"padding 88", pk_a(), peer_a(), with_sig(dial, sig + "=="), std::nullopt, CoreError::invalid_hello_signature()},
      {"plus", pk_a(), peer_a(), with_sig(dial, plus), std::nullopt, CoreError::invalid_hello_signature()},
      {"slash", pk_a(), peer_a(), with_sig(dial, slash), std::nullopt, CoreError::invalid_hello_signature()},
      {"unused bits", pk_a(), peer_a(), with_sig(dial, bits), std::nullopt, CoreError::invalid_hello_signature()},
      {"one character", pk_a(), peer_a(), with_sig(dial, "x"), std::nullopt, CoreError::invalid_hello_signature()},
      {"63 bytes", pk_a(), peer_a(), with_sig(dial, sig.substr(0, 84)), std::nullopt, CoreError::invalid_hello_signature()},
      {"other bytes signed", pk_a(), peer_a(), with_sig(dial, other), std::nullopt, CoreError::invalid_hello_signature()},
      {"signed by another key", pk_b, peer_b(), with_sig(other_peer(dial), sig), std::nullopt,
       CoreError::invalid_hello_signature()},
      {"reply without binding check", pk_a(), peer_a(), reply, std::nullopt, std::nullopt},
  };
  // The signature-text cases are all refused with the same invalid_hello_signature as a real
  // signature over other bytes. These are: one or two '=' of padding, a foreign alphabet
  // character, set unused bits, a single character, and 84 characters (63 bytes).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> expected;
    if (c.expected_peer_nonce) expected = *c.expected_peer_nonce;
    auto r = verify_hello_ed25519(c.key, c.authenticated, c.hello, expected);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r.ok()) << r.error().display();
    }
  }
  EXPECT_EQ(CoreError::invalid_hello_signature().display(), "hello signature invalid");
}

TEST(HelloCrypto, ReserializedInputStillVerifies) {
  const ConnectHello h = signed_hello(kPeerNonce);
  const std::string compact = schemas::to_compact(h);
  // Other member order, whitespace, \u escapes, null / empty spellings of
  // absent members, 5.0 for 5, repeated extension keys (the last wins).
  const std::string sig(h.signature.as_str());
  // The reader undoes every difference before the canonical bytes are rebuilt. The tool and
  // authority appear as arrays of member values in sorted-key order, and the repeated org key
  // resolves to the later object. 5.0 reads as 5, and escapes decode to the signed text.
  const std::string text =
      " {\n  \"signature\" : \"" + sig + "\",\r\n\t\"protocol_version\": 1,\n"
      "  \"peer_nonce\": \"\\u005aGlhbGVyLW5vbmNlLTAwMQ\",\n"
      "  \"peer_id\": \"" + peer_a() + "\",\n"
      "  \"nonce\": \"bm9uY2Utb2YtdGhlLWRpYWw\",\n"
      "  \"host\": {\"tools\": [[\"tools.notes.search\", \"search\", true, {\"type\": \"object\"},"
      " \"tools.notes.\\u0073earch\", {}, 1]],\n"
      "    \"schema_version\": 2, \"roles\": [\"server\"], \"namespaces\": [\"notes\"],"
      " \"host_id\": \"host-\\u0061\",\n"
      "    \"extensions\": {\"org\": {\"z\": 1}, \"org\": {\"a\": \"x\\/\\u00E9\", \"z\": 5.0}},"
      " \"capabilities\": [\"korva-baseline\", \"tools.notes.search\"],\n"
      "    \"authority\": [\"k\"]},\n"
      "  \"extensions\": {\"anything\": {\"is\": \"unsigned\"}}\n} \n";
  const ConnectHello again = reread(text);
  // This succeeds because the signature covers canonical bytes rebuilt from the parsed values, not
  // the received text.
  EXPECT_TRUE(verify_hello_ed25519(pk_a(), peer_a(), again, kPeerNonce).ok());
  // The same with the member order of the compact writer and no extensions.
  EXPECT_TRUE(verify_hello_ed25519(pk_a(), peer_a(), reread(compact), kPeerNonce).ok());
  // A manifest without authority and tools: null / [] spellings sign alike.
  HostCapabilityManifest bare = manifest();
  bare.authority.reset();
  bare.tools.clear();
  const ConnectHello b = sign_hello_ed25519(test::seed_of(1), kNonce, bare, std::nullopt).value();
  const ConnectHello b2 = edited(b, [](json::Object& o) {
    o["host"].as_object().insert_or_assign("authority", json::Value());
    o["host"].as_object().insert_or_assign("tools", json::Array{});
    o.insert_or_assign("peer_nonce", json::Value());
  });
  EXPECT_TRUE(verify_hello_ed25519(pk_a(), peer_a(), b2, std::nullopt).ok());
}

TEST(HelloCrypto, AnySignedMemberChangedFails) {
  const ConnectHello h = signed_hello(kPeerNonce);
  using Edit = std::function<void(json::Object&)>;
  // Returns the host object by reference so each edit changes the hello in place.
  auto host = [](json::Object& o) -> json::Object& { return o["host"].as_object(); };
  // Each edit changes one signed member, including reordering a list and removing optional
  // members. This shows that list order and the presence of optional members are part of the
  // canonical bytes.
  const std::vector<std::pair<const char*, Edit>> edits = {
      {"nonce", [](json::Object& o) { o.insert_or_assign("nonce", "bm9uY2Utb2YtdGhlLWRpYWx"); }},
      {"peer_nonce", [](json::Object& o) { o.insert_or_assign("peer_nonce", "ZGlhbGVyLW5vbmNlLTAwMq"); }},
      {"peer_nonce removed", [](json::Object& o) { o.erase("peer_nonce"); }},
      {"host_id", [&](json::Object& o) { host(o).insert_or_assign("host_id", "host-b"); }},
      {"capability added", [&](json::Object& o) { host(o)["capabilities"].as_array().push_back("l5-fork"); }},
      {"capabilities reordered",
       [&](json::Object& o) {
         auto& a = host(o)["capabilities"].as_array();
         std::swap(a[0], a[1]);
       }},
      {"role", [&](json::Object& o) { host(o)["roles"].as_array()[0] = "client"; }},
      {"namespace", [&](json::Object& o) { host(o)["namespaces"].as_array().clear(); }},
      {"schema_version", [&](json::Object& o) { host(o).insert_or_assign("schema_version", 3); }},
      {"authority removed", [&](json::Object& o) { host(o).erase("authority"); }},
      {"extension value", [&](json::Object& o) { host(o)["extensions"].as_object()["org"].as_object().insert_or_assign("z", 6); }},
      {"extension added", [&](json::Object& o) { host(o)["extensions"].as_object().insert_or_assign("more", json::Object{}); }},
      {"tool idempotent", [&](json::Object& o) { host(o)["tools"].as_array()[0].as_object().insert_or_assign("idempotent", false); }},
      {"tool input", [&](json::Object& o) { host(o)["tools"].as_array()[0].as_object()["input"].as_object().insert_or_assign("type", "array"); }},
      {"tools removed", [&](json::Object& o) { host(o).erase("tools"); }},
  };
  // No expected peer nonce is passed, so the peer_nonce edits skip the dial-binding check and fail
  // only at the signature.
  for (const auto& [name, edit] : edits) {
    SCOPED_TRACE(name);
    auto r = verify_hello_ed25519(pk_a(), peer_a(), edited(h, edit), std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CoreError::invalid_hello_signature());
  }
  // The hello's own extensions are not signed.
  const ConnectHello ext = edited(h, [](json::Object& o) {
    o.insert_or_assign("extensions", json::parse(R"({"note":{"x":1}})").value());
  });
  EXPECT_TRUE(verify_hello_ed25519(pk_a(), peer_a(), ext, kPeerNonce).ok());
}

}  // namespace
}  // namespace korva::connect::core
