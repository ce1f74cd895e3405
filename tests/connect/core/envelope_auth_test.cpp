/*
 * Tests how the three signed envelopes (session, invoke request and invoke response) are signed
 * and verified. It covers the canonical bytes that get signed, the member order of the signed
 * records, round trips through compact text, and the order in which verification reports its
 * failures. Each message is built from a typed input, signed with a test key, turned into a JSON
 * value and then changed case by case in tables that name the exact error kind and text expected.
 * The signature covers the canonical JSON of the signed members only, so extensions can change or
 * vanish and the message still verifies.
 */
#include "connect/core/envelope_auth.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "json/canonical.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"
#include "schemas/engine/record.hpp"
#include "test_util.hpp"

namespace korva::connect::core {
namespace {

using json::Object;
using json::Value;

using test::key_a;
using test::key_b;
using test::pk_a;

// Parses test JSON and throws on failure, so a malformed literal stops the test instead of
// becoming an error value that the test then checks.
Value parse(std::string_view text) {
  auto v = json::parse(text);
  if (!v) throw std::runtime_error("test JSON does not parse: " + v.error().display());
  return std::move(v).value();
}

// The message as a receiver gets it: written compact, parsed back.
template <class T>
Value wire(const T& record) {
  // Writes the record compact and parses it back, so the verifier sees numbers and strings as they
  // arrive on the wire rather than as the typed record holds them.
  return parse(schemas::to_compact(record));
}

// Builders for the expected errors. The missing-signature text is fixed; the others carry the
// message each case compares.
EnvelopeAuthError invalid(std::string m) { return {EnvelopeAuthError::Invalid, std::move(m)}; }
EnvelopeAuthError missing() { return {EnvelopeAuthError::Missing, "envelope is missing a signature"}; }
EnvelopeAuthError unbound(std::string m) { return {EnvelopeAuthError::SessionUnbound, std::move(m)}; }
const EnvelopeAuthError kDoesNotVerify = invalid("signature does not verify");

// Signs `msg` again over the given members (as they are now), so that tests
// can reach the checks that come after the signature.
void resign(Object& msg, std::initializer_list<std::string_view> signed_members) {
  // Only members present in msg are copied, so naming an absent member signs the object without
  // it.
  Object s;
  for (auto name : signed_members) {
    if (const Value* v = msg.find(name)) s.insert_or_assign(std::string(name), *v);
  }
  // The new signature is always made with key_a over the current values. Cases that use resign
  // therefore pass the signature check and can fail only on later checks, such as the session
  // binding.
  msg.insert_or_assign("signature", key_a().sign_to_text(json::to_canonical(s)));
}

// ---- inputs -----------------------------------------------------------------

SessionSignInput session_input() {
  // opened_at carries 120'000'000 nanoseconds, which the canonical text writes as the fraction
  // .120 before the Z.
  SessionSignInput in;
  in.session_id = "sess-1";
  in.initiator_peer_id = "12D3KooWinitiator";
  in.responder_peer_id = "12D3KooWresponder";
  in.negotiated_capabilities = {"korva-baseline", "tools.notes.search"};
  in.initial_sequence = 0;
  in.opened_at = json::DateTime{2024, 1, 2, 3, 4, 5, 120'000'000};
  return in;
}

InvokeRequestSignInput request_input() {
  InvokeRequestSignInput in;
  in.session_id = "sess-1";
  in.request_id = "req-1";
  in.op = "tools.notes.search";
  Object args;
  // The raw multi-byte text and the literal "<b>" show that neither is escaped in the canonical
  // bytes.
  args.insert_or_assign("query", "caf\xC3\xA9 <b>");
  args.insert_or_assign("limit", 3);
  Object payload;
  payload.insert_or_assign("arguments", std::move(args));
  in.payload = std::move(payload);
  in.sequence = 5;
  return in;
}

// Builds a response whose body is the given value. A plain Value becomes the payload variant; an
// ErrorEnvelope assigned to body later becomes the error variant.
InvokeResponseSignInput response_input(Value payload) {
  InvokeResponseSignInput in;
  in.session_id = "sess-1";
  in.request_id = "req-1";
  in.sequence = 5;
  in.body = std::move(payload);
  return in;
}

// An error body with one detail; in the canonical form its details appear under the member named
// extensions.
schemas::ErrorEnvelope error_envelope() {
  schemas::ErrorEnvelope e;
  e.code = "KNOWLEDGE_ENTRY_NOT_FOUND";
  e.message = "no entry ke-1";
  e.details.insert_or_assign("op", "port.knowledge.get");
  return e;
}

// Passed where a call needs an extensions map whose content does not matter; {} is used the same
// way elsewhere.
const ExtensionsInput kNoExtensions{};

// ---- canonical bytes ----------------------------------------------------------

TEST(CanonicalSignedBytesTest, MembersInCanonicalOrder) {
  // The canonical bytes list the signed members sorted by key and leave out the signature and
  // extensions.
  EXPECT_EQ(canonical_signed_bytes(session_input()),
            R"({"initial_sequence":0,"initiator_peer_id":"12D3KooWinitiator",)"
            R"("negotiated_capabilities":["korva-baseline","tools.notes.search"],)"
            R"("opened_at":"2024-01-02T03:04:05.120Z","responder_peer_id":"12D3KooWresponder",)"
            R"("session_id":"sess-1"})");

  auto req = request_input();
  EXPECT_EQ(canonical_signed_bytes(req),
            "{\"op\":\"tools.notes.search\",\"payload\":{\"arguments\":{\"limit\":3,"
            "\"query\":\"caf\xC3\xA9 <b>\"}},\"request_id\":\"req-1\",\"sequence\":5,"
            "\"session_id\":\"sess-1\"}");
  // Left unset, auth is absent from the signed bytes, but an explicit null is among the signed
  // members, so null and absent sign differently.
  req.auth = Value();  // an explicit null is signed
  EXPECT_EQ(canonical_signed_bytes(req).substr(0, 19), R"({"auth":null,"op":")");

  auto resp = response_input(Value());
  // A negative sequence is accepted in a response and written as it is.
  resp.sequence = -1;
  EXPECT_EQ(canonical_signed_bytes(resp),
            R"({"payload":null,"request_id":"req-1","sequence":-1,"session_id":"sess-1"})");
  auto err = error_envelope();
  err.details.clear();
  resp.body = err;
  // With details cleared, the error body still writes an empty extensions object, and the member
  // is named error instead of payload.
  EXPECT_EQ(canonical_signed_bytes(resp),
            R"({"error":{"code":"KNOWLEDGE_ENTRY_NOT_FOUND","extensions":{},)"
            R"("message":"no entry ke-1"},"request_id":"req-1","sequence":-1,"session_id":"sess-1"})");
}

TEST(CanonicalSignedBytesTest, LargeIntegersAreRoundedNotRefused) {
  auto req = request_input();
  // Numbers are written as doubles: 2^53 + 1 has no exact double, so it comes out as
  // 9007199254740992.
  req.sequence = 9007199254740993;  // 2^53 + 1
  EXPECT_NE(canonical_signed_bytes(req).find("\"sequence\":9007199254740992"), std::string::npos);
  SessionSignInput s = session_input();
  // UINT64_MAX becomes the double 2^64 and is written in its shortest round-trip form,
  // 18446744073709552000.
  s.initial_sequence = UINT64_MAX;
  EXPECT_EQ(canonical_signed_bytes(s).substr(0, 42), R"({"initial_sequence":18446744073709552000,")");
}

// The typed inputs are written with shortcuts for plain strings and exact
// integers; they must agree with the generic canonical writer everywhere.
TEST(CanonicalSignedBytesTest, AgreesWithTheGenericWriter) {
  // Ids that need escaping (a quote, a backslash, a tab, a NUL, a DEL) and raw non-ASCII bytes,
  // each paired with sequences at and around plus or minus 2^53 and at the int64 limits.
  const std::string ids[] = {"plain", "", "q\"uote", "back\\slash", "tab\there",
                             std::string("nul\0byte", 8), "\x7f del", "caf\xC3\xA9 \xE2\x80\xA8"};
  const std::int64_t sequences[] = {0, 5, -1, 9007199254740992, 9007199254740993, -9007199254740992,
                                    -9007199254740993, INT64_MAX, INT64_MIN};
  for (const auto& id : ids) {
    for (std::int64_t seq : sequences) {
      auto in = request_input();
      in.session_id = id;
      in.request_id = id + "r";
      in.op = id;
      in.sequence = seq;
      Object o;
      o.insert_or_assign("session_id", in.session_id);
      o.insert_or_assign("request_id", in.request_id);
      o.insert_or_assign("op", in.op);
      o.insert_or_assign("payload", in.payload);
      o.insert_or_assign("sequence", seq);
      // The typed shortcut must produce the same bytes as the generic writer for every id and
      // sequence pair, including the ones that get rounded.
      EXPECT_EQ(canonical_signed_bytes(in), json::to_canonical(o)) << id << " " << seq;

      // And verification, which writes the received values the same way
      // (signing refuses empty ids).
      if (id.empty()) continue;
      Object msg = schemas::to_value(authenticate_invoke_request(key_a(), in, {})).as_object();
      EXPECT_TRUE(verify_invoke_request_auth(pk_a(), msg, id)) << id << " " << seq;
    }
  }
  // Unsigned initial sequences must match the generic writer too, including values above 2^53 that
  // round.
  for (std::uint64_t seq : {std::uint64_t{0}, std::uint64_t{9007199254740993ULL}, UINT64_MAX}) {
    auto s = session_input();
    s.initial_sequence = seq;
    // A capability containing a quote and an empty capability go through the same comparison.
    s.negotiated_capabilities = {"a\"b", "", "c"};
    Object o;
    o.insert_or_assign("initial_sequence", seq);
    o.insert_or_assign("initiator_peer_id", s.initiator_peer_id);
    o.insert_or_assign("responder_peer_id", s.responder_peer_id);
    o.insert_or_assign("session_id", s.session_id);
    o.insert_or_assign("opened_at", "2024-01-02T03:04:05.120Z");
    o.insert_or_assign("negotiated_capabilities", json::Array{"a\"b", "", "c"});
    EXPECT_EQ(canonical_signed_bytes(s), json::to_canonical(o)) << seq;
  }
}

// ---- signing ----------------------------------------------------------------------

TEST(AuthenticateTest, SecretMustBe32Bytes) {
  // Every overload that takes raw secret bytes returns a CoreError for a 16-byte secret instead of
  // signing; display puts the kind before the message.
  const std::vector<std::uint8_t> short_secret(16);
  const CoreError expected = CoreError::crypto("secret must be 32 bytes");
  EXPECT_EQ(authenticate_session(short_secret, session_input(), kNoExtensions).error(), expected);
  EXPECT_EQ(authenticate_invoke_request(short_secret, request_input(), kNoExtensions).error(),
            expected);
  EXPECT_EQ(
      authenticate_invoke_response(short_secret, response_input(1), kNoExtensions).error(),
      expected);
  EXPECT_EQ(expected.display(), "crypto: secret must be 32 bytes");
}

TEST(AuthenticateTest, MessagesAreCompleteWithMembersInWireOrder) {
  // Signed records write their members in key order, so extensions comes first and signature
  // follows session_id.
  const schemas::ConnectSession session = authenticate_session(key_a(), session_input(), {});
  EXPECT_EQ(session.signature.str().size(), kSignatureTextBytes);
  const std::string text = schemas::to_compact(session);
  EXPECT_EQ(text.substr(0, text.find("\"signature\"")),
            R"({"extensions":{},"initial_sequence":0,"initiator_peer_id":"12D3KooWinitiator",)"
            R"("negotiated_capabilities":["korva-baseline","tools.notes.search"],)"
            R"("opened_at":"2024-01-02T03:04:05.120Z","responder_peer_id":"12D3KooWresponder",)"
            R"("session_id":"sess-1",)");

  auto req = request_input();
  req.auth = Value();
  // The explicit null auth is kept in the written record, and the extensions map is written as
  // given.
  const schemas::ConnectInvokeRequest request =
      authenticate_invoke_request(key_a(), req, {{"trace", Object{}}});
  EXPECT_EQ(schemas::to_compact(request).substr(0, 47),
            R"({"auth":null,"extensions":{"trace":{}},"op":"to)");
  EXPECT_EQ(request.signature.str().size(), kSignatureTextBytes);

  const schemas::ConnectInvokeResponse response =
      authenticate_invoke_response(key_a(), response_input(Value()), {});
  // Index 0 is the payload variant; an ErrorEnvelope body gives index 1, which holds the error.
  EXPECT_EQ(response.value.index(), 0u);
  EXPECT_EQ(schemas::to_compact(response).substr(0, 78),
            R"({"extensions":{},"payload":null,"request_id":"req-1","sequence":5,"session_id")");
  auto err = response_input(Value());
  err.body = error_envelope();
  const auto error_response = authenticate_invoke_response(key_a(), err, {});
  ASSERT_EQ(error_response.value.index(), 1u);
  EXPECT_EQ(std::get<1>(error_response.value).error, error_envelope());
}

TEST(AuthenticateTest, EmptyIdsAreAFaultOfTheCaller) {
  auto req = request_input();
  req.op.clear();
  // An empty op, or an empty peer id in a session, is thrown as a caller error rather than
  // returned.
  EXPECT_THROW((void)authenticate_invoke_request(key_a(), req, {}), std::invalid_argument);
  auto s = session_input();
  s.responder_peer_id.clear();
  EXPECT_THROW((void)authenticate_session(key_a(), s, {}), std::invalid_argument);
  // A response echoes whatever it answers: empty ids are plain values there.
  auto resp = response_input(1);
  resp.request_id.clear();
  // The response with an empty request_id still signs and verifies.
  EXPECT_TRUE(verify_invoke_response_auth(
      pk_a(), wire(authenticate_invoke_response(key_a(), resp, {})), "sess-1"));
}

TEST(AuthenticateTest, SigningIsDeterministicAndSecretOverloadAgrees) {
  const auto seed = test::seed_of(1);
  // Signing from the seed bytes must give the same record as signing with key_a, so the test
  // expects seed_of(1) to be key_a's seed.
  const auto a = authenticate_invoke_request(seed, request_input(), {}).value();
  const auto b = authenticate_invoke_request(key_a(), request_input(), {});
  EXPECT_EQ(a, b);
}

TEST(AuthenticateTest, BadExtensionKeyIsAFaultOfTheCaller) {
  // Extension keys are checked when converted: "Bad" and "9x" throw, while "a-b_c" passes and
  // keeps its text.
  EXPECT_THROW((void)authenticate_invoke_request(key_a(), request_input(), {{"Bad", Object{}}}),
               std::invalid_argument);
  EXPECT_THROW((void)convert_extensions({{"9x", Object{}}}), std::invalid_argument);
  const auto ext = convert_extensions({{"a-b_c", Object{}}});
  ASSERT_EQ(ext.size(), 1u);
  EXPECT_EQ(ext.begin()->first.str(), "a-b_c");
}

// ---- round trips: sign -> write -> read -> verify ------------------------------------

TEST(RoundTripTest, EveryEnvelopeVerifiesAfterTransport) {
  // Each envelope is checked with both verify overloads, one taking raw public-key bytes and one
  // taking a parsed VerifyingKey.
  const auto vk = VerifyingKey::from_bytes(pk_a()).value();

  const schemas::ConnectSession signed_session = authenticate_session(key_a(), session_input(), {});
  const Value session = wire(signed_session);
  EXPECT_TRUE(verify_session_auth(pk_a(), session, "12D3KooWinitiator", "12D3KooWresponder"));
  EXPECT_TRUE(verify_session_auth(vk, session, "12D3KooWinitiator", "12D3KooWresponder"));
  // Verified first, then read into the record: the same snapshot.
  EXPECT_EQ(schemas::from_value<schemas::ConnectSession>(session).value(), signed_session);

  auto with_auth = request_input();
  // The claims here are incomplete, yet the message verifies, because auth's content is signed as
  // given and not validated by these checks.
  with_auth.auth = parse(R"({"v":1,"claims":{"aud":"x"},"sig":"s"})");
  auto null_auth = request_input();
  null_auth.auth = Value();
  for (const auto& in : {request_input(), with_auth, null_auth}) {
    const Value req = wire(authenticate_invoke_request(key_a(), in, {}));
    EXPECT_TRUE(verify_invoke_request_auth(pk_a(), req, "sess-1"));
    EXPECT_TRUE(verify_invoke_request_auth(vk, req, "sess-1"));
  }

  auto err_body = response_input(Value());
  err_body.body = error_envelope();
  auto empty_details = err_body;
  // One error body with details and one without cover both ways the error's extensions member is
  // written.
  std::get<1>(empty_details.body).details.clear();
  for (const auto& in : {response_input(Value()), response_input(parse(R"({"a":[1,2.5]})")),
                         err_body, empty_details}) {
    const schemas::ConnectInvokeResponse signed_resp = authenticate_invoke_response(key_a(), in, {});
    const Value resp = wire(signed_resp);
    EXPECT_TRUE(verify_invoke_response_auth(pk_a(), resp, "sess-1"));
    EXPECT_TRUE(verify_invoke_response_auth(vk, resp, "sess-1"));
    EXPECT_EQ(schemas::from_value<schemas::ConnectInvokeResponse>(resp).value(), signed_resp);
  }
}

TEST(RoundTripTest, ReserializedInputStillVerifies) {
  const std::string sig = authenticate_invoke_request(key_a(), request_input(), {}).signature.str();
  // Other member order, whitespace, \u escapes (also a surrogate pair for
  // nothing but a letter), 5.0 and 5e0 for 5, 3.0 for 3 inside the payload,
  // and no extensions at all.
  for (std::string_view seq : {"5.0", "5e0", "5", "50e-1"}) {
    // The spelling 50e-1 also parses to 5, so every spelling that parses to the same values yields
    // the same canonical bytes and the original signature still verifies.
    const std::string text = "{\n  \"signature\" : \"" + sig + "\",\n\t\"sequence\": " +
                             std::string(seq) +
                             ", \"session_id\":\"\\u0073ess-1\", \"request_id\" : \"req\\u002d1\","
                             " \"payload\" : { \"arguments\" : { \"query\" : \"caf\\u00e9 \\u003cb>\","
                             " \"limit\" : 3.0 } }, \"op\":\"tools.notes.search\" }\r\n";
    EXPECT_TRUE(verify_invoke_request_auth(pk_a(), parse(text), "sess-1")) << seq;
  }
}

TEST(RoundTripTest, IntegersAboveTwoToThe53AreComparedRounded) {
  auto in = request_input();
  in.sequence = 9007199254740993;
  Object req = schemas::to_value(authenticate_invoke_request(key_a(), in, {})).as_object();
  EXPECT_TRUE(verify_invoke_request_auth(pk_a(), req, "sess-1"));
  // 2^53 replaces the signed 2^53 + 1 and still verifies, because both become the same double in
  // the canonical bytes.
  req.insert_or_assign("sequence", 9007199254740992);  // the same double
  EXPECT_TRUE(verify_invoke_request_auth(pk_a(), req, "sess-1"));
}

// ---- verification steps, table-driven -----------------------------------------------

struct Case {
  const char* name;
  // Applied to a fresh copy of the valid message before it is verified.
  std::function<void(Object&)> mutate;
  std::optional<EnvelopeAuthError> expected;  // none: verifies
};

// Runs each case on its own copy of the valid message, so cases never affect each other. A case
// with no expected error must verify; otherwise the error kind and text must both match exactly.
template <class Verify>
void run_cases(const Value& valid, const std::vector<Case>& cases, Verify verify) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Object msg = valid.as_object();
    c.mutate(msg);
    const Result<void, EnvelopeAuthError> r = verify(Value(msg));
    if (!c.expected) {
      EXPECT_TRUE(r) << r.error().display();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.expected) << r.error().display();
    }
  }
}

// The signature member checks, shared by the three envelopes.
std::vector<Case> signature_cases() {
  // Wraps an edit of the current signature text as a mutation, so each case derives its signature
  // from the valid one.
  auto set_sig = [](std::function<std::string(std::string)> f) {
    return [f](Object& m) { m.insert_or_assign("signature", f(std::string(m.find("signature")->as_string()))); };
  };
  // A missing, null, numeric or empty signature counts as missing. 85 characters leave one
  // dangling character and fail decoding, while 84 and 87 characters decode cleanly to 63 and 65
  // bytes and reach the length check. A well-formed signature over other bytes, or from another
  // key, fails only at verification.
  return {
      {"signature removed", [](Object& m) { m.erase("signature"); }, missing()},
      {"signature null", [](Object& m) { m.insert_or_assign("signature", Value()); }, missing()},
      {"signature number", [](Object& m) { m.insert_or_assign("signature", 5); }, missing()},
      {"signature empty", [](Object& m) { m.insert_or_assign("signature", ""); }, missing()},
      {"signature padded", set_sig([](std::string s) { return s + "="; }),
       invalid("signature is not valid base64url")},
      {"padding inside", set_sig([](std::string s) { return s.replace(84, 2, "=="); }),
       invalid("signature is not valid base64url")},
      {"plus", set_sig([](std::string s) { return s.replace(10, 1, "+"); }),
       invalid("signature is not valid base64url")},
      {"slash", set_sig([](std::string s) { return s.replace(10, 1, "/"); }),
       invalid("signature is not valid base64url")},
      {"unused bits", set_sig([](std::string s) { return s.replace(85, 1, "B"); }),
       invalid("signature is not valid base64url")},
      {"dangling character", set_sig([](std::string s) { return s.substr(0, 85); }),
       invalid("signature is not valid base64url")},
      {"63 bytes", set_sig([](std::string s) { return s.substr(0, 84); }),
       invalid("signature is not 64 bytes (86-char base64url expected)")},
      {"65 bytes", set_sig([](std::string s) { return s + "A"; }),
       invalid("signature is not 64 bytes (86-char base64url expected)")},
      {"other bytes", set_sig([](std::string) { return key_a().sign_to_text("other"); }),
       kDoesNotVerify},
      {"other signer", set_sig([](std::string) { return key_b().sign_to_text("other"); }),
       kDoesNotVerify},
      {"extensions changed",
       [](Object& m) {
         // A new extensions object replaces the signed one and the message still verifies, since
         // extensions are outside the signature.
         Object x;
         x.insert_or_assign("y", 1);
         Object ext;
         ext.insert_or_assign("x", std::move(x));
         m.insert_or_assign("extensions", std::move(ext));
       },
       std::nullopt},
      {"extensions removed", [](Object& m) { m.erase("extensions"); }, std::nullopt},
  };
}

std::vector<Case> changed_member_cases(std::initializer_list<const char*> members) {
  std::vector<Case> out;
  for (const char* name : members) {
    // Replaces each named member with the string "changed"; each replacement must break the
    // signature.
    out.push_back({name, [name](Object& m) { m.insert_or_assign(name, "changed"); }, kDoesNotVerify});
  }
  return out;
}

void append(std::vector<Case>& to, std::vector<Case> from) {
  for (auto& c : from) to.push_back(std::move(c));
}

TEST(VerifyInvokeRequestTest, Steps) {
  // Used at the end of the test, where removing auth is checked separately.
  auto signed_with_auth = request_input();
  signed_with_auth.auth = parse(R"({"v":1})");
  // The reference message is the typed record's value rather than a wire round trip; every case
  // changes a copy of it.
  const Value valid = schemas::to_value(authenticate_invoke_request(key_a(), request_input(), {}));
  std::vector<Case> cases = signature_cases();
  append(cases, changed_member_cases({"session_id", "sequence", "request_id", "op", "payload"}));
  // Failures come in a fixed order. A missing signature is reported first, then unknown members,
  // then missing signed members in table order (session_id, sequence, request_id, op, payload),
  // then a signature that does not verify, and last the session binding.
  append(cases, {
      {"unknown member", [](Object& m) { m.insert_or_assign("zzz", 1); },
       invalid("unknown key zzz in signed envelope (field-set drift)")},
      {"two unknown members, first by bytes",
       [](Object& m) {
         // Z sorts before the lower-case names by byte value, so it is the unknown key reported.
         m.insert_or_assign("b_extra", 1);
         m.insert_or_assign("a_extra", 1);
         m.insert_or_assign("Z", 1);
       },
       invalid("unknown key Z in signed envelope (field-set drift)")},
      {"error is not a request member", [](Object& m) { m.insert_or_assign("error", 1); },
       invalid("unknown key error in signed envelope (field-set drift)")},
      {"unknown member before a missing signature", [](Object& m) {
         // The missing signature is reported, not the unknown member added with it.
         m.insert_or_assign("zzz", 1);
         m.erase("signature");
       }, missing()},
      {"missing op", [](Object& m) { m.erase("op"); }, invalid("missing signed field op")},
      {"missing payload and sequence, table order",
       [](Object& m) {
         // sequence comes before payload in the table order, so only sequence is named.
         m.erase("payload");
         m.erase("sequence");
       },
       invalid("missing signed field sequence")},
      {"only the signature",
       [](Object& m) {
         // Keeps only the signature, so session_id, first in the table order, is the member
         // reported missing.
         const Value sig = *m.find("signature");
         m.clear();
         m.insert_or_assign("signature", sig);
       },
       invalid("missing signed field session_id")},
      {"auth added as null", [](Object& m) { m.insert_or_assign("auth", Value()); }, kDoesNotVerify},
      {"sequence as 5.0", [](Object& m) { m.insert_or_assign("sequence", 5.0); }, std::nullopt},
      {"payload key order and numbers re-spelled",
       [](Object& m) { m.insert_or_assign("payload", parse(
           "{\"arguments\":{\"query\":\"caf\xC3\xA9 <b>\",\"limit\":3.0}}")); },
       std::nullopt},
      {"other session, signature valid",
       [](Object& m) {
         // resign makes the signature valid again, so the failure comes from the session binding,
         // which is checked after the signature.
         m.insert_or_assign("session_id", "sess-2");
         resign(m, {"session_id", "sequence", "request_id", "op", "payload"});
       },
       unbound("session_id sess-2 is not bound to session sess-1")},
      {"numeric session_id, signature valid",
       [](Object& m) {
         // A non-string session_id appears as <non-string> in the binding error.
         m.insert_or_assign("session_id", 7);
         resign(m, {"session_id", "sequence", "request_id", "op", "payload"});
       },
       unbound("session_id <non-string> is not bound to session sess-1")},
      {"non-integer sequence is the caller's business",
       [](Object& m) {
         // The verifier does not check the type of sequence; with a valid signature, a non-integer
         // sequence passes.
         m.insert_or_assign("sequence", "five");
         resign(m, {"session_id", "sequence", "request_id", "op", "payload"});
       },
       std::nullopt},
  });
  // Every case is verified against the expected session sess-1.
  run_cases(valid, cases,
            [](const Value& v) { return verify_invoke_request_auth(pk_a(), v, "sess-1"); });

  // Signed with auth: removing it breaks the signature, not the member set.
  Object with_auth =
      schemas::to_value(authenticate_invoke_request(key_a(), signed_with_auth, {})).as_object();
  EXPECT_TRUE(verify_invoke_request_auth(pk_a(), with_auth, "sess-1"));
  // auth is optional, so removing it is no member-set error; it changes the signed bytes and the
  // signature fails instead.
  with_auth.erase("auth");
  EXPECT_EQ(verify_invoke_request_auth(pk_a(), with_auth, "sess-1").error(), kDoesNotVerify);
}

TEST(VerifyInvokeRequestTest, KeyChecksComeAfterTheMessageChecks) {
  const Value valid = schemas::to_value(authenticate_invoke_request(key_a(), request_input(), {}));
  const std::vector<std::uint8_t> short_key(31);
  // With a well-formed message the short key is what is reported; the next two calls show that
  // message faults are reported before it.
  EXPECT_EQ(verify_invoke_request_auth(short_key, valid, "sess-1").error(),
            (EnvelopeAuthError{EnvelopeAuthError::Crypto, "public key must be 32 bytes"}));

  Object unknown = valid.as_object();
  unknown.insert_or_assign("zzz", 1);
  EXPECT_EQ(verify_invoke_request_auth(short_key, unknown, "sess-1").error(),
            invalid("unknown key zzz in signed envelope (field-set drift)"));
  // A value that is not an object counts as a missing signature, even with a bad key.
  EXPECT_EQ(verify_invoke_request_auth(short_key, Value("text"), "sess-1").error(), missing());

  // A key of the right length that the point check refuses gives a crypto error whose message
  // begins with a fixed prefix; display adds "crypto: " in front.
  const std::vector<std::uint8_t> small_order(32, 0);
  const auto r = verify_invoke_request_auth(small_order, valid, "sess-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EnvelopeAuthError::Crypto);
  EXPECT_EQ(r.error().message.rfind("invalid Ed25519 public key: ", 0), 0u);
  EXPECT_EQ(r.error().display().rfind("crypto: invalid Ed25519 public key: ", 0), 0u);

  // A valid key from another signer yields the plain verification failure.
  EXPECT_EQ(verify_invoke_request_auth(key_b().public_key(), valid, "sess-1").error(),
            kDoesNotVerify);
}

TEST(VerifyInvokeRequestTest, NotAnObject) {
  // Null, a number, a string and an array are each reported as a missing signature by all three
  // verifiers.
  for (const Value& v : {Value(), Value(1), Value("x"), Value(json::Array{})}) {
    EXPECT_EQ(verify_invoke_request_auth(pk_a(), v, "sess-1").error(), missing());
    EXPECT_EQ(verify_invoke_response_auth(pk_a(), v, "sess-1").error(), missing());
    EXPECT_EQ(verify_session_auth(pk_a(), v, "a", "b").error(), missing());
  }
}

TEST(VerifySessionTest, Steps) {
  const Value valid = schemas::to_value(authenticate_session(key_a(), session_input(), {}));
  // Used by resign in the cases below, so that their signatures cover the values as they were
  // changed.
  const std::initializer_list<std::string_view> signed_members = {
      "session_id", "initiator_peer_id", "responder_peer_id", "opened_at",
      "negotiated_capabilities", "initial_sequence"};
  std::vector<Case> cases = signature_cases();
  append(cases, changed_member_cases({"session_id", "initiator_peer_id", "responder_peer_id",
                                      "opened_at", "negotiated_capabilities", "initial_sequence"}));
  append(cases, {
      {"extra member", [](Object& m) { m.insert_or_assign("sequence", 0); },
       invalid("unknown key sequence in signed envelope (field-set drift)")},
      {"two extra members",
       [](Object& m) {
         // auth sorts before zeta by byte value, so it is the unknown key reported.
         m.insert_or_assign("zeta", 0);
         m.insert_or_assign("auth", 0);
       },
       invalid("unknown key auth in signed envelope (field-set drift)")},
      {"missing opened_at and initial_sequence, table order",
       [](Object& m) {
         // opened_at comes before initial_sequence in the session's table order, so only opened_at
         // is named.
         m.erase("opened_at");
         m.erase("initial_sequence");
       },
       invalid("missing signed field opened_at")},
      {"opened_at re-spelled", [](Object& m) {
         // The same instant with a two-digit fraction fails, because the signed bytes hold the
         // time text as received.
         m.insert_or_assign("opened_at", "2024-01-02T03:04:05.12Z");
       }, kDoesNotVerify},
      {"initial_sequence as 0.0", [](Object& m) { m.insert_or_assign("initial_sequence", 0.0); },
       std::nullopt},
      {"ids swapped, signature valid",
       [signed_members](Object& m) {
         // Swapped ids with a fresh signature are caught by the binding to the hello peer ids,
         // which compares both ids in order.
         Value a = *m.find("initiator_peer_id");
         m.insert_or_assign("initiator_peer_id", *m.find("responder_peer_id"));
         m.insert_or_assign("responder_peer_id", std::move(a));
         resign(m, signed_members);
       },
       unbound("session peer ids (12D3KooWresponder, 12D3KooWinitiator) do not match the "
               "authenticated hellos (12D3KooWinitiator, 12D3KooWresponder)")},
      {"another responder only, signature valid",
       [signed_members](Object& m) {
         // One mismatched id is enough; the error names both the received pair and the expected
         // pair.
         m.insert_or_assign("responder_peer_id", "12D3KooWsomeoneelse");
         resign(m, signed_members);
       },
       unbound("session peer ids (12D3KooWinitiator, 12D3KooWsomeoneelse) do not match the "
               "authenticated hellos (12D3KooWinitiator, 12D3KooWresponder)")},
      {"non-string ids, signature valid",
       [signed_members](Object& m) {
         // Non-string ids appear as <non-string> in the binding error.
         m.insert_or_assign("initiator_peer_id", 1);
         m.insert_or_assign("responder_peer_id", Value());
         resign(m, signed_members);
       },
       unbound("session peer ids (<non-string>, <non-string>) do not match the "
               "authenticated hellos (12D3KooWinitiator, 12D3KooWresponder)")},
  });
  // The authenticated hello ids are passed initiator first, then responder.
  run_cases(valid, cases, [](const Value& v) {
    return verify_session_auth(pk_a(), v, "12D3KooWinitiator", "12D3KooWresponder");
  });
}

TEST(VerifyInvokeResponseTest, Steps) {
  const Value valid = schemas::to_value(
      authenticate_invoke_response(key_a(), response_input(parse(R"({"r":1})")), {}));
  // The exactly-one check comes after the signature-presence check and before the unknown-member
  // and missing-member checks, as the cases below show.
  const auto exactly_one = invalid("invoke response must carry exactly one of payload or error");
  std::vector<Case> cases = signature_cases();
  append(cases, changed_member_cases({"session_id", "sequence", "request_id", "payload"}));
  append(cases, {
      {"both payload and error, and an unknown member",
       [](Object& m) {
         // The exactly-one error is reported, not the unknown member aaa.
         m.insert_or_assign("error", Object{});
         m.insert_or_assign("aaa", 1);
       },
       exactly_one},
      {"neither, and a missing id",
       [](Object& m) {
         // The exactly-one error is reported, not the missing request_id.
         m.erase("payload");
         m.erase("request_id");
       },
       exactly_one},
      {"both, without signature",
       [](Object& m) {
         // A missing signature is reported before the exactly-one check.
         m.insert_or_assign("error", Object{});
         m.erase("signature");
       },
       missing()},
      {"op is not a response member", [](Object& m) { m.insert_or_assign("op", "x"); },
       invalid("unknown key op in signed envelope (field-set drift)")},
      {"missing sequence", [](Object& m) { m.erase("sequence"); },
       invalid("missing signed field sequence")},
      {"payload replaced by error", [](Object& m) {
         // A signature made over payload does not cover an error put in its place.
         m.erase("payload");
         m.insert_or_assign("error", Object{});
       }, kDoesNotVerify},
      {"other session, signature valid",
       [](Object& m) {
         // resign restores a valid signature, so only the session binding fails.
         m.insert_or_assign("session_id", "sess-9");
         resign(m, {"session_id", "sequence", "request_id", "payload"});
       },
       unbound("session_id sess-9 is not bound to session sess-1")},
  });
  run_cases(valid, cases,
            [](const Value& v) { return verify_invoke_response_auth(pk_a(), v, "sess-1"); });

  // The error variant: the envelope as received is what is signed.
  auto in = response_input(Value());
  in.body = error_envelope();
  // The error variant is verified in the form it was written, with error in place of payload.
  Object err = schemas::to_value(authenticate_invoke_response(key_a(), in, {})).as_object();
  EXPECT_TRUE(verify_invoke_response_auth(pk_a(), err, "sess-1"));
  // Changing one field inside the nested error object changes the signed bytes.
  err.find("error")->as_object().insert_or_assign("message", "other");
  EXPECT_EQ(verify_invoke_response_auth(pk_a(), err, "sess-1").error(), kDoesNotVerify);
}

}  // namespace
}  // namespace korva::connect::core
