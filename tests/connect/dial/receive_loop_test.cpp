/*
 * Tests the adapter's receive loop against a ScriptedPeer that plays the remote end of an
 * established session. Outbound calls start through send_request, which spawns invoke_op and
 * captures the frame the adapter wrote, so each case can answer that exact frame, forge an answer
 * to it, or stay silent. Reverse requests go the other way: the peer builds and signs a request,
 * and the test reads the adapter's signed answer and checks the inbound sequence counter
 * afterwards. After each fault or forgery, expect_alive runs one full round trip to show the loop
 * still serves, and most tests end by calling close_session.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connect/transport/limits.hpp"
#include "scripted_peer.hpp"

namespace korva::connect::remote {
namespace {

using namespace test;
using InvokeResult = RemoteAdapter::InvokeResult;

// Wraps raw JSON text as the "arguments" member of a payload object, so "{}" gives
// {"arguments":{}}; the text is parsed, so it must be valid JSON on its own.
json::Value arguments_payload(std::string_view arguments_json) {
  return parse(std::string(R"({"arguments":)") + std::string(arguments_json) + "}");
}

// Puts the handler's arguments under "echo"; the adapter's answers then carry it as
// {"result":{"echo":...}}, which is what the reverse-invoke cases compare against.
rt::Async<ToolHandler::Outcome> echo_arguments(json::Value arguments) {
  json::Object o;
  o.insert_or_assign("echo", std::move(arguments));
  co_return json::Value(std::move(o));
}

ToolHandler echo_handler() {
  return ToolHandler([](json::Value a) { return echo_arguments(std::move(a)); });
}

// A request of ours the peer answers in a test-chosen way.
struct Pending {
  // The outbound invoke, running while the peer reads and answers.
  rt::Task<InvokeResult> task;
  // The frame the adapter wrote for this call; forged and genuine answers are built from it so
  // they echo its session id, sequence and request id.
  json::Value request;
  // Turns a failure of the task itself into an exception, so a test aborts instead of reading an
  // InvokeResult that was never produced.
  InvokeResult join() {
    auto r = testing::run(task.join());
    if (!r.ok()) throw std::runtime_error("invoke task failed");
    return std::move(r).value();
  }
};
Pending send_request(ScriptedPeer& peer, const std::shared_ptr<RemoteAdapter>& a) {
  // The call is spawned before the peer reads, because the read waits for the frame this call
  // writes.
  auto task = rt::spawn(a->invoke_op("tools.demo.echo", parse(R"({"arguments":{}})")));
  json::Value request = peer.recv_json();
  return Pending{std::move(task), std::move(request)};
}

// The session still serves requests: one full round trip.
void expect_alive(ScriptedPeer& peer, const std::shared_ptr<RemoteAdapter>& a) {
  Pending p = send_request(peer, a);
  // A genuine answer echoing the request; only an ok result shows the loop matched it to the
  // pending call and accepted it.
  peer.send_json(peer.payload_response(p.request, parse(R"({"result":"alive"})")));
  InvokeResult r = p.join();
  ASSERT_TRUE(r.ok()) << r.error().message;
}

// Builds an error envelope for response_to from a code and a message; every other field keeps its
// default.
schemas::ErrorEnvelope refusal(std::string code, std::string message) {
  schemas::ErrorEnvelope e;
  e.code = std::move(code);
  e.message = std::move(message);
  return e;
}

// Only the peer's signed answer that echoes the call, and accepts it, settles
// it: anything else naming the call (also the peer's refusal of a copy of the
// request put on the wire ahead of it) is held, the call goes on waiting, and
// the genuine answer that follows is its result.
TEST(ReceiveLoop, ResponsesThatDoNotVerifyEchoOrAcceptTheirCallAreHeld) {
  struct Case {
    const char* name;
    // Builds, from the captured request, a response that names the call but must not settle it.
    std::function<json::Value(const ScriptedPeer&, const json::Value&)> forge;
  };
  const std::vector<Case> cases = {
      {"refused: auth_failed",
       [](const ScriptedPeer& p, const json::Value& r) {
         // A refusal that echoes the request still only gets held, so the genuine answer sent
         // right after it must win.
         return p.response_to(r, refusal("auth_failed", "envelope authentication failed (envelope_auth_invalid): "
                                                        "signature does not verify"));
       }},
      {"refused: invalid_sequence",
       [](const ScriptedPeer& p, const json::Value& r) {
         return p.response_to(r, refusal("invalid_sequence", "inbound sequence 0 is not the next expected"));
       }},
      {"other session id",
       [](const ScriptedPeer& p, const json::Value& r) {
         json::Value v = r;
         // The session id is changed before answering, so the answer's echo fields no longer match
         // the call.
         v.as_object().insert_or_assign("session_id", json::Value("other"));
         return p.payload_response(v, parse(R"({"result":2})"));
       }},
      // As the peer answers a request given this call's id with another
      // sequence (a refusal of an injected copy): signed, but not this call's.
      {"other sequence",
       [](const ScriptedPeer& p, const json::Value& r) {
         json::Value v = r;
         // Answering a copy that carries sequence 99 yields a signed answer whose echoed sequence
         // is not this call's.
         v.as_object().insert_or_assign("sequence", json::Value(99));
         return p.payload_response(v, parse(R"({"result":2})"));
       }},
      {"forged signature",
       [](const ScriptedPeer& p, const json::Value& r) {
         json::Value v = p.payload_response(r, parse(R"({"result":1})"));
         // The answer is signed over {"result":1}, and then its payload is swapped for
         // {"result":2}, so the signature no longer covers what is carried.
         v.as_object().insert_or_assign("payload", parse(R"({"result":2})"));
         return v;
       }},
      {"no signature",
       [](const ScriptedPeer& p, const json::Value& r) {
         json::Value v = p.payload_response(r, parse(R"({"result":2})"));
         v.as_object().erase("signature");
         return v;
       }},
  };
  ScriptedPeer peer;
  auto adapter = establish(peer);
  // One adapter serves every case, so each held forgery must also leave the session usable for the
  // next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pending p = send_request(peer, adapter);
    peer.send_json(c.forge(peer, p.request));
    // Forgery first, genuine answer second: if the forgery had settled the call, the result would
    // be {"result":2} or an error rather than {"result":1}.
    peer.send_json(peer.payload_response(p.request, parse(R"({"result":1})")));
    InvokeResult r = p.join();
    ASSERT_TRUE(r.ok()) << r.error().message;
    // Variant0 is the payload alternative; std::get throws if the call ended with the error
    // alternative instead.
    EXPECT_EQ(json::to_compact(std::get<schemas::ConnectInvokeResponseVariant0>(r->value).payload), R"({"result":1})");
  }
  // No held forgery closed the session.
  EXPECT_EQ(adapter->state(), RemoteAdapterState::Established);
  adapter->close_session("local shutdown");
}

// A call whose genuine answer never comes ends at its deadline with the
// first refusal or failure held for it, as it would had that settled it.
TEST(ReceiveLoop, WithoutItsAnswerACallEndsAtItsDeadlineWithTheFirstAnswerHeld) {
  // The forged answers must arrive before the deadline: seconds after the
  // call began, whatever the load.
  constexpr std::uint64_t kMs = 2000;
  using Forge = std::function<json::Value(const ScriptedPeer&, const json::Value&)>;
  const Forge unsigned_answer = [](const ScriptedPeer& p, const json::Value& r) {
    json::Value v = p.payload_response(r, parse(R"({"result":2})"));
    v.as_object().erase("signature");
    return v;
  };
  const Forge refused = [](const ScriptedPeer& p, const json::Value& r) {
    return p.response_to(r, refusal("auth_failed", "refused"));
  };
  const Forge spoiled = [](const ScriptedPeer& p, const json::Value& r) {
    json::Value v = p.payload_response(r, parse(R"({"result":1})"));
    v.as_object().insert_or_assign("payload", parse(R"({"result":2})"));
    return v;
  };
  const Forge other_session = [](const ScriptedPeer& p, const json::Value& r) {
    json::Value v = r;
    v.as_object().insert_or_assign("session_id", json::Value("other"));
    return p.payload_response(v, parse(R"({"result":2})"));
  };
  struct Case {
    const char* name;
    std::vector<Forge> answers;
    // The expected text traces which held answer was kept: for "unsigned, then refused" it is the
    // unsigned one's envelope_auth_missing, not the later refusal.
    std::string expected;  // the error's kind and message, or the refusal's code
  };
  // In every case with two answers, the expected outcome belongs to the first one sent, so a later
  // held answer never replaces an earlier one.
  const std::vector<Case> cases = {
      {"refusal alone", {refused}, "refusal auth_failed"},
      {"never verifies", {spoiled, spoiled},
       "envelope_auth_invalid: envelope authentication failed (envelope_auth_invalid): signature does not verify"},
      {"unsigned, then refused", {unsigned_answer, refused},
       "envelope_auth_missing: envelope authentication failed (envelope_auth_missing): envelope is missing a "
       "signature"},
      {"other session, then unsigned", {other_session, unsigned_answer},
       "correlation_mismatch: response echo fields do not match the request"},
  };
  ScriptedPeer peer;
  // kMs is passed as the call deadline, so every call in this test lasts at least that long.
  auto adapter = establish_directly(peer, kMs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    Pending p = send_request(peer, adapter);
    for (const Forge& answer : c.answers) peer.send_json(answer(peer, p.request));
    InvokeResult r = p.join();
    // The call must not end before its deadline; an earlier end would mean a forgery settled it.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kMs));
    // A held refusal comes back as an ok result carrying the error alternative, while a
    // verification failure comes back as a failed result with a kind and a message.
    if (r.ok()) {
      const auto* error = std::get_if<schemas::ConnectInvokeResponseVariant1>(&r->value);
      ASSERT_NE(error, nullptr);
      EXPECT_EQ("refusal " + error->error.code, c.expected);
    } else {
      EXPECT_EQ(std::string(wire_text(r.error().kind)) + ": " + r.error().message, c.expected);
    }
  }
  EXPECT_EQ(adapter->state(), RemoteAdapterState::Established);
  // Every call that timed out has also left the adapter's table of pending calls.
  EXPECT_EQ(adapter->pending_count_for_testing(), 0u);
  adapter->close_session("local shutdown");
}

TEST(ReceiveLoop, ASignedResponseTheReaderRefusesFailsItsCallAndKeepsTheSession) {
  ScriptedPeer peer;
  auto adapter = establish(peer);
  Pending p = send_request(peer, adapter);
  // The extensions are not signed: a bad key there leaves the signature good.
  json::Value v = peer.payload_response(p.request, parse("{}"));
  // A key named "Bad" under the unsigned extensions makes the reader reject the response after its
  // signature has passed.
  v.as_object().insert_or_assign("extensions", parse(R"({"Bad":{}})"));
  peer.send_json(v);
  InvokeResult r = p.join();
  // A response that verifies but cannot be decoded does settle its call, as a Transport error,
  // unlike the held cases above.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, RemoteErrorKind::Transport);
  // rfind with position 0 returns 0 only when the message starts with the prefix.
  EXPECT_EQ(r.error().message.rfind("response decode failed: ", 0), 0u) << r.error().message;
  // A correct answer arriving afterwards is ignored; the session goes on.
  peer.send_json(peer.payload_response(p.request, parse(R"({"result":1})")));
  expect_alive(peer, adapter);
  adapter->close_session("local shutdown");
}

TEST(ReceiveLoop, MessagesThatAreNeitherRequestNorResponseAreIgnored) {
  ScriptedPeer peer;
  auto adapter = establish(peer);
  // None of these is a request or a response the loop acts on: there is an object with op but no
  // payload, an array, a number, null, a fractional sequence, and an error for an unknown
  // request_id.
  for (const char* m : {R"({"session_id":"s","sequence":0,"request_id":"r","op":"x"})", "[1,2]", "7", "null",
                        R"({"payload":{},"session_id":"s","sequence":1.5,"request_id":"r"})",
                        R"({"error":{},"session_id":"s","sequence":0,"request_id":"unknown"})"}) {
    peer.send_raw(m);
  }
  // expect_alive takes the next frame the adapter writes as its own request, so an answer to any
  // of the frames above would show up here in its place.
  expect_alive(peer, adapter);
  EXPECT_EQ(adapter->state(), RemoteAdapterState::Established);
  adapter->close_session("local shutdown");
}

TEST(ReceiveLoop, ConnectionFaultsCloseTheSessionAndCompletePendingCalls) {
  struct Case {
    const char* name;
    std::function<void(ScriptedPeer&)> act;
    // Compared against the start of the close reason, after "connect session closed: ".
    std::string reason;  // prefix
  };
  const std::vector<Case> cases = {
      {"not JSON", [](ScriptedPeer& p) { p.send_raw("{oops"); }, "transport loss: "},
      {"over the size limit", [](ScriptedPeer& p) { p.send_raw(Bytes(kMaxInboundMessageBytes + 1, ' ')); },
       "transport loss: " + inbound_message_too_large(kMaxInboundMessageBytes + 1)},
      {"peer closed", [](ScriptedPeer& p) { (void)testing::run(p.server->close()); },
       "transport loss: transport is closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh peer and adapter for each case, because every fault leaves the session Closed.
    ScriptedPeer peer;
    // Only the fault may end the call: reading a message of the limit's size
    // takes seconds under a sanitizer on a loaded machine.
    auto adapter = establish(peer, {"korva-baseline"}, 120'000);
    Pending p = send_request(peer, adapter);
    // The fault comes while the call is still pending, so the call must be completed by the close
    // and not by an answer.
    c.act(peer);
    InvokeResult r = p.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, RemoteErrorKind::SessionClosed);
    EXPECT_EQ(r.error().message.rfind("connect session closed: " + c.reason, 0), 0u) << r.error().message;
    // A connection fault closes the whole session, not just the pending call.
    EXPECT_EQ(adapter->state(), RemoteAdapterState::Closed);
  }
}

TEST(ReceiveLoop, AMessageOfExactlyTheLimitIsRead) {
  ScriptedPeer peer;
  // The call after it waits while the loop reads it: seconds under a
  // sanitizer on a loaded machine.
  auto adapter = establish(peer, {"korva-baseline"}, 120'000);
  // One bracket, limit minus two spaces and another bracket make a JSON array of exactly the
  // limit, e.g. a limit of 10 gives 1 + 8 + 1 = 10 bytes; the loop reads it and ignores it as a
  // non-message.
  Bytes padded = "[" + std::string(kMaxInboundMessageBytes - 2, ' ') + "]";
  ASSERT_EQ(padded.size(), kMaxInboundMessageBytes);
  peer.send_raw(std::move(padded));
  expect_alive(peer, adapter);
  adapter->close_session("local shutdown");
}

TEST(ReceiveLoop, AnAnswerTooLongForThePeerIsReplacedByAnInternalError) {
  ScriptedPeer peer;
  // Writing the answer of the limit's size takes seconds under a sanitizer
  // on a loaded machine: no time-out may end the calls meanwhile.
  auto adapter = establish(peer, {"korva-baseline", "tools.demo.big"}, 120'000);
  adapter->register_tool_handler("tools.demo.big", ToolHandler([](json::Value) -> rt::Async<ToolHandler::Outcome> {
                                   // A string of the limit's length becomes longer than the limit
                                   // once quoted and wrapped in the answer envelope, so the
                                   // encoded answer exceeds what the peer may receive.
                                   co_return json::Value(std::string(kMaxInboundMessageBytes, 'a'));
                                 }));
  // Sequence 0 is the first inbound sequence the adapter expects.
  peer.send_json(peer.reverse_request(0, "tools.demo.big", arguments_payload("{}")));
  const json::Value answer = peer.recv_json();
  // The oversized answer is replaced by an error instead of being sent, and the session stays up.
  ASSERT_NE(answer.get("error"), nullptr);
  EXPECT_EQ(answer.get("error")->get("code")->as_string(), "INTERNAL_ERROR");
  const std::string_view message = answer.get("error")->get("message")->as_string();
  EXPECT_TRUE(message.starts_with("response encode failed: response of ")) << message;
  EXPECT_TRUE(message.ends_with(" bytes exceeds the limit of 16777216 bytes")) << message;
  // The replacement still echoes the request's id and sequence.
  EXPECT_EQ(answer.get("request_id")->as_string(), "rev-1");
  EXPECT_EQ(*answer.get("sequence"), json::Value(0));
  // The replacement is signed with the dialer key for this session like any other answer.
  EXPECT_TRUE(core::verify_invoke_response_auth(dialer_key().public_key(), answer, peer.session_id).ok());
  expect_alive(peer, adapter);
  EXPECT_EQ(adapter->state(), RemoteAdapterState::Established);
  adapter->close_session("local shutdown");
}

// What the dialer answers to one reverse request.
struct Reverse {
  const char* name;
  // Builds the reverse request sent for this case from the peer.
  std::function<json::Value(const ScriptedPeer&)> request;
  std::string answer;        // compact payload, or compact error envelope
  // The sequence the answer carries, as integer_as_i64 reads it; cases whose request sequence is
  // text or fractional expect -1 here.
  std::int64_t echoed_sequence;
  // Traced in order through the shared adapter: only requests that pass the sequence and signature
  // checks move it on, even when their op is then refused.
  std::uint64_t inbound_after;  // the expected inbound sequence afterwards
};

// A reverse request for op whose payload wraps arguments as "arguments".
json::Value tool_request(const ScriptedPeer& p, std::int64_t seq, std::string op, std::string_view arguments = "{}") {
  return p.reverse_request(seq, std::move(op), arguments_payload(arguments));
}

TEST(ReceiveLoop, ReverseInvokesAreGatedServedAndAnswered) {
  // Counter trace: "served" takes 0 to 1; the sequence refusals and the signature refusals leave
  // it at 1; "tool not granted" at 1 still moves it to 2, since the op check comes after the
  // request is accepted; each later case then moves it on by one.
  const std::vector<Reverse> cases = {
      {"served", [](const ScriptedPeer& p) { return tool_request(p, 0, "tools.demo.echo", R"({"a":1})"); },
       R"({"result":{"echo":{"a":1}}})", 0, 1},
      {"sequence ahead", [](const ScriptedPeer& p) { return tool_request(p, 5, "tools.demo.echo"); },
       R"({"code":"invalid_sequence","extensions":{},"message":"inbound sequence 5 is not the next expected"})", 5, 1},
      {"sequence as text",
       [](const ScriptedPeer& p) {
         json::Value v = tool_request(p, 1, "tools.demo.echo");
         v.as_object().insert_or_assign("sequence", json::Value("1"));
         return v;
       },
       R"({"code":"invalid_sequence","extensions":{},"message":"inbound sequence \"1\" is not the next expected"})", -1, 1},
      {"fractional sequence",
       [](const ScriptedPeer& p) {
         json::Value v = tool_request(p, 1, "tools.demo.echo");
         v.as_object().insert_or_assign("sequence", json::Value(1.5));
         return v;
       },
       R"({"code":"invalid_sequence","extensions":{},"message":"inbound sequence 1.5 is not the next expected"})", -1, 1},
      {"negative sequence", [](const ScriptedPeer& p) { return tool_request(p, -1, "tools.demo.echo"); },
       R"({"code":"invalid_sequence","extensions":{},"message":"inbound sequence -1 is not the next expected"})", -1, 1},
      {"bad signature",
       [](const ScriptedPeer& p) {
         json::Value v = tool_request(p, 1, "tools.demo.echo");
         // The op is changed after signing, so the signature no longer verifies.
         v.as_object().insert_or_assign("op", json::Value("tools.demo.other"));
         return v;
       },
       R"({"code":"auth_failed","details":{"kind":"envelope_auth_invalid"},"extensions":{},"message":"envelope authentication failed (envelope_auth_invalid): signature does not verify"})",
       1, 1},
      {"other session",
       [](const ScriptedPeer& p) {
         // A separate peer with another session id produces a request bound to "elsewhere", which
         // this session refuses as unbound.
         ScriptedPeer other;
         other.session_id = "elsewhere";
         (void)p;
         return tool_request(other, 1, "tools.demo.echo");
       },
       R"({"code":"auth_failed","details":{"kind":"envelope_auth_session_unbound"},"extensions":{},"message":"envelope authentication failed (envelope_auth_session_unbound): session_id elsewhere is not bound to session session-1"})",
       1, 1},
      {"tool not granted", [](const ScriptedPeer& p) { return tool_request(p, 1, "tools.other.echo"); },
       R"({"code":"op_unsupported","extensions":{},"message":"op tools.other.echo is not authorized by this session"})", 1,
       2},
      {"granted without a handler", [](const ScriptedPeer& p) { return tool_request(p, 2, "tools.demo.none"); },
       R"({"code":"op_unsupported","extensions":{},"message":"no handler registered for tools.demo.none"})", 2, 3},
      {"port op", [](const ScriptedPeer& p) { return p.reverse_request(3, "port.knowledge.get", parse("{}")); },
       R"({"code":"op_unsupported","extensions":{},"message":"op port.knowledge.get is not authorized by this session"})",
       3, 4},
      {"extract granted", [](const ScriptedPeer& p) { return p.reverse_request(4, "extract", parse("{}")); },
       R"({"code":"op_unsupported","extensions":{},"message":"no handler registered for extract"})", 4, 5},
      {"arguments not an object", [](const ScriptedPeer& p) { return tool_request(p, 5, "tools.demo.echo", "[1,2]"); },
       R"({"result":{"echo":{}}})", 5, 6},
      {"no arguments", [](const ScriptedPeer& p) { return p.reverse_request(6, "tools.demo.echo", parse("{}")); },
       R"({"result":{"echo":{}}})", 6, 7},
      {"handler returns null", [](const ScriptedPeer& p) { return tool_request(p, 7, "tools.demo.null"); },
       R"({"result":null})", 7, 8},
      {"handler rejects", [](const ScriptedPeer& p) { return tool_request(p, 8, "tools.demo.reject"); },
       R"({"code":"RELATION_NOT_FOUND","details":{"op":"x"},"extensions":{},"message":"no such relation"})", 8, 9},
      {"handler faults", [](const ScriptedPeer& p) { return tool_request(p, 9, "tools.demo.fault"); },
       R"({"code":"INTERNAL_ERROR","extensions":{},"message":"handler blew up"})", 9, 10},
  };
  ScriptedPeer peer;
  // The grants cover tools.demo.* and ke-extraction; tools.other.echo and port.knowledge.get are
  // absent from them.
  auto adapter = establish(peer, {"korva-baseline", "tools.demo.echo", "tools.demo.none", "tools.demo.null",
                                  "tools.demo.reject", "tools.demo.fault", "ke-extraction"});
  adapter->register_tool_handler("tools.demo.echo", echo_handler());
  adapter->register_tool_handler("tools.other.echo", echo_handler());  // registered, not granted
  adapter->register_tool_handler("tools.demo.null", ToolHandler([](json::Value) -> rt::Async<ToolHandler::Outcome> {
                                   co_return json::Value(nullptr);
                                 }));
  adapter->register_tool_handler("tools.demo.reject",
                                 ToolHandler([](json::Value) -> rt::Async<ToolHandler::Outcome> {
                                   // A handler's rejection is passed through as the error
                                   // envelope, with its code, message and details.
                                   co_return operations::korva_reject(operations::KorvaRejectCode::RelationNotFound,
                                                                      "no such relation", parse(R"({"op":"x"})").as_object());
                                 }));
  adapter->register_tool_handler("tools.demo.fault", ToolHandler([](json::Value) -> rt::Async<ToolHandler::Outcome> {
                                   // An exception thrown by the handler becomes an INTERNAL_ERROR
                                   // carrying the exception's message.
                                   throw std::runtime_error("handler blew up");
                                 }));
  for (const Reverse& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value request = c.request(peer);
    peer.send_json(request);
    const json::Value response = peer.recv_json();
    // Verified against the session id the answer itself carries, since "other session" answers
    // with its own session id.
    EXPECT_TRUE(core::verify_invoke_response_auth(dialer_key().public_key(), response,
                                                  response.get("session_id")->as_string())
                    .ok());
    EXPECT_EQ(response.get("request_id")->as_string(), "rev-1");
    EXPECT_EQ(integer_as_i64(*response.get("sequence")), c.echoed_sequence);
    // An answer carries either a payload or an error, and the comparison takes whichever one is
    // present.
    const json::Value* body = response.get("payload") ? response.get("payload") : response.get("error");
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(json::to_compact(*body), c.answer);
    EXPECT_EQ(adapter->inbound_sequence_for_testing(), c.inbound_after);
  }
  EXPECT_EQ(adapter->state(), RemoteAdapterState::Established);
  adapter->close_session("local shutdown");
}

// Empty ids are texts like any other: the answers echo them.
TEST(ReceiveLoop, AReverseRequestWithEmptyIdsIsAnsweredLikeAnyOther) {
  ScriptedPeer peer;
  auto adapter = establish(peer, {"korva-baseline", "tools.demo.echo"});
  adapter->register_tool_handler("tools.demo.echo", echo_handler());
  // Signed by the peer over the canonical bytes (the request record itself
  // holds no empty id).
  const auto signed_request = [&](std::string session_id, std::int64_t sequence) {
    json::Value request = peer.reverse_request(sequence, "tools.demo.echo", arguments_payload(R"({"a":1})"));
    request.as_object().insert_or_assign("request_id", json::Value(""));
    request.as_object().insert_or_assign("session_id", json::Value(session_id));
    core::InvokeRequestSignInput in{std::move(session_id), "", "tools.demo.echo", arguments_payload(R"({"a":1})"),
                                    sequence, std::nullopt};
    request.as_object().insert_or_assign("signature",
                                         json::Value(server_key().sign_to_text(core::canonical_signed_bytes(in))));
    return request;
  };
  struct Case {
    const char* name;
    json::Value request;
    std::string session_echo;
    std::int64_t sequence_echo;
    std::string answer;
    std::uint64_t inbound_after;
  };
  // Order matters: the refusal at sequence 5 and the unbound request at sequence 0 leave the
  // counter at 0, so the last case, again at sequence 0, is accepted and moves it to 1.
  const std::vector<Case> cases = {
      {"refused in the loop", signed_request(peer.session_id, 5), peer.session_id, 5,
       R"({"code":"invalid_sequence","extensions":{},"message":"inbound sequence 5 is not the next expected"})", 0},
      {"empty session id", signed_request("", 0), "", 0,
       R"({"code":"auth_failed","details":{"kind":"envelope_auth_session_unbound"},"extensions":{},"message":"envelope authentication failed (envelope_auth_session_unbound): session_id  is not bound to session session-1"})",
       0},
      {"served", signed_request(peer.session_id, 0), peer.session_id, 0, R"({"result":{"echo":{"a":1}}})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer.send_json(c.request);
    const json::Value response = peer.recv_json();
    // Each answer is checked against the session id it echoes, the empty one included.
    EXPECT_TRUE(core::verify_invoke_response_auth(dialer_key().public_key(), response, c.session_echo).ok());
    EXPECT_EQ(response.get("request_id")->as_string(), "");
    EXPECT_EQ(response.get("session_id")->as_string(), c.session_echo);
    EXPECT_EQ(integer_as_i64(*response.get("sequence")), c.sequence_echo);
    const json::Value* body = response.get("payload") ? response.get("payload") : response.get("error");
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(json::to_compact(*body), c.answer);
    EXPECT_EQ(adapter->inbound_sequence_for_testing(), c.inbound_after);
  }
  expect_alive(peer, adapter);
  adapter->close_session("local shutdown");
}

// A copy of a request already accepted (sequence below the next expected)
// is dropped: no answer, no second run, the counter unchanged, whatever the
// copy's signature and request id. Every genuine request gets its one answer.
TEST(ReceiveLoop, CopiesOfAcceptedReverseRequestsAreDroppedUnanswered) {
  ScriptedPeer peer;
  auto adapter = establish(peer, {"korva-baseline", "tools.demo.echo"});
  // Counts handler runs across the test; shared so the copy captured by the handler and the test
  // see the same counter.
  auto runs = std::make_shared<std::atomic<int>>(0);
  adapter->register_tool_handler("tools.demo.echo", ToolHandler([runs](json::Value a) {
                                   runs->fetch_add(1);
                                   return echo_arguments(std::move(a));
                                 }));
  for (std::int64_t sequence = 0; sequence < 3; ++sequence) {
    SCOPED_TRACE(sequence);
    const std::string id = "rev-" + std::to_string(sequence);
    const json::Value request = peer.reverse_request(sequence, "tools.demo.echo", arguments_payload("{}"), id);
    peer.send_json(request);
    // The same signed request again: its sequence is below the next expected once the first has
    // been accepted.
    peer.send_json(request);  // a copy right behind it
    json::Value other_id = peer.reverse_request(0, "tools.demo.echo", arguments_payload("{}"), "rev-x");
    other_id.as_object().insert_or_assign("signature", json::Value("junk"));
    // An old sequence is dropped before its signature or id matters, so this frame draws no answer
    // either.
    peer.send_json(other_id);  // sequence 0 again, unsigned and under another id
    // Only the genuine request's answer is expected here; an answer to either copy would arrive in
    // a later round or in the check below.
    const json::Value response = peer.recv_json();
    EXPECT_EQ(response.get("request_id")->as_string(), id);
    const json::Value* payload = response.get("payload");
    ASSERT_NE(payload, nullptr) << json::to_compact(response);
    EXPECT_EQ(json::to_compact(*payload), R"({"result":{"echo":{}}})");
    EXPECT_EQ(adapter->inbound_sequence_for_testing(), static_cast<std::uint64_t>(sequence + 1));
  }
  // Waits 300ms for any stray frame; any answer to a copy would show up here.
  EXPECT_FALSE(peer.recv_raw(300ms)) << "a copy was answered";
  // Three genuine requests, three runs: no copy reached the handler.
  EXPECT_EQ(runs->load(), 3);
  expect_alive(peer, adapter);
  adapter->close_session("local shutdown");
}

// A stored key that is not a curve point cannot verify anything: the first
// reverse request closes the session, and the waiting call learns why.
TEST(ReceiveLoop, AReverseRequestTheStoredKeyCannotCheckClosesTheSession) {
  ScriptedPeer peer;
  core::PublicKeyBytes not_a_point{};  // y = 2 is not on the curve
  not_a_point[0] = 2;
  // Created with a key that cannot verify, a 5000 ms timeout and no further option, then taken
  // through handshake and establish by hand so that key is the one stored.
  auto adapter = RemoteAdapter::create(peer.client, not_a_point, 5000, std::nullopt);
  adapter->begin_handshake();
  adapter->establish(
      std::make_unique<EstablishedSession>(peer.session_id, server_peer_id(),
                                           std::vector<std::string>{"korva-baseline", "tools.demo.echo"}, kDialerSeed),
      manifest("server", {"korva-baseline", "tools.demo.echo"}));
  // An outbound call is left pending so the close reason can be seen in its result.
  Pending p = send_request(peer, adapter);
  // The first reverse request needs the stored key, and the crypto failure closes the session
  // instead of drawing an answer.
  peer.send_json(tool_request(peer, 0, "tools.demo.echo"));
  InvokeResult r = p.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, RemoteErrorKind::SessionClosed);
  EXPECT_EQ(r.error().message.rfind("connect session closed: reverse invoke serving failed: crypto: ", 0), 0u)
      << r.error().message;
  EXPECT_EQ(adapter->state(), RemoteAdapterState::Closed);
  // The request was never accepted, so the counter is still 0.
  EXPECT_EQ(adapter->inbound_sequence_for_testing(), 0u);
}

TEST(ReceiveLoop, AnAcceptedReverseInvokeRunsToItsEndAfterAClose) {
  ScriptedPeer peer;
  auto adapter = establish(peer, {"korva-baseline", "tools.demo.slow"});
  // started tells the test the handler is running; release lets it finish; finished is set only
  // after the blocking job returns.
  auto started = std::make_shared<testing::Gate>();
  auto release = std::make_shared<testing::Gate>();
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> done = finished->get_future();
  adapter->register_tool_handler(
      "tools.demo.slow", ToolHandler([started, release, finished](json::Value) -> rt::Async<ToolHandler::Outcome> {
        // Invoked at once with the gates as parameters, so the coroutine frame holds its own
        // shares and does not depend on the outer lambda staying alive.
        return [](std::shared_ptr<testing::Gate> s, std::shared_ptr<testing::Gate> r,
                  std::shared_ptr<std::promise<void>> f) -> rt::Async<ToolHandler::Outcome> {
          // Built before the co_await: g++ 12 destroys the captures of a
          // lambda temporary inside a co_await operand twice.
          auto job = rt::run_blocking([s, r] {
            s->open();
            r->wait();
          });
          co_await std::move(job);
          f->set_value();
          co_return json::Value(1);
        }(started, release, finished);
      }));
  // Once started opens, the request has been accepted and its handler is running, before the
  // session is closed.
  peer.send_json(tool_request(peer, 0, "tools.demo.slow"));
  started->wait();
  adapter->close_session("local shutdown");
  // Released only after the close, so the handler's end can only come after it.
  release->open();
  // The handler runs to completion even though the session was closed while it ran.
  EXPECT_EQ(done.wait_for(testing::kHangLimit), std::future_status::ready);
  // Once the serving task and its blocking job have ended, each gate is held
  // by this test and the registered handler alone: nothing on the way kept a
  // share or released one twice (which frees a gate under its last holder).
  const auto deadline = std::chrono::steady_clock::now() + testing::kHangLimit;
  while (adapter.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(adapter.use_count(), 1) << "the serving task never ended";
  // The pool is idle only once the blocking job has returned and its thread is free.
  ASSERT_TRUE(rt::runtime().blocking_pool().wait_for(
      [](const rt::BlockingPool::Stats& s) { return s.queued == 0 && s.idle == s.threads; }, testing::kHangLimit))
      << "the blocking job never ended";
  for (const auto* gate : {&started, &release}) {
    // Two shares: the test's pointer and the copy captured by the registered handler.
    EXPECT_EQ(gate->use_count(), 2);
    // A share released twice: one kept for ever stops the gate from being
    // freed under the handler, so the failure stays a failure.
    if (gate->use_count() < 2) (void)new std::shared_ptr<testing::Gate>(*gate);
  }
}

TEST(ReceiveLoop, EstablishingTwiceStartsOneLoop) {
  ScriptedPeer peer;
  auto adapter = establish(peer);
  // The second establish replaces the session id and the manifest on the running adapter.
  adapter->establish(std::make_unique<EstablishedSession>("session-2", server_peer_id(),
                                                          std::vector<std::string>{"korva-baseline"}, kDialerSeed),
                     manifest("server2", {"korva-baseline"}));
  EXPECT_EQ(adapter->session_id(), "session-2");
  EXPECT_EQ(adapter->remote_manifest(), manifest("server2", {"korva-baseline"}));
  // The peer's answers must echo the new session id to be matched.
  peer.session_id = "session-2";
  // One loop: each response is read once, by the one reader.
  for (int i = 0; i < 20; ++i) expect_alive(peer, adapter);
  adapter->close_session("local shutdown");
}

}  // namespace
}  // namespace korva::connect::remote
