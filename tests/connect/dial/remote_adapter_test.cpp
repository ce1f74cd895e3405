/*
 * Tests the remote adapter's life cycle and the wire helpers beneath it. In each adapter test a
 * ScriptedPeer plays the remote side: the test reads what the adapter sent with recv_json and
 * answers with scripted frames. The wire helper tests are tables, and each row runs under
 * SCOPED_TRACE so that a failing row names itself.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "connect/session/wire_helpers.hpp"
#include "scripted_peer.hpp"

namespace korva::connect::remote {
namespace {

using namespace test;
using operations::KorvaRejectCode;

TEST(RemoteAdapter, ANewAdapterIsDisconnectedAndKnowsNothing) {
  ScriptedPeer peer;
  auto adapter = RemoteAdapter::create(peer.client, server_key().public_key(), 5000, std::nullopt);
  EXPECT_EQ(adapter->state(), RemoteAdapterState::Disconnected);
  EXPECT_EQ(adapter->session_id(), std::nullopt);
  EXPECT_EQ(adapter->remote_peer_id(), std::nullopt);
  EXPECT_EQ(adapter->remote_manifest(), std::nullopt);
  EXPECT_FALSE(adapter->receive_loop_running_for_testing());
  // The state moves to Handshaking on this call alone, before the peer has sent anything.
  adapter->begin_handshake();
  EXPECT_EQ(adapter->state(), RemoteAdapterState::Handshaking);
}

TEST(RemoteAdapter, CloseCompletesEveryPendingRequestOnceAndKeepsTheSessionRecord) {
  ScriptedPeer peer;
  auto adapter = establish(peer);
  std::vector<rt::Task<RemoteAdapter::InvokeResult>> calls;
  // Reading each request before the next call makes sure all three were sent and are pending when
  // the close comes.
  for (int i = 0; i < 3; ++i) {
    calls.push_back(rt::spawn(adapter->invoke_op("tools.demo.echo", parse("{}"))));
    (void)peer.recv_json();  // all three are pending
  }
  adapter->close_session("local shutdown");
  // The first reason wins: every pending call gets "local shutdown", and the second close sends no
  // further close to the transport, so closes stays at 1.
  adapter->close_session("something else");  // changes nothing
  for (auto& c : calls) {
    auto r = testing::run(c.join());
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error(), RemoteError::session_closed("connect session closed: local shutdown"));
  }
  EXPECT_EQ(adapter->state(), RemoteAdapterState::Closed);
  // The session id and remote peer id stay readable after the close.
  EXPECT_EQ(adapter->session_id(), peer.session_id);
  EXPECT_EQ(adapter->remote_peer_id(), server_peer_id());
  EXPECT_TRUE(peer.sees_closed());
  EXPECT_EQ(peer.client->closes.load(), 1);
}

TEST(RemoteAdapter, ToolHandlerRegistration) {
  ScriptedPeer peer;
  auto adapter = establish(peer, {"korva-baseline", "tools.demo.which"});
  // Each handler ignores its arguments and returns n, so the answer's result shows which
  // registration ran.
  auto answer = [](int n) {
    return ToolHandler([n](json::Value) { return [](int v) -> rt::Async<ToolHandler::Outcome> { co_return json::Value(v); }(n); });
  };
  adapter->register_tool_handler("tools.demo.which", answer(1));
  adapter->register_tool_handler("tools.demo.which", answer(2));  // replaces
  // The peer's own call, so the adapter answers it with the registered handler; result 2 proves
  // the second registration replaced the first.
  peer.send_json(peer.reverse_request(0, "tools.demo.which", parse(R"({"arguments":{}})")));
  EXPECT_EQ(json::to_compact(*peer.recv_json().get("payload")), R"({"result":2})");

  try {
    // The upper-case segment "Bad" puts this id outside the grammar, so registering it throws
    // invalid_argument.
    adapter->register_tool_handler("tools.Bad.id", answer(3));
    ADD_FAILURE() << "an id outside the grammar was registered";
  } catch (const std::invalid_argument& e) {
    // An rfind at position 0 returns 0 only when the message starts with this prefix.
    EXPECT_EQ(std::string(e.what()).rfind("Invalid tool capability grammar: \"tools.Bad.id\"", 0), 0u) << e.what();
  }
  adapter->close_session("local shutdown");
}

TEST(WireHelpers, MapErrorEnvelope) {
  struct Case {
    const char* code;
    const char* details;  // compact, "" for none
    KorvaRejectCode reject;
    const char* message;
    const char* reject_details;  // compact, "-" for none
  };
  // Deny codes map to CapabilityPortMissing and gain a wire_code that overwrites a stale one;
  // auth_failed keeps its details; a known code passes through with no details when none were
  // sent; an unknown code becomes InvalidInput, and its details are replaced by the wire_code
  // alone.
  const Case cases[] = {
      {"op_unsupported", R"({"op":"x"})", KorvaRejectCode::CapabilityPortMissing, "m",
       R"({"op":"x","wire_code":"op_unsupported"})"},
      {"capability_missing", R"({"wire_code":"old"})", KorvaRejectCode::CapabilityPortMissing, "m",
       R"({"wire_code":"capability_missing"})"},
      {"capability_missing", "", KorvaRejectCode::CapabilityPortMissing, "m", R"({"wire_code":"capability_missing"})"},
      {"auth_failed", R"({"kind":"envelope_auth_invalid"})", KorvaRejectCode::InternalError, "m",
       R"({"kind":"envelope_auth_invalid"})"},
      {"REVISION_CONFLICT", R"({"a":1})", KorvaRejectCode::RevisionConflict, "m", R"({"a":1})"},
      {"REVISION_CONFLICT", "", KorvaRejectCode::RevisionConflict, "m", "-"},
      {"invalid_sequence", R"({"a":1})", KorvaRejectCode::InvalidInput, "Unknown error code: invalid_sequence",
       R"({"wire_code":"invalid_sequence"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + c.details);
    // An empty details string stands for an empty object; "-" in reject_details stands for a
    // reject with no details.
    schemas::ErrorEnvelope e{c.code, *c.details ? parse(c.details).as_object() : json::Object{}, {}, "m"};
    const operations::KorvaReject r = map_error_envelope(e);
    EXPECT_EQ(r.code, c.reject);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.details ? json::to_compact(json::Value(*r.details)) : "-", c.reject_details);
  }
}

TEST(WireHelpers, ResponseRecognition) {
  struct Case {
    const char* text;
    std::optional<core::Correlation> expected;
  };
  // A frame counts as a response only as an object with error or payload (even null), no op,
  // string session_id and request_id, and an integer sequence within signed 64 bits:
  // 9223372036854775807 passes, one more fails, and -2 passes.
  const Case cases[] = {
      {R"({"error":{},"session_id":"s","sequence":3,"request_id":"r"})", core::Correlation{"s", "r", 3}},
      {R"({"payload":null,"session_id":"s","sequence":-2,"request_id":"r"})", core::Correlation{"s", "r", -2}},
      {R"({"payload":1,"session_id":"s","sequence":9223372036854775807,"request_id":"r"})",
       core::Correlation{"s", "r", 9223372036854775807}},
      {R"({"op":"x","payload":{},"session_id":"s","sequence":3,"request_id":"r"})", std::nullopt},
      {R"({"session_id":"s","sequence":3,"request_id":"r"})", std::nullopt},
      {R"({"error":{},"session_id":"s","sequence":3.5,"request_id":"r"})", std::nullopt},
      {R"({"error":{},"session_id":"s","sequence":"3","request_id":"r"})", std::nullopt},
      {R"({"error":{},"session_id":"s","sequence":9223372036854775808,"request_id":"r"})", std::nullopt},
      {R"({"error":{},"session_id":1,"sequence":3,"request_id":"r"})", std::nullopt},
      {R"({"error":{},"session_id":"s","sequence":3,"request_id":null})", std::nullopt},
      {R"({"error":{},"session_id":"s","request_id":"r"})", std::nullopt},
      {R"([{"error":{}}])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wire_response_correlation(parse(c.text)), c.expected);
  }
}

TEST(WireHelpers, ConnectManifestKeepsEveryField) {
  // connect_manifest must give back a manifest equal to its input, with nothing dropped.
  const auto m = manifest("h", {"a", "b"});
  EXPECT_EQ(connect_manifest(m), m);
}

}  // namespace
}  // namespace korva::connect::remote
