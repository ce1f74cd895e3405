// The routed face of a dialing adapter, over a scripted peer: it forwards to
// the adapter and adds nothing.
#include "connect/route/routed_remote_adapter.hpp"

#include <gtest/gtest.h>

#include "connect/route/multi_peer_router.hpp"
#include "connect/dial/scripted_peer.hpp"
#include "operations/tools/capability_id.hpp"

namespace korva::connect::remote {
namespace {

using namespace test;

// Spawns the call as its own task so that it runs while the test plays the peer: read and answer
// the request before calling finish.
template <class T>
rt::Task<operations::KorvaResult<T>> start(rt::Async<operations::KorvaResult<T>> op) {
  return rt::spawn(std::move(op));
}

template <class T>
operations::KorvaResult<T> finish(rt::Task<operations::KorvaResult<T>>& task) {
  // Joining drives the task to completion; a failed join throws with the join error's message, so
  // the caller gets only the call's own result.
  auto r = testing::run(task.join());
  if (!r.ok()) throw std::runtime_error("routed call failed: " + r.error().message);
  return std::move(r).value();
}

// After the adapter closes, the face reports Closed but keeps the peer id and manifest of the
// session. The router drops the peer from connected_peers but still lists it.
TEST(RoutedRemoteAdapter, GettersForwardAndOutliveTheSession) {
  ScriptedPeer peer;
  auto adapter = establish(peer, {"korva-baseline"});
  auto face = routed_remote_adapter(adapter);
  EXPECT_EQ(face->state(), RemoteAdapterState::Established);
  EXPECT_EQ(face->remote_peer_id(), server_peer_id());
  EXPECT_EQ(face->remote_manifest(), manifest("server", {"korva-baseline"}));

  auto router = connect_multi_peer_router("hub");
  // The router keys the peer by the id the face reports, the server's id.
  ASSERT_EQ(router->register_peer(face).value(), server_peer_id());
  EXPECT_EQ(router->connected_peers().size(), 1U);

  // The session is closed through the adapter, not the face, and the face reflects it.
  adapter->close_session("local shutdown");
  EXPECT_EQ(face->state(), RemoteAdapterState::Closed);
  EXPECT_EQ(face->remote_peer_id(), server_peer_id());
  EXPECT_EQ(face->remote_manifest(), manifest("server", {"korva-baseline"}));
  EXPECT_TRUE(router->connected_peers().empty());
  EXPECT_EQ(router->list_peers(), std::vector<std::string>{server_peer_id()});
}

// Answers the face can give without the peer: the host manifest is the remote manifest it already
// holds, and a malformed tool id gets the parse reject before any request goes out.
TEST(RoutedRemoteAdapter, LocalAnswersSendNothing) {
  ScriptedPeer peer;
  auto adapter = establish(peer, {"korva-baseline"});
  auto face = routed_remote_adapter(adapter);
  auto own = testing::run(face->get_host_capability_manifest());
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(*own, manifest("server", {"korva-baseline"}));
  auto bad = testing::run(face->invoke_tool("tools.Bad.x", json::Object{}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), operations::parse_tool_capability_id("tools.Bad.x").error());
  // Nothing arriving within 50 ms shows that neither call above put a frame on the wire.
  EXPECT_FALSE(peer.recv_raw(std::chrono::milliseconds(50)).has_value());
  adapter->close_session("local shutdown");
}

TEST(RoutedRemoteAdapter, PeerAnswersComeBackUnchanged) {
  ScriptedPeer peer;
  auto adapter = establish(peer, {"korva-baseline"});
  auto face = routed_remote_adapter(adapter);

  // One request for the peers' manifests, with the payload {}.
  auto manifests = start(face->list_peer_host_capability_manifests());
  // The request reaches the scripted peer, and the answer is built from it so that it matches that
  // request.
  json::Value request = peer.recv_json();
  EXPECT_EQ(request.get("op")->as_string(), "port.host.list_peer_manifests");
  EXPECT_EQ(*request.get("payload"), json::Value(json::Object{}));
  peer.send_json(peer.payload_response(request, json::Array{}));
  auto listed = finish(manifests);
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  EXPECT_TRUE(listed->empty());

  // A deny from the peer is the adapter's reject, untouched.
  auto entry = start(face->get_knowledge_entry("ke-1"));
  request = peer.recv_json();
  EXPECT_EQ(request.get("op")->as_string(), "port.knowledge.get");
  EXPECT_EQ(*request.get("payload"), parse(R"({"entry_id":"ke-1"})"));
  // A peer error with code op_unsupported and message "not here", which the adapter maps to the
  // reject checked below.
  schemas::ErrorEnvelope deny{"op_unsupported", parse(R"({"op":"port.knowledge.get"})").as_object(), {}, "not here"};
  peer.send_json(peer.response_to(request, deny));
  auto denied = finish(entry);
  ASSERT_FALSE(denied.ok());
  // The wire code becomes CapabilityPortMissing, the message is kept, and "wire_code" is added to
  // the details beside the peer's "op".
  EXPECT_EQ(denied.error(), (operations::KorvaReject{
                                operations::KorvaRejectCode::CapabilityPortMissing, "not here",
                                parse(R"({"op":"port.knowledge.get","wire_code":"op_unsupported"})").as_object()}));

  // A tool call carries its arguments and returns the tool's result.
  auto tool = start(face->invoke_tool("tools.x.y", parse(R"({"a":1})")));
  request = peer.recv_json();
  EXPECT_EQ(request.get("op")->as_string(), "tools.x.y");
  // The tool's arguments travel wrapped under "arguments".
  EXPECT_EQ(*request.get("payload"), parse(R"({"arguments":{"a":1}})"));
  peer.send_json(peer.payload_response(request, parse(R"({"result":[true]})")));
  auto result = finish(tool);
  ASSERT_TRUE(result.ok()) << result.error().message;
  // The face returns the value under the response's "result", without the wrapper.
  EXPECT_EQ(*result, parse("[true]"));
  adapter->close_session("local shutdown");
}

}  // namespace
}  // namespace korva::connect::remote
