#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connect/core/sequence.hpp"
#include "connect/session/send_bound.hpp"
#include "connect/transport/limits.hpp"
#include "scripted_peer.hpp"

namespace korva::connect::remote {
namespace {

using namespace test;
using operations::KorvaRejectCode;
using ToolResult = operations::KorvaResult<json::Value>;

json::Value args(int x) {
  json::Object o;
  o.insert_or_assign("x", json::Value(x));
  return json::Value(std::move(o));
}

std::string kind_of(const operations::KorvaReject& r) {
  if (!r.details) return "<none>";
  const json::Value* k = r.details->find("kind");
  return std::string(k != nullptr && k->is_string() ? k->as_string() : "<none>");
}

// A tool call started on the runtime; the test answers it as the peer.
struct Call {
  rt::Task<ToolResult> task;
  ToolResult join() {
    auto r = testing::run(task.join());
    if (!r.ok()) throw std::runtime_error("call task failed: " + r.error().message);
    return std::move(r).value();
  }
};
Call call_tool(const std::shared_ptr<RemoteAdapter>& a, std::string id, json::Value arguments) {
  return Call{rt::spawn(a->invoke_tool(std::move(id), std::move(arguments)))};
}

// After a request that was refused before its send: the next one still
// carries sequence 0, so the peer sees no gap, and it is answered.
void expect_next_request_at_sequence_0(ScriptedPeer& peer, const std::shared_ptr<RemoteAdapter>& adapter) {
  Call call = call_tool(adapter, "tools.demo.echo", args(2));
  const json::Value request = peer.recv_json();
  EXPECT_EQ(*request.get("sequence"), json::Value(0));
  peer.send_json(peer.payload_response(request, parse(R"({"result":2})")));
  EXPECT_TRUE(call.join().ok());
}

TEST(RequestPath, ToolRoundTripSignsSequencesAndDecodes) {
  ScriptedPeer peer;
  auto adapter = establish(peer);
  for (int i = 0; i < 3; ++i) {
    Call call = call_tool(adapter, "tools.demo.echo", args(i));
    const json::Value request = peer.recv_json();
    EXPECT_EQ(request.get("op")->as_string(), "tools.demo.echo");
    EXPECT_EQ(request.get("session_id")->as_string(), peer.session_id);
    EXPECT_EQ(*request.get("sequence"), json::Value(i));
    EXPECT_EQ(request.get("request_id")->as_string().size(), 36u);
    EXPECT_EQ(json::to_compact(*request.get("payload")), "{\"arguments\":{\"x\":" + std::to_string(i) + "}}");
    EXPECT_EQ(request.get("auth"), nullptr);
    EXPECT_TRUE(core::verify_invoke_request_auth(dialer_key().public_key(), request, peer.session_id).ok());
    json::Object result;
    result.insert_or_assign("result", json::Value("r" + std::to_string(i)));
    peer.send_json(peer.payload_response(request, json::Value(result)));
    ToolResult r = call.join();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, json::Value("r" + std::to_string(i)));
  }
  EXPECT_EQ(adapter->pending_count_for_testing(), 0u);
  adapter->close_session("local shutdown");
}

TEST(RequestPath, ATokenProofTravelsSignedInEveryRequest) {
  ScriptedPeer peer;
  core::CapabilityTokenProof proof{1, {"iss", "sub", "aud", {"korva-baseline"}, 99, std::nullopt, "j"}, "sig"};
  auto dial = rt::spawn(connect_remote_adapter(peer.client, kDialerSeed, manifest("dialer", {"korva-baseline"}),
                                               server_key().public_key(), {server_peer_id()}, 5000, proof));
  peer.accept(manifest("server", {"korva-baseline"}));
  auto joined = testing::run(dial.join());
  ASSERT_TRUE(joined.ok() && joined->ok());
  auto adapter = std::move(*joined).value();
  for (int i = 0; i < 2; ++i) {
    Call call = call_tool(adapter, "tools.demo.echo", args(i));
    const json::Value request = peer.recv_json();
    ASSERT_NE(request.get("auth"), nullptr);
    EXPECT_EQ(*request.get("auth"), proof.to_json_value());
    EXPECT_TRUE(core::verify_invoke_request_auth(dialer_key().public_key(), request, peer.session_id).ok());
    peer.send_json(peer.payload_response(request, parse(R"({"result":0})")));
    ASSERT_TRUE(call.join().ok());
  }
  adapter->close_session("local shutdown");
}

TEST(RequestPath, ToolAnswersAndTheirDecoding) {
  struct Case {
    const char* name;
    std::function<json::Value(const ScriptedPeer&, const json::Value&)> answer;
    std::optional<json::Value> value;  // success
    KorvaRejectCode code = KorvaRejectCode::InternalError;
    std::string message;
    std::string details;  // compact JSON of the reject's details
  };
  const std::vector<Case> cases = {
      {"result null", [](const ScriptedPeer& p, const json::Value& r) { return p.payload_response(r, parse(R"({"result":null})")); },
       json::Value(nullptr), KorvaRejectCode::InternalError, "", ""},
      {"payload without result",
       [](const ScriptedPeer& p, const json::Value& r) { return p.payload_response(r, parse("{}")); }, std::nullopt,
       KorvaRejectCode::InternalError,
       "response payload decode failed: payload does not match the tools.demo.echo success shape",
       R"({"kind":"transport"})"},
      {"payload not an object",
       [](const ScriptedPeer& p, const json::Value& r) { return p.payload_response(r, parse("[1]")); }, std::nullopt,
       KorvaRejectCode::InternalError,
       "response payload decode failed: payload does not match the tools.demo.echo success shape",
       R"({"kind":"transport"})"},
      {"deny",
       [](const ScriptedPeer& p, const json::Value& r) {
         return p.response_to(r, schemas::ErrorEnvelope{"op_unsupported", parse(R"({"op":"x"})").as_object(), {}, "no"});
       },
       std::nullopt, KorvaRejectCode::CapabilityPortMissing, "no", R"({"op":"x","wire_code":"op_unsupported"})"},
      {"known code",
       [](const ScriptedPeer& p, const json::Value& r) {
         return p.response_to(r, schemas::ErrorEnvelope{"RELATION_NOT_FOUND", {}, {}, "gone"});
       },
       std::nullopt, KorvaRejectCode::RelationNotFound, "gone", ""},
  };
  ScriptedPeer peer;
  auto adapter = establish(peer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call call = call_tool(adapter, "tools.demo.echo", args(1));
    const json::Value request = peer.recv_json();
    peer.send_json(c.answer(peer, request));
    ToolResult r = call.join();
    if (c.value) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, *c.value);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().details ? json::to_compact(json::Value(*r.error().details)) : "", c.details);
  }
  adapter->close_session("local shutdown");
}

TEST(RequestPath, BadToolIdIsRefusedBeforeAnythingElse) {
  ScriptedPeer peer;
  auto adapter = establish(peer);
  for (bool closed : {false, true}) {
    if (closed) adapter->close_session("local shutdown");
    ToolResult r = testing::run(adapter->invoke_tool("tools.Demo.echo", args(1)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, KorvaRejectCode::InvalidInput);
    EXPECT_EQ(json::to_compact(json::Value(*r.error().details)), R"({"capability_id":"tools.Demo.echo"})");
  }
  EXPECT_TRUE(peer.sees_closed());  // nothing was sent before the close
}

TEST(RequestPath, AClosedAdapterRefusesWithoutSpendingASequence) {
  ScriptedPeer peer;
  auto adapter = establish(peer);
  adapter->close_session("local shutdown");
  auto r = testing::run(adapter->invoke_op("tools.demo.echo", args(1)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), RemoteError::session_closed("connect session is not established (state Closed)"));
  EXPECT_EQ(adapter->state(), RemoteAdapterState::Closed);
}

TEST(RequestPath, AnEmptyOpIsRefusedWithoutSpendingASequence) {
  ScriptedPeer peer;
  auto adapter = establish(peer);
  auto refused = testing::run(adapter->invoke_op("", args(1)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, RemoteErrorKind::Transport);
  EXPECT_EQ(adapter->state(), RemoteAdapterState::Established);
  expect_next_request_at_sequence_0(peer, adapter);
  adapter->close_session("local shutdown");
}

TEST(RequestPath, ASilentPeerTimesOutAndALateResponseIsIgnored) {
  ScriptedPeer peer;
  // The handshake and the second call must finish within the time-out, so
  // it is seconds long, far beyond what they take on a loaded machine.
  auto adapter = establish(peer, {"korva-baseline"}, 2000);
  Call call = call_tool(adapter, "tools.demo.echo", args(1));
  const json::Value request = peer.recv_json();
  ToolResult r = call.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "invoke tools.demo.echo (" + std::string(request.get("request_id")->as_string()) + ") timed out after 2000ms");
  EXPECT_EQ(kind_of(r.error()), "timeout");
  peer.send_json(peer.payload_response(request, parse(R"({"result":1})")));
  // The loop dropped the late answer and goes on serving the session.
  Call next = call_tool(adapter, "tools.demo.echo", args(2));
  const json::Value second = peer.recv_json();
  EXPECT_EQ(*second.get("sequence"), json::Value(1));
  peer.send_json(peer.payload_response(second, parse(R"({"result":2})")));
  ToolResult ok = next.join();
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, json::Value(2));
  EXPECT_EQ(adapter->state(), RemoteAdapterState::Established);
  adapter->close_session("local shutdown");
}

TEST(RequestPath, TinyTimeoutsStillEndWithTheTimeoutResult) {
  for (std::uint64_t ms : {0u, 1u}) {
    ScriptedPeer peer;  // never answers
    auto tiny = establish_directly(peer, ms);
    for (int i = 0; i < 200; ++i) {
      auto r = testing::run(tiny->invoke_op("tools.demo.echo", args(i)));
      ASSERT_FALSE(r.ok());
      ASSERT_EQ(r.error().kind, RemoteErrorKind::Timeout) << r.error().message;
    }
    EXPECT_EQ(tiny->pending_count_for_testing(), 0u);
    tiny->close_session("local shutdown");
  }
}

TEST(RequestPath, ACallOutOfTimeBeforeItsSendSendsNothingAndKeepsTheSession) {
  // A call already out of time once it may send would have the peer run it
  // for nobody: it ends before it takes a sequence. A send that waits (as a
  // host transport's does) and is still under way at the deadline goes on
  // and keeps the session.
  struct Case {
    std::uint64_t ms;
    SendMode mode;
  };
  for (const Case c : {Case{0, SendMode::Deferred}, Case{0, SendMode::Pass}, Case{1, SendMode::Pass},
                       Case{1, SendMode::Deferred}}) {
    SCOPED_TRACE(std::to_string(c.ms) + (c.mode == SendMode::Deferred ? " ms, deferred sends" : " ms"));
    ScriptedPeer peer;  // never answers
    auto adapter = establish_directly(peer, c.ms, {"korva-baseline", "tools.demo.echo"});
    adapter->register_tool_handler("tools.demo.echo", ToolHandler([](json::Value a) -> rt::Async<ToolHandler::Outcome> {
                                     co_return a;
                                   }));
    peer.client->mode = c.mode;
    for (int i = 0; i < 100; ++i) {
      auto r = testing::run(adapter->invoke_op("tools.demo.echo", args(i)));
      ASSERT_FALSE(r.ok());
      ASSERT_EQ(r.error().kind, RemoteErrorKind::Timeout) << r.error().message;
      ASSERT_TRUE(r.error().message.ends_with(") timed out after " + std::to_string(c.ms) + "ms")) << r.error().message;
      ASSERT_EQ(adapter->state(), RemoteAdapterState::Established) << "call " << i;
    }
    EXPECT_EQ(adapter->pending_count_for_testing(), 0u);
    // Whatever went out carries consecutive sequences: no call left a gap.
    // The last deferred send may land after its call has ended: the quiet
    // time that ends the reading is seconds, so that it is read here and not
    // taken below for the answer to the peer's call.
    std::uint64_t expected = 0;
    while (auto raw = peer.recv_raw(2s)) EXPECT_EQ(json::parse(*raw).value().get("sequence")->as_u64(), expected++);
    if (c.ms == 0) {
      EXPECT_EQ(expected, 0u);  // out of time at once: nothing went out
    }
    // The session goes on: the peer's own call is served.
    peer.send_json(peer.reverse_request(0, "tools.demo.echo", parse(R"({"arguments":{"x":1}})")));
    const json::Value answer = peer.recv_json();
    ASSERT_NE(answer.get("payload"), nullptr) << json::to_compact(answer);
    EXPECT_EQ(json::to_compact(*answer.get("payload")), R"({"result":{"x":1}})");
    EXPECT_EQ(adapter->state(), RemoteAdapterState::Established);
    adapter->close_session("local shutdown");
  }
}

TEST(RequestPath, ARequestTooLongForThePeerIsNotSentAndTakesNoSequence) {
  ScriptedPeer peer;
  auto adapter = establish(peer);
  json::Object huge;
  huge.insert_or_assign("text", json::Value(std::string(kMaxInboundMessageBytes, 'a')));
  ToolResult refused = testing::run(adapter->invoke_tool("tools.demo.echo", json::Value(std::move(huge))));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(kind_of(refused.error()), "transport");
  EXPECT_TRUE(refused.error().message.starts_with("invoke encode failed: request of ")) << refused.error().message;
  EXPECT_TRUE(refused.error().message.ends_with(" bytes exceeds the limit of 16777216 bytes"));
  EXPECT_EQ(adapter->state(), RemoteAdapterState::Established);
  EXPECT_EQ(adapter->pending_count_for_testing(), 0u);
  expect_next_request_at_sequence_0(peer, adapter);
  adapter->close_session("local shutdown");
}

TEST(RequestPath, AFailedSendFailsTheCallAndClosesTheSession) {
  ScriptedPeer peer;
  auto adapter = establish(peer);
  Call waiting = call_tool(adapter, "tools.demo.echo", args(1));
  (void)peer.recv_json();  // sent; its answer never comes
  peer.client->mode = SendMode::Fail;
  ToolResult failed = testing::run(adapter->invoke_tool("tools.demo.echo", args(2)));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "invoke send failed: transport I/O error: broken");
  EXPECT_EQ(kind_of(failed.error()), "transport");
  EXPECT_EQ(adapter->state(), RemoteAdapterState::Closed);
  ToolResult other = waiting.join();
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message, "connect session closed: transport loss: transport I/O error: broken");
  EXPECT_EQ(kind_of(other.error()), "session_closed");
  EXPECT_EQ(adapter->pending_count_for_testing(), 0u);
}

// The caller of a call whose send failed finds the session closed as soon
// as it has the send's error, so that it does not retry into a session that
// is closing. The error and the close race each other: many sessions, on
// several threads at once.
TEST(RequestPath, AFailedSendsCallerFindsTheSessionClosedAlready) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 100;
  std::atomic<int> still_open{0}, other_outcomes{0};
  testing::rounds_on_threads(kThreads, kRounds, [&](int round) {
    try {
      ScriptedPeer peer;
      auto adapter = establish(peer);
      peer.client->mode = SendMode::FailLater;
      ToolResult failed = testing::run(adapter->invoke_tool("tools.demo.echo", args(round)));
      if (adapter->state() != RemoteAdapterState::Closed) ++still_open;
      if (failed.ok() || failed.error().message != "invoke send failed: transport I/O error: broken") {
        ++other_outcomes;
      }
    } catch (const std::exception&) {
      ++other_outcomes;
    }
  });
  EXPECT_EQ(still_open.load(), 0) << "callers of " << kThreads * kRounds << " found the session Established";
  EXPECT_EQ(other_outcomes.load(), 0) << "calls ended otherwise than with the send's error";
}

// A send that takes longer than the time-out (a full socket buffer, a host
// that pauses) ends its own call at the deadline and nothing else: the
// request still goes out, later, and the session goes on.
TEST(RequestPath, ASlowSendEndsItsCallAtTheDeadlineAndKeepsTheSession) {
  // The next call must be answered within the time-out: seconds, whatever
  // the load.
  constexpr std::uint64_t kMs = 2000;
  for (const double factor : {1.5, 2.0}) {
    SCOPED_TRACE(std::to_string(factor) + " times the time-out");
    ScriptedPeer peer;
    auto adapter = establish_directly(peer, kMs);
    peer.client->mode = SendMode::Held;
    const auto started = std::chrono::steady_clock::now();
    ToolResult r = call_tool(adapter, "tools.demo.echo", args(1)).join();  // its send is still held
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(kind_of(r.error()), "timeout");
    EXPECT_TRUE(r.error().message.ends_with(") timed out after 2000ms")) << r.error().message;
    EXPECT_EQ(adapter->state(), RemoteAdapterState::Established);
    std::this_thread::sleep_until(started + std::chrono::duration<double, std::milli>(factor * kMs));
    peer.client->mode = SendMode::Pass;
    peer.client->release_held();
    const json::Value late = peer.recv_json();
    EXPECT_EQ(*late.get("sequence"), json::Value(0));
    peer.send_json(peer.payload_response(late, parse(R"({"result":1})")));  // finds no call
    Call next = call_tool(adapter, "tools.demo.echo", args(2));
    const json::Value request = peer.recv_json();
    EXPECT_EQ(*request.get("sequence"), json::Value(1));
    peer.send_json(peer.payload_response(request, parse(R"({"result":2})")));
    ToolResult ok = next.join();
    ASSERT_TRUE(ok.ok()) << ok.error().message;
    EXPECT_EQ(*ok, json::Value(2));
    EXPECT_EQ(adapter->state(), RemoteAdapterState::Established);
    adapter->close_session("local shutdown");
  }
}

// A send that never ends: its call still ends at its deadline, and so does
// each call queued behind it (its wait for the send lock counts against its
// time-out); the session closes only at the send bound (four time-outs, at
// least 2 s).
TEST(RequestPath, ASendThatNeverEndsClosesTheSessionAtTheSendBound) {
  ScriptedPeer peer;
  auto adapter = establish_directly(peer, 100);
  peer.client->mode = SendMode::Stall;
  const auto started = std::chrono::steady_clock::now();
  ToolResult stalled = call_tool(adapter, "tools.demo.echo", args(0)).join();
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(kind_of(stalled.error()), "timeout");
  EXPECT_EQ(adapter->state(), RemoteAdapterState::Established);
  std::vector<Call> queued;
  for (int i = 1; i < 6; ++i) queued.push_back(call_tool(adapter, "tools.demo.echo", args(i)));
  for (Call& c : queued) {
    ToolResult r = c.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(kind_of(r.error()), "timeout") << r.error().message;
    EXPECT_TRUE(r.error().message.ends_with(") timed out after 100ms")) << r.error().message;
  }
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (adapter->state() != RemoteAdapterState::Closed) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the session outlived the send bound";
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started, kSendBoundFloor);
  EXPECT_EQ(adapter->pending_count_for_testing(), 0u);
  EXPECT_TRUE(peer.sees_closed());
}

TEST(RequestPath, ACallerAbandonedDuringItsSendLeavesTheSendToGoOn) {
  ScriptedPeer peer;
  // The caller gives up seconds after the call began, so that its send has
  // begun by then however loaded the machine; the call's own time-out is far
  // beyond that.
  auto adapter = establish(peer, {"korva-baseline"}, 120'000);
  peer.client->mode = SendMode::Held;
  auto r = testing::run(rt::with_timeout(2s, adapter->invoke_op("tools.demo.echo", parse("{}"))));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(adapter->state(), RemoteAdapterState::Established);
  peer.client->mode = SendMode::Pass;
  peer.client->release_held();
  // The request goes out; its answer settles the entry nobody waits on.
  const json::Value abandoned = peer.recv_json();
  EXPECT_EQ(*abandoned.get("sequence"), json::Value(0));
  peer.send_json(peer.payload_response(abandoned, parse(R"({"result":0})")));
  Call next = call_tool(adapter, "tools.demo.echo", args(1));
  const json::Value request = peer.recv_json();
  EXPECT_EQ(*request.get("sequence"), json::Value(1));
  peer.send_json(peer.payload_response(request, parse(R"({"result":1})")));
  EXPECT_TRUE(next.join().ok());
  EXPECT_EQ(adapter->pending_count_for_testing(), 0u);
  adapter->close_session("local shutdown");
}

TEST(RequestPath, ExhaustedSequenceSpaceClosesTheSession) {
  ScriptedPeer peer;
  auto adapter = establish(peer);
  Call waiting = call_tool(adapter, "tools.demo.echo", args(0));
  (void)peer.recv_json();
  adapter->set_outbound_sequence_for_testing(core::kMaxSequence);
  Call last = call_tool(adapter, "tools.demo.echo", args(1));
  const json::Value request = peer.recv_json();
  EXPECT_EQ(request.get("sequence")->as_u64(), core::kMaxSequence);
  peer.send_json(peer.payload_response(request, parse(R"({"result":"last"})")));
  ASSERT_TRUE(last.join().ok());

  auto exhausted = testing::run(adapter->invoke_op("tools.demo.echo", args(2)));
  ASSERT_FALSE(exhausted.ok());
  EXPECT_EQ(exhausted.error(), (RemoteError{"outbound sequence space exhausted \xE2\x80\x94 reopen session",
                                            RemoteErrorKind::SequenceExhausted}));
  EXPECT_EQ(adapter->state(), RemoteAdapterState::Closed);
  ToolResult other = waiting.join();
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message, "connect session closed: outbound sequence exhausted");
}

TEST(RequestPath, ConcurrentCallersGetConsecutiveSequencesInSendOrder) {
  for (int round = 0; round < 20; ++round) {
    ScriptedPeer peer;
    auto adapter = establish(peer);
    constexpr int kCalls = 30;
    std::vector<Call> calls;
    for (int i = 0; i < kCalls; ++i) calls.push_back(call_tool(adapter, "tools.demo.echo", args(i)));
    std::vector<json::Value> requests;
    for (int i = 0; i < kCalls; ++i) {
      requests.push_back(peer.recv_json());
      ASSERT_EQ(*requests.back().get("sequence"), json::Value(i));  // arrival order is sequence order
    }
    // Answered in reverse order: each call still gets its own answer.
    for (int i = kCalls - 1; i >= 0; --i) {
      json::Object result;
      result.insert_or_assign("result", *requests[static_cast<std::size_t>(i)].get("payload")->get("arguments"));
      peer.send_json(peer.payload_response(requests[static_cast<std::size_t>(i)], json::Value(result)));
    }
    for (int i = 0; i < kCalls; ++i) {
      ToolResult r = calls[static_cast<std::size_t>(i)].join();
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, args(i));
    }
    adapter->close_session("local shutdown");
  }
}

TEST(RequestPath, CloseWhileCallsWaitCompletesEachExactlyOnceAsClosed) {
  for (int round = 0; round < 200; ++round) {
    ScriptedPeer peer;
    auto adapter = establish(peer);
    std::vector<Call> calls;
    for (int i = 0; i < 4; ++i) calls.push_back(call_tool(adapter, "tools.demo.echo", args(i)));
    adapter->close_session("local shutdown");
    for (Call& c : calls) {
      ToolResult r = c.join();
      ASSERT_FALSE(r.ok());
      ASSERT_EQ(kind_of(r.error()), "session_closed");
      ASSERT_TRUE(r.error().message == "connect session closed: local shutdown" ||
                  r.error().message == "connect session is not established (state Closed)")
          << r.error().message;
    }
    ASSERT_EQ(adapter->pending_count_for_testing(), 0u);
  }
}

TEST(RequestPath, TimeoutRacingAResponseEndsOneWayOrTheOther) {
  ScriptedPeer peer;
  auto adapter = establish_directly(peer, 2);
  int answered = 0;
  int timed_out = 0;
  for (int i = 0; i < 300; ++i) {
    Call call = call_tool(adapter, "tools.demo.echo", args(i));
    // A call whose 2 ms run out before its send starts sends nothing: then
    // there is nothing to answer, and it ends as a time-out.
    if (std::optional<Bytes> raw = peer.recv_raw(250ms)) {
      peer.send_json(peer.payload_response(json::parse(*raw).value(), parse(R"({"result":7})")));
    }
    ToolResult r = call.join();
    if (r.ok()) {
      ASSERT_EQ(*r, json::Value(7));
      ++answered;
    } else {
      ASSERT_EQ(kind_of(r.error()), "timeout") << r.error().message;
      ++timed_out;
    }
  }
  EXPECT_EQ(answered + timed_out, 300);
  EXPECT_EQ(adapter->state(), RemoteAdapterState::Established);
  adapter->close_session("local shutdown");
}

}  // namespace
}  // namespace korva::connect::remote
