#include "connect/serve/responder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connect/core/envelope_auth.hpp"
#include "connect/core/hello_crypto.hpp"
#include "connect/core/sequence.hpp"
#include "connect/session/send_bound.hpp"
#include "connect/transport/limits.hpp"
#include "connect/runtime/run_blocking.hpp"
#include "json/canonical.hpp"
#include "raw_dialer.hpp"

namespace korva::connect::remote {
namespace {

using namespace testing;
using operations::KorvaRejectCode;
using operations::KorvaResult;

constexpr std::string_view kEcho = "tools.demo.echo";

// ---- lifecycle and handshake ------------------------------------------------

TEST(ResponderLifecycle, HandshakingAtOnceThenEstablishedOnASessionBoundToBothHellos) {
  Served s = serve({.local_capabilities = {"tools.demo.echo", "korva-baseline", "tools.demo.echo", "l5-fork"}});
  EXPECT_EQ(s.responder->state(), RemoteAdapterState::Handshaking);
  EXPECT_FALSE(s.responder->session_id());
  EXPECT_FALSE(s.responder->remote_peer_id());
  EXPECT_FALSE(s.responder->remote_manifest());

  s.dialer.handshake(manifest({"korva-baseline", "tools.demo.echo"}, "dialer"));
  const schemas::ConnectHello& reply = *s.dialer.reply_hello;
  EXPECT_TRUE(core::verify_hello_ed25519(responder_identity().public_key(), responder_identity().peer_id(), reply,
                                         s.dialer.nonce())
                  .ok());
  EXPECT_NE(reply.nonce.str(), s.dialer.nonce());

  const json::Value& snap = s.dialer.snapshot;
  EXPECT_TRUE(core::verify_session_auth(responder_identity().public_key(), snap, dialer_identity().peer_id(),
                                        responder_identity().peer_id())
                  .ok());
  EXPECT_EQ(snap.get("initial_sequence")->as_u64(), 0u);
  // Local order, a local duplicate kept, the one the dialer lacks dropped.
  EXPECT_EQ(json::to_compact(*snap.get("negotiated_capabilities")),
            R"(["tools.demo.echo","korva-baseline","tools.demo.echo"])");
  const std::string expected_id =
      std::string(kResponderSessionPrefix) + dialer_identity().peer_id() + "-" + std::string(reply.nonce.str());
  EXPECT_EQ(s.dialer.session_id, expected_id);

  eventually([&] { return s.responder->state() == RemoteAdapterState::Established; });
  EXPECT_EQ(s.responder->session_id(), expected_id);
  EXPECT_EQ(s.responder->remote_peer_id(), dialer_identity().peer_id());
  EXPECT_EQ(s.responder->remote_manifest()->host_id.str(), "dialer");
  EXPECT_TRUE(s.responder->serve_loop_running());

  s.responder->close_session("local shutdown");
  s.responder->close_session("again");
  EXPECT_EQ(s.responder->state(), RemoteAdapterState::Closed);
  EXPECT_EQ(s.responder->session_id(), expected_id);  // kept after closing
  eventually([&] { return !s.responder->serve_loop_running(); });
}

TEST(ResponderLifecycle, EverySessionGetsItsOwnId) {
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.insert(established().dialer.session_id);
  EXPECT_EQ(ids.size(), 3u);
}

TEST(ResponderLifecycle, RegisterToolHandlerChecksTheIdAndReplaces) {
  Served s = serve({});
  auto refused = s.responder->register_tool_handler("tools.demo", echo_handler());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, KorvaRejectCode::InvalidInput);
  EXPECT_TRUE(s.responder->register_tool_handler(kEcho, echo_handler()).ok());
  EXPECT_TRUE(s.responder->register_tool_handler(kEcho, echo_handler()).ok());
  s.responder->close_session("done");
  EXPECT_TRUE(s.responder->register_tool_handler(kEcho, echo_handler()).ok());  // also after close
}

TEST(ResponderLifecycle, DefaultZeroAndHugeBudgets) {
  EXPECT_EQ(serve({}).responder->invoke_budget(), std::chrono::milliseconds(5000));
  EXPECT_EQ(serve({.invoke_timeout_ms = 0}).responder->invoke_budget(), std::chrono::milliseconds(0));
  // A budget past the timers' range saturates instead of wrapping negative
  // (which would time every served call out at once) or overflowing.
  const auto huge = serve({.invoke_timeout_ms = UINT64_MAX}).responder->invoke_budget();
  EXPECT_EQ(huge, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max()));
}

struct RefusedHello {
  const char* name;
  ServeOptions options;
  std::function<Bytes(RawDialer&)> hello;
};

TEST(ResponderHandshake, RefusalsCloseBeforeAnySessionAndSendNothing) {
  const auto good = [](RawDialer& d) { return d.hello_text(manifest({"korva-baseline"}, "dialer")); };
  const auto replace = [](std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("fixture text not found");
    return text.replace(at, from.size(), to);
  };
  const RefusedHello cases[] = {
      {"not a hello", {}, [](RawDialer&) { return Bytes(R"({"nonce":"x"})"); }},
      {"not on the allowlist", {.allowlist = {responder_identity().peer_id()}}, good},
      {"empty allowlist", {.allowlist = {}}, good},
      {"no key for the dialer", {.with_key = false}, good},
      {"tampered manifest",
       {},
       [&](RawDialer& d) { return replace(good(d), R"("host_id":"dialer")", R"("host_id":"dialex")"); }},
      {"other protocol version",
       {},
       [&](RawDialer& d) { return replace(good(d), R"("protocol_version":1)", R"("protocol_version":2)"); }},
      {"over the size limit", {}, [](RawDialer&) { return Bytes(kMaxInboundMessageBytes + 1, ' '); }},
  };
  for (const RefusedHello& c : cases) {
    SCOPED_TRACE(c.name);
    Served s = serve(c.options);
    s.dialer.send(c.hello(s.dialer));
    eventually([&] { return s.responder->state() == RemoteAdapterState::Closed; });
    EXPECT_FALSE(s.responder->session_id());
    EXPECT_FALSE(s.dialer.recv());  // closed without a word
  }
}

// Leaves the connection open when the responder closes it, so that a
// handshake can go on after close_session.
class KeepOpen final : public Transport {
 public:
  explicit KeepOpen(std::shared_ptr<Transport> inner) : inner_(std::move(inner)) {}
  rt::Async<Result<void, TransportError>> send(Bytes m) override { return inner_->send(std::move(m)); }
  rt::Async<Result<Bytes, TransportError>> recv() override { return inner_->recv(); }
  rt::Async<Result<void, TransportError>> close() override { return nothing(); }

 private:
  static rt::Async<Result<void, TransportError>> nothing() { co_return Result<void, TransportError>(); }
  std::shared_ptr<Transport> inner_;
};

TEST(ResponderHandshake, AResponderClosedWhileHandshakingStaysClosed) {
  auto [client, server] = loopback_transport_pair();
  Served s = serve({.local_capabilities = {"korva-baseline", "tools.demo.echo"}},
                   std::make_shared<KeepOpen>(server), client);
  ASSERT_TRUE(s.responder->register_tool_handler(kEcho, echo_handler()).ok());
  s.responder->close_session("local shutdown");
  s.dialer.handshake(manifest({"korva-baseline", "tools.demo.echo"}, "dialer"));  // its sends still succeed
  s.dialer.send(s.dialer.request(std::string(kEcho), args_payload(json::Object{})));
  EXPECT_FALSE(s.dialer.recv(300ms));  // no serve loop answers
  EXPECT_EQ(s.responder->state(), RemoteAdapterState::Closed);
  EXPECT_FALSE(s.responder->serve_loop_running());
}

// ---- serve loop -------------------------------------------------------------

ServeOptions echo_options() { return {.local_capabilities = {"korva-baseline", "tools.demo.echo"}}; }
std::vector<std::string> echo_caps() { return {"korva-baseline", "tools.demo.echo"}; }

Served echo_served(std::atomic<int>* calls = nullptr) {
  Served s = established(echo_options(), echo_caps());
  EXPECT_TRUE(s.responder->register_tool_handler(kEcho, echo_handler(calls)).ok());
  return s;
}

json::Value echo_request(RawDialer& d, std::optional<std::int64_t> seq = {}) {
  return d.request(std::string(kEcho), args_payload(object({{"n", 1}})), seq);
}

TEST(ResponderServeLoop, AcceptsSequencesOnlyInOrder) {
  Served s = echo_served();
  for (int i = 0; i < 3; ++i) {
    json::Value r = s.dialer.call(std::string(kEcho), args_payload(object({{"i", i}})));
    EXPECT_EQ(json::to_compact(*r.get("payload")), R"({"result":{"i":)" + std::to_string(i) + "}}");
    EXPECT_EQ(r.get("sequence")->as_u64(), static_cast<std::uint64_t>(i));
  }
  // A sequence already accepted is a copy: dropped unanswered, whatever its
  // signature, and the counter stays. (An answer would be a signed error
  // under the original's ids, for whoever sent the copy.)
  s.dialer.send(echo_request(s.dialer, 1));
  json::Value unsigned_copy = echo_request(s.dialer, 2);
  unsigned_copy.as_object().erase("signature");
  s.dialer.send(unsigned_copy);
  json::Value next = s.dialer.call(std::string(kEcho), args_payload(json::Object{}));  // 3 is next
  EXPECT_TRUE(next.get("payload"));
  EXPECT_EQ(next.get("sequence")->as_u64(), 3u);
  EXPECT_TRUE(s.dialer.unexpected_messages.empty());
  EXPECT_FALSE(s.dialer.recv(300ms)) << "a copy was answered";
}

// A copy of a running call's request is dropped while the original runs: the
// original's caller gets the tool's result, and the tool runs once.
TEST(ResponderServeLoop, ACopyOfARunningRequestLeavesItsResultAlone) {
  auto release = std::make_shared<rt::testing::Gate>();
  std::atomic<int> calls{0};
  Served s = established(echo_options(), echo_caps());
  ASSERT_TRUE(s.responder
                  ->register_tool_handler(kEcho, ToolHandler([&calls, release](json::Value a) -> rt::Async<ToolHandler::Outcome> {
                    calls.fetch_add(1);
                    return [](std::shared_ptr<rt::testing::Gate> g, json::Value v) -> rt::Async<ToolHandler::Outcome> {
                      co_await rt::run_blocking([g] { g->wait(); });
                      co_return v;
                    }(release, std::move(a));
                  }))
                  .ok());
  const json::Value request = echo_request(s.dialer);
  s.dialer.send(request);
  s.dialer.send(request);
  EXPECT_FALSE(s.dialer.recv(300ms)) << "the copy was answered";
  release->open();
  json::Value r = s.dialer.must_recv();
  EXPECT_EQ(r.get("request_id")->as_string(), request.get("request_id")->as_string());
  ASSERT_TRUE(r.get("payload")) << json::to_compact(r);
  EXPECT_EQ(json::to_compact(*r.get("payload")), R"({"result":{"n":1}})");
  EXPECT_FALSE(s.dialer.recv(300ms));
  EXPECT_EQ(calls.load(), 1);
}

TEST(ResponderServeLoop, RefusedSequenceValuesAreNamedAsSent) {
  struct Case {
    json::Value sequence;
    const char* shown;
    std::int64_t echoed;
  };
  const Case cases[] = {
      {json::Value(1.0), "1.0", -1},
      {json::Value("7"), R"("7")", -1},
      {json::Value(std::int64_t{-1}), "-1", -1},
      {json::Value(std::uint64_t{9223372036854775808ULL}), "9223372036854775808", -1},
      {json::Value(5), "5", 5},
      {json::Value(nullptr), "null", -1},
  };
  Served s = echo_served();
  for (const Case& c : cases) {
    json::Value req = echo_request(s.dialer, 0);
    req.as_object().insert_or_assign("sequence", c.sequence);
    s.dialer.send(req);
    json::Value r = s.dialer.must_recv();
    expect_error(r, "invalid_sequence", std::string("inbound sequence ") + c.shown + " is not the next expected");
    const json::Value& echoed = *r.get("sequence");
    EXPECT_EQ(echoed.kind() == json::Kind::i64 ? echoed.as_i64() : static_cast<std::int64_t>(echoed.as_u64()),
              c.echoed);
  }
  EXPECT_TRUE(s.dialer.call(std::string(kEcho), args_payload(json::Object{})).get("payload"));  // 0 still next
}

TEST(ResponderServeLoop, AuthFailuresAnswerWithTheirKindAndKeepTheCounter) {
  struct Case {
    const char* name;
    std::function<void(json::Object&)> spoil;
    const char* kind;
  };
  const Case cases[] = {
      {"bad signature",
       [](json::Object& o) {
         std::string sig(o["signature"].as_string());
         sig[10] = sig[10] == 'A' ? 'B' : 'A';
         o["signature"] = sig;
       },
       "envelope_auth_invalid"},
      {"no signature", [](json::Object& o) { o.erase("signature"); }, "envelope_auth_missing"},
      {"foreign key", [](json::Object& o) { o.insert_or_assign("extra", json::Value(1)); }, "envelope_auth_invalid"},
  };
  std::atomic<int> calls{0};
  Served s = echo_served(&calls);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value req = echo_request(s.dialer, 0);
    c.spoil(req.as_object());
    s.dialer.send(req);
    json::Value r = s.dialer.must_recv();
    EXPECT_EQ(error_of(r).get("code")->as_string(), "auth_failed");
    EXPECT_EQ(error_of(r).get("details")->get("kind")->as_string(), c.kind);
  }
  // Signed for another session: refused as unbound.
  const std::string own = s.dialer.session_id;
  s.dialer.session_id = own + "-other";
  s.dialer.send(echo_request(s.dialer, 0));
  s.dialer.session_id = own;
  json::Value unbound = s.dialer.must_recv();
  EXPECT_EQ(error_of(unbound).get("details")->get("kind")->as_string(), "envelope_auth_session_unbound");
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(s.dialer.call(std::string(kEcho), args_payload(json::Object{})).get("payload"));
  EXPECT_EQ(calls.load(), 1);
}

TEST(ResponderServeLoop, IgnoresWhatIsNeitherRequestNorResponse) {
  Served s = echo_served();
  json::Value no_payload = echo_request(s.dialer, 0);
  no_payload.as_object().erase("payload");
  s.dialer.send(no_payload);
  s.dialer.send(json::Value(json::Array{}));
  json::Value r = s.dialer.call(std::string(kEcho), args_payload(json::Object{}));
  EXPECT_EQ(r.get("sequence")->as_u64(), 0u);
  EXPECT_TRUE(s.dialer.unexpected_messages.empty());
}

TEST(ResponderServeLoop, ASignedRequestWithoutTextIdIsAcceptedButNotAnswered) {
  std::atomic<int> calls{0};
  Served s = echo_served(&calls);
  json::Object req;
  req.insert_or_assign("op", json::Value(kEcho));
  req.insert_or_assign("payload", args_payload(json::Object{}));
  req.insert_or_assign("request_id", json::Value(5));
  req.insert_or_assign("sequence", json::Value(0));
  req.insert_or_assign("session_id", json::Value(s.dialer.session_id));
  const std::string sig = dialer_identity().signer.key().sign_to_text(json::to_canonical(json::Value(req)));
  req.insert_or_assign("signature", json::Value(sig));
  s.dialer.send(json::Value(std::move(req)));
  s.dialer.next_sequence = 1;  // it took sequence 0
  json::Value r = s.dialer.call(std::string(kEcho), args_payload(json::Object{}));
  EXPECT_EQ(r.get("sequence")->as_u64(), 1u);
  EXPECT_TRUE(s.dialer.unexpected_messages.empty());
  EXPECT_EQ(calls.load(), 1);
}

TEST(ResponderServeLoop, UnreadableInputClosesTheSession) {
  for (Bytes bad : {Bytes("{not json"), Bytes(kMaxInboundMessageBytes + 1, ' ')}) {
    Served s = echo_served();
    s.dialer.send(std::move(bad));
    eventually([&] { return s.responder->state() == RemoteAdapterState::Closed; });
    eventually([&] { return !s.responder->serve_loop_running(); });
    EXPECT_FALSE(s.dialer.recv());
  }
}

TEST(ResponderServeLoop, ARecordedSessionReplayedToAFreshResponderIsRefused) {
  std::atomic<int> calls{0};
  Served first = serve(echo_options());
  ASSERT_TRUE(first.responder->register_tool_handler(kEcho, echo_handler(&calls)).ok());
  const Bytes hello = first.dialer.hello_text(manifest(echo_caps(), "dialer"));
  first.dialer.send(hello);
  first.dialer.must_recv();
  first.dialer.session_id = first.dialer.must_recv().get("session_id")->as_string();
  const json::Value recorded = echo_request(first.dialer);
  first.dialer.send(recorded);
  ASSERT_TRUE(first.dialer.must_recv().get("payload"));
  first.responder->close_session("done");

  Served second = serve(echo_options());
  ASSERT_TRUE(second.responder->register_tool_handler(kEcho, echo_handler(&calls)).ok());
  second.dialer.send(hello);  // a responder of its own accepts the hello ...
  second.dialer.must_recv();
  second.dialer.must_recv();
  second.dialer.send(recorded);  // ... but the recorded request is bound to the first session
  json::Value r = second.dialer.must_recv();
  EXPECT_EQ(error_of(r).get("details")->get("kind")->as_string(), "envelope_auth_session_unbound");
  EXPECT_EQ(calls.load(), 1);
}

// ---- reverse invoke ---------------------------------------------------------

constexpr std::string_view kPing = "tools.peer.ping";

rt::Task<KorvaResult<json::Value>> start_invoke(const std::shared_ptr<ConnectResponder>& r, json::Value args) {
  return rt::spawn(r->invoke_tool(std::string(kPing), std::move(args)));
}

KorvaResult<json::Value> join(rt::Task<KorvaResult<json::Value>>& t) {
  auto r = rt::testing::run(t.join());
  if (!r.ok()) throw std::runtime_error("invoke task failed: " + r.error().message);
  return std::move(r).value();
}

void expect_internal(const KorvaResult<json::Value>& r, std::string_view kind, std::string_view message) {
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, KorvaRejectCode::InternalError);
  EXPECT_EQ(r.error().message, message);
  ASSERT_TRUE(r.error().details);
  EXPECT_EQ(r.error().details->find("kind")->as_string(), kind);
}

TEST(ResponderReverseInvoke, RefusedForBadIdsAndBeforeEstablishment) {
  Served s = serve({});
  auto bad = rt::testing::run(s.responder->invoke_tool("tool.x.y", json::Object{}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, KorvaRejectCode::InvalidInput);
  expect_internal(rt::testing::run(s.responder->invoke_tool(std::string(kPing), json::Object{})), "session_closed",
                  "connect session is not established (state Handshaking)");
}

TEST(ResponderReverseInvoke, RoundTripsAndMapsEachKindOfAnswer) {
  Served s = established();
  struct Case {
    const char* name;
    std::function<json::Value(RawDialer&, const json::Value&)> answer;
    std::function<void(const KorvaResult<json::Value>&)> check;
  };
  const Case cases[] = {
      {"result", [](RawDialer& d, const json::Value& q) { return d.response_to(q, object({{"result", 7}})); },
       [](const KorvaResult<json::Value>& r) { EXPECT_EQ(json::to_compact(*r), "7"); }},
      {"null result",
       [](RawDialer& d, const json::Value& q) { return d.response_to(q, object({{"result", nullptr}})); },
       [](const KorvaResult<json::Value>& r) { EXPECT_TRUE(r->is_null()); }},
      {"no result", [](RawDialer& d, const json::Value& q) { return d.response_to(q, json::Object{}); },
       [](const KorvaResult<json::Value>& r) {
         expect_internal(r, "transport",
                         "response payload decode failed: payload does not match the tools.peer.ping success shape");
       }},
      {"error",
       [](RawDialer& d, const json::Value& q) {
         schemas::ErrorEnvelope e;
         e.code = "op_unsupported";
         e.message = "no handler registered for tools.peer.ping";
         return d.response_to(q, nullptr, e);
       },
       [](const KorvaResult<json::Value>& r) {
         ASSERT_FALSE(r.ok());
         EXPECT_EQ(r.error().code, KorvaRejectCode::CapabilityPortMissing);
         EXPECT_EQ(r.error().details->find("wire_code")->as_string(), "op_unsupported");
       }},
      // Signed by the dialer and echoing the call, but the reader refuses it
      // (the extensions are not signed).
      {"unreadable",
       [](RawDialer& d, const json::Value& q) {
         json::Value v = d.response_to(q, object({{"result", 1}}));
         v.as_object().insert_or_assign("extensions", object({{"Bad", json::Object{}}}));
         return v;
       },
       [](const KorvaResult<json::Value>& r) {
         ASSERT_FALSE(r.ok());
         EXPECT_EQ(r.error().message.rfind("response decode failed: ", 0), 0u) << r.error().message;
         EXPECT_EQ(r.error().details->find("kind")->as_string(), "transport");
       }},
  };
  std::uint64_t sequence = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = start_invoke(s.responder, object({{"x", 1}}));
    json::Value request = s.dialer.must_recv();
    EXPECT_EQ(request.get("op")->as_string(), kPing);
    EXPECT_EQ(request.get("sequence")->as_u64(), sequence++);
    EXPECT_EQ(json::to_compact(*request.get("payload")), R"({"arguments":{"x":1}})");
    EXPECT_TRUE(core::verify_invoke_request_auth(responder_identity().public_key(), request, s.dialer.session_id).ok());
    s.dialer.send(c.answer(s.dialer, request));
    c.check(join(task));
  }
  EXPECT_EQ(s.responder->state(), RemoteAdapterState::Established);
}

schemas::ErrorEnvelope refusal(std::string code, std::string message) {
  schemas::ErrorEnvelope e;
  e.code = std::move(code);
  e.message = std::move(message);
  return e;
}

// Only the dialer's signed answer that echoes the call, and accepts it,
// settles it: anything else naming the call (also the dialer's refusal of a
// copy of the request put on the wire ahead of it) is held, the call goes on
// waiting, and the genuine answer that follows is its result.
TEST(ResponderReverseInvoke, AnswersThatDoNotVerifyEchoOrAcceptTheCallAreHeld) {
  Served s = established();
  struct Case {
    const char* name;
    std::function<json::Value(RawDialer&, const json::Value&)> forge;
  };
  const Case cases[] = {
      {"refused: auth_failed",
       [](RawDialer& d, const json::Value& q) {
         return d.response_to(q, nullptr, refusal("auth_failed", "signature does not verify"));
       }},
      {"refused: invalid_sequence",
       [](RawDialer& d, const json::Value& q) {
         return d.response_to(q, nullptr, refusal("invalid_sequence", "inbound sequence 0 is not the next expected"));
       }},
      // As the dialer refuses a request given this call's id with another
      // sequence (an injected copy): signed, but not this call's answer.
      {"other sequence",
       [](RawDialer& d, const json::Value& q) {
         json::Value moved = q;
         moved.as_object().insert_or_assign("sequence", json::Value(99));
         return d.response_to(moved, object({{"result", 2}}));
       }},
      {"other session",
       [](RawDialer& d, const json::Value& q) {
         json::Value moved = q;
         moved.as_object().insert_or_assign("session_id", json::Value("other"));
         return d.response_to(moved, object({{"result", 2}}));
       }},
      {"bad signature",
       [](RawDialer& d, const json::Value& q) {
         json::Value v = d.response_to(q, object({{"result", 1}}));
         v.as_object().insert_or_assign("payload", object({{"result", 2}}));
         return v;
       }},
      {"unsigned",
       [](RawDialer& d, const json::Value& q) {
         json::Value v = d.response_to(q, object({{"result", 2}}));
         v.as_object().erase("signature");
         return v;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = start_invoke(s.responder, json::Object{});
    json::Value request = s.dialer.must_recv();
    s.dialer.send(c.forge(s.dialer, request));
    s.dialer.send(s.dialer.response_to(request, object({{"result", 1}})));
    KorvaResult<json::Value> r = join(task);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(json::to_compact(*r), "1");
  }
  EXPECT_EQ(s.responder->state(), RemoteAdapterState::Established);
}

// A call whose genuine answer never comes ends at its deadline with the
// first refusal or failure held for it, as it would had that settled it.
TEST(ResponderReverseInvoke, WithoutItsAnswerACallEndsAtItsDeadlineWithTheFirstAnswerHeld) {
  // The forged answers must arrive before the deadline: seconds after the
  // call began, whatever the load.
  constexpr std::uint64_t kMs = 2000;
  using Forge = std::function<json::Value(RawDialer&, const json::Value&)>;
  const Forge unsigned_answer = [](RawDialer& d, const json::Value& q) {
    json::Value v = d.response_to(q, object({{"result", 2}}));
    v.as_object().erase("signature");
    return v;
  };
  const Forge refused = [](RawDialer& d, const json::Value& q) {
    return d.response_to(q, nullptr, refusal("invalid_sequence", "inbound sequence 0 is not the next expected"));
  };
  const Forge spoiled = [](RawDialer& d, const json::Value& q) {
    json::Value v = d.response_to(q, object({{"result", 1}}));
    v.as_object().insert_or_assign("payload", object({{"result", 2}}));
    return v;
  };
  const Forge other_sequence = [](RawDialer& d, const json::Value& q) {
    json::Value moved = q;
    moved.as_object().insert_or_assign("sequence", json::Value(99));
    return d.response_to(moved, object({{"result", 2}}));
  };
  struct Case {
    const char* name;
    std::vector<Forge> answers;
    KorvaRejectCode code;
    std::string kind;  // the reject's details "kind" (or "wire_code" for a refusal)
    std::string message;
  };
  const Case cases[] = {
      {"refusal alone", {refused}, KorvaRejectCode::InvalidInput, "invalid_sequence",
       "Unknown error code: invalid_sequence"},
      {"never verifies", {spoiled, spoiled}, KorvaRejectCode::InternalError, "envelope_auth_invalid",
       "envelope authentication failed (envelope_auth_invalid): signature does not verify"},
      {"unsigned, then refused", {unsigned_answer, refused}, KorvaRejectCode::InternalError, "envelope_auth_missing",
       "envelope authentication failed (envelope_auth_missing): envelope is missing a signature"},
      {"other sequence, then unsigned", {other_sequence, unsigned_answer}, KorvaRejectCode::InternalError,
       "correlation_mismatch", "response echo fields do not match the request"},
  };
  Served s = established({.invoke_timeout_ms = kMs});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    auto task = start_invoke(s.responder, json::Object{});
    json::Value request = s.dialer.must_recv();
    for (const Forge& answer : c.answers) s.dialer.send(answer(s.dialer, request));
    KorvaResult<json::Value> r = join(task);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kMs));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
    const json::Value* kind = r.error().details ? r.error().details->find("kind") : nullptr;
    if (kind == nullptr && r.error().details) kind = r.error().details->find("wire_code");
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->as_string(), c.kind);
  }
  EXPECT_EQ(s.responder->state(), RemoteAdapterState::Established);
}

TEST(ResponderReverseInvoke, TimesOutAndIgnoresALateResponse) {
  // The second call must be answered within the budget, so it is seconds
  // long, far beyond what its answer takes on a loaded machine.
  Served s = established({.invoke_timeout_ms = 2000});
  auto task = start_invoke(s.responder, json::Object{});
  json::Value request = s.dialer.must_recv();
  const std::string id(request.get("request_id")->as_string());
  expect_internal(join(task), "timeout", "invoke tools.peer.ping (" + id + ") timed out after 2000ms");
  s.dialer.send(s.dialer.response_to(request, object({{"result", 1}})));  // late: dropped
  auto next = start_invoke(s.responder, json::Object{});
  json::Value second = s.dialer.must_recv();
  EXPECT_EQ(second.get("sequence")->as_u64(), 1u);
  s.dialer.send(s.dialer.response_to(second, object({{"result", 2}})));
  EXPECT_EQ(json::to_compact(*join(next)), "2");
}

TEST(ResponderReverseInvoke, CloseCompletesEveryWaitingCall) {
  Served s = established();
  auto a = start_invoke(s.responder, json::Object{});
  auto b = start_invoke(s.responder, json::Object{});
  s.dialer.must_recv();
  s.dialer.must_recv();
  s.responder->close_session("local shutdown");
  expect_internal(join(a), "session_closed", "connect session closed: local shutdown");
  expect_internal(join(b), "session_closed", "connect session closed: local shutdown");
}

TEST(ResponderReverseInvoke, CallsSettledBeforeTheirTurnTakeNoSequenceAndKeepTheSession) {
  // A zero budget settles every call at once, most while they still queue
  // for the send lock: each either leaves with the next sequence or not at
  // all, so the dialer never sees a gap, and the session stays open.
  Served s = established({.local_capabilities = {"korva-baseline", "tools.demo.echo"}, .invoke_timeout_ms = 0},
                         echo_caps());
  ASSERT_TRUE(s.responder->register_tool_handler(kEcho, echo_handler()).ok());
  std::vector<rt::Task<KorvaResult<json::Value>>> tasks;
  for (int i = 0; i < 64; ++i) tasks.push_back(start_invoke(s.responder, json::Object{}));
  for (auto& t : tasks) {
    auto r = join(t);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().details->find("kind")->as_string(), "timeout");
  }
  EXPECT_EQ(s.responder->state(), RemoteAdapterState::Established);
  std::uint64_t expected = 0;
  while (auto m = s.dialer.recv(100ms)) EXPECT_EQ(m->get("sequence")->as_u64(), expected++);
  EXPECT_TRUE(s.dialer.call(std::string(kEcho), args_payload(json::Object{})).get("payload"));
}

// Sends of reverse requests never complete, fail, or wait until the test
// releases them (responses and the handshake pass).
class BrokenRequestSends final : public Transport {
 public:
  // FailLater fails as Fail does, after a suspension: the failure then
  // ends the send on a runtime thread while its caller waits on its own.
  enum class Mode { Stall, Fail, Hold, FailLater };
  BrokenRequestSends(std::shared_ptr<Transport> inner, Mode mode) : inner_(std::move(inner)), mode_(mode) {}
  rt::Async<Result<void, TransportError>> send(Bytes m) override {
    if (m.find("\"op\":") == Bytes::npos) return inner_->send(std::move(m));
    request_sends.fetch_add(1);
    if (mode_ == Mode::Stall) return never();
    if (mode_ == Mode::Fail) return failing();
    if (mode_ == Mode::FailLater) return failing_later();
    auto [release, wait] = rt::oneshot<int>();
    {
      std::lock_guard lock(mutex_);
      if (released_) return inner_->send(std::move(m));
      held_.push_back(std::move(release));
    }
    return held(inner_, std::move(wait), std::move(m));
  }
  rt::Async<Result<Bytes, TransportError>> recv() override { return inner_->recv(); }
  rt::Async<Result<void, TransportError>> close() override { return inner_->close(); }
  // Hold: lets every held send go on; later ones pass at once.
  void release() {
    std::vector<rt::OneshotSender<int>> held;
    {
      std::lock_guard lock(mutex_);
      released_ = true;
      held.swap(held_);
    }
    for (auto& h : held) (void)h.send(1);
  }
  // Reverse requests handed to this transport so far.
  std::atomic<int> request_sends{0};

 private:
  static rt::Async<Result<void, TransportError>> never() {
    co_await rt::sleep_for(std::chrono::hours(1));
    co_return Result<void, TransportError>();
  }
  static rt::Async<Result<void, TransportError>> failing() { co_return unexpected(TransportError::io("cable cut")); }
  static rt::Async<Result<void, TransportError>> failing_later() {
    co_await rt::sleep_for(std::chrono::nanoseconds(0));
    co_return unexpected(TransportError::io("cable cut"));
  }
  static rt::Async<Result<void, TransportError>> held(std::shared_ptr<Transport> inner, rt::OneshotReceiver<int> wait,
                                                      Bytes m) {
    (void)co_await wait.recv();
    co_return co_await inner->send(std::move(m));
  }
  std::shared_ptr<Transport> inner_;
  const Mode mode_;
  std::mutex mutex_;
  bool released_ = false;
  std::vector<rt::OneshotSender<int>> held_;
};

// Established over a transport whose reverse-request sends behave as `mode`.
struct BrokenServed {
  std::shared_ptr<BrokenRequestSends> sends;
  Served served;
};
BrokenServed established_with(BrokenRequestSends::Mode mode, std::uint64_t budget_ms) {
  auto [client, server] = loopback_transport_pair();
  auto sends = std::make_shared<BrokenRequestSends>(server, mode);
  Served s = serve({.invoke_timeout_ms = budget_ms}, sends, client);
  s.dialer.handshake(manifest({"korva-baseline"}, "dialer"));
  eventually([&] { return s.responder->state() == RemoteAdapterState::Established; });
  return BrokenServed{std::move(sends), std::move(s)};
}

TEST(ResponderReverseInvoke, AFailedSendFailsTheCallAndClosesTheSession) {
  // Only the failed send may end the call, however loaded the machine.
  BrokenServed b = established_with(BrokenRequestSends::Mode::Fail, 120'000);
  auto r = rt::testing::run(b.served.responder->invoke_tool(std::string(kPing), json::Object{}));
  expect_internal(r, "transport", "invoke send failed: transport I/O error: cable cut");
  EXPECT_EQ(b.served.responder->state(), RemoteAdapterState::Closed);
}

// The caller of a reverse invoke whose send failed finds the session
// closed as soon as it has the send's error. The error and the close race
// each other: many sessions, on several threads at once.
TEST(ResponderReverseInvoke, AFailedSendsCallerFindsTheSessionClosedAlready) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 100;
  std::atomic<int> still_open{0}, other_outcomes{0};
  rt::testing::rounds_on_threads(kThreads, kRounds, [&](int) {
    BrokenServed b = established_with(BrokenRequestSends::Mode::FailLater, 120'000);
    auto r = rt::testing::run(b.served.responder->invoke_tool(std::string(kPing), json::Object{}));
    if (b.served.responder->state() != RemoteAdapterState::Closed) ++still_open;
    if (r.ok() || r.error().message != "invoke send failed: transport I/O error: cable cut") ++other_outcomes;
  });
  EXPECT_EQ(still_open.load(), 0) << "callers of " << kThreads * kRounds << " found the session Established";
  EXPECT_EQ(other_outcomes.load(), 0) << "calls ended otherwise than with the send's error";
}

// A send that takes longer than the budget ends its own call at the
// deadline and nothing else: the request still goes out, later, and the
// session goes on.
TEST(ResponderReverseInvoke, ASlowSendEndsItsCallAtTheDeadlineAndKeepsTheSession) {
  // The next call must be answered within the budget: seconds, whatever the
  // load.
  constexpr std::uint64_t kMs = 2000;
  for (const double factor : {1.5, 2.0}) {
    SCOPED_TRACE(std::to_string(factor) + " times the budget");
    BrokenServed b = established_with(BrokenRequestSends::Mode::Hold, kMs);
    Served& s = b.served;
    const auto started = std::chrono::steady_clock::now();
    auto r = rt::testing::run(s.responder->invoke_tool(std::string(kPing), json::Object{}));  // its send is held
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().details->find("kind")->as_string(), "timeout");
    EXPECT_TRUE(r.error().message.ends_with(") timed out after 2000ms")) << r.error().message;
    EXPECT_EQ(s.responder->state(), RemoteAdapterState::Established);
    std::this_thread::sleep_until(started + std::chrono::duration<double, std::milli>(factor * kMs));
    b.sends->release();
    json::Value late = s.dialer.must_recv();
    EXPECT_EQ(late.get("sequence")->as_u64(), 0u);
    s.dialer.send(s.dialer.response_to(late, object({{"result", 1}})));  // finds no call
    auto next = start_invoke(s.responder, json::Object{});
    json::Value request = s.dialer.must_recv();
    EXPECT_EQ(request.get("sequence")->as_u64(), 1u);
    s.dialer.send(s.dialer.response_to(request, object({{"result", 2}})));
    EXPECT_EQ(json::to_compact(*join(next)), "2");
    EXPECT_EQ(s.responder->state(), RemoteAdapterState::Established);
  }
}

// A send that never ends: its call still ends at its deadline, and the
// session closes only at the send bound (four budgets, at least 2 s).
TEST(ResponderReverseInvoke, ASendThatNeverEndsClosesTheSessionAtTheSendBound) {
  BrokenServed b = established_with(BrokenRequestSends::Mode::Stall, 50);
  Served& s = b.served;
  const auto started = std::chrono::steady_clock::now();
  auto r = rt::testing::run(s.responder->invoke_tool(std::string(kPing), json::Object{}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().details->find("kind")->as_string(), "timeout");
  EXPECT_EQ(s.responder->state(), RemoteAdapterState::Established);
  // A call queued behind the stalled send ends at its own deadline, not at
  // the send bound.
  auto queued = rt::testing::run(s.responder->invoke_tool(std::string(kPing), json::Object{}));
  ASSERT_FALSE(queued.ok());
  EXPECT_EQ(queued.error().details->find("kind")->as_string(), "timeout") << queued.error().message;
  EXPECT_EQ(s.responder->state(), RemoteAdapterState::Established);
  eventually([&] { return s.responder->state() == RemoteAdapterState::Closed; });
  EXPECT_GE(std::chrono::steady_clock::now() - started, kSendBoundFloor);
  EXPECT_FALSE(s.dialer.recv(100ms));  // the transport closed; the request never went out
}

TEST(ResponderReverseInvoke, ACallAbandonedDuringItsSendLeavesTheSendToGoOn) {
  BrokenServed b = established_with(BrokenRequestSends::Mode::Hold, 60'000);
  Served& s = b.served;
  auto task = start_invoke(s.responder, json::Object{});
  eventually([&] { return b.sends->request_sends.load() == 1; });
  task.abort();
  EXPECT_FALSE(rt::testing::run(task.join()).ok());
  EXPECT_EQ(s.responder->state(), RemoteAdapterState::Established);
  b.sends->release();
  json::Value abandoned = s.dialer.must_recv();
  EXPECT_EQ(abandoned.get("sequence")->as_u64(), 0u);
  s.dialer.send(s.dialer.response_to(abandoned, object({{"result", 0}})));
  auto next = start_invoke(s.responder, json::Object{});
  json::Value request = s.dialer.must_recv();
  EXPECT_EQ(request.get("sequence")->as_u64(), 1u);
  s.dialer.send(s.dialer.response_to(request, object({{"result", 1}})));
  EXPECT_EQ(json::to_compact(*join(next)), "1");
}

// Every send waits once on the runtime's timers before it passes on, as the
// send of a host transport waits for its pool thread: a time limit around it
// is then always set.
class DeferredSends final : public Transport {
 public:
  explicit DeferredSends(std::shared_ptr<Transport> inner) : inner_(std::move(inner)) {}
  rt::Async<Result<void, TransportError>> send(Bytes m) override { return deferred(inner_, std::move(m)); }
  rt::Async<Result<Bytes, TransportError>> recv() override { return inner_->recv(); }
  rt::Async<Result<void, TransportError>> close() override { return inner_->close(); }

 private:
  static rt::Async<Result<void, TransportError>> deferred(std::shared_ptr<Transport> inner, Bytes m) {
    co_await rt::sleep_for(std::chrono::nanoseconds(0));
    co_return co_await inner->send(std::move(m));
  }
  std::shared_ptr<Transport> inner_;
};

TEST(ResponderReverseInvoke, CallsOutOfTimeBeforeTheirSendSendNothingAndKeepTheSession) {
  // With a budget of 0 or 1 ms many calls are out of time once they hold the
  // send lock, some before their watchdog has run: sending one then would
  // have the dialer run it for nobody. A send that waits (as a host
  // transport's does) and is still under way at the deadline goes on and
  // keeps the session.
  struct Case {
    std::uint64_t ms;
    bool deferred;
  };
  for (const Case c : {Case{0, true}, Case{0, false}, Case{1, false}, Case{1, true}}) {
    SCOPED_TRACE(std::to_string(c.ms) + (c.deferred ? " ms, deferred sends" : " ms"));
    auto [client, server] = loopback_transport_pair();
    std::shared_ptr<Transport> server_end = server;
    if (c.deferred) server_end = std::make_shared<DeferredSends>(server);
    Served s = serve({.local_capabilities = echo_caps(), .invoke_timeout_ms = c.ms}, server_end, client);
    s.dialer.handshake(manifest(echo_caps(), "dialer"));
    eventually([&] { return s.responder->state() == RemoteAdapterState::Established; });
    ASSERT_TRUE(s.responder->register_tool_handler(kEcho, echo_handler()).ok());
    for (int i = 0; i < 100; ++i) {
      auto r = rt::testing::run(s.responder->invoke_tool(std::string(kPing), json::Object{}));
      ASSERT_FALSE(r.ok());
      ASSERT_EQ(r.error().details->find("kind")->as_string(), "timeout") << r.error().message;
      ASSERT_TRUE(r.error().message.ends_with(") timed out after " + std::to_string(c.ms) + "ms"))
          << r.error().message;
      ASSERT_EQ(s.responder->state(), RemoteAdapterState::Established) << "call " << i;
    }
    // Whatever went out carries consecutive sequences: no call left a gap.
    std::uint64_t expected = 0;
    while (auto m = s.dialer.recv(250ms)) EXPECT_EQ(m->get("sequence")->as_u64(), expected++);
    if (c.ms == 0) {
      EXPECT_EQ(expected, 0u);  // out of time at once: nothing went out
    }
    EXPECT_TRUE(s.dialer.call(std::string(kEcho), args_payload(json::Object{})).get("payload"));
    EXPECT_EQ(s.responder->state(), RemoteAdapterState::Established);
  }
}

TEST(ResponderReverseInvoke, ARequestTooLongForTheDialerIsNotSentAndTakesNoSequence) {
  // Writing a request of the limit's size takes seconds under a sanitizer on
  // a loaded machine: only the refusal may end the call.
  Served s = established({.invoke_timeout_ms = 120'000});
  const json::Value huge(std::string(kMaxInboundMessageBytes, 'a'));
  auto refused = rt::testing::run(s.responder->invoke_tool(std::string(kPing), object({{"text", huge}})));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().details->find("kind")->as_string(), "transport");
  EXPECT_TRUE(refused.error().message.starts_with("invoke encode failed: request of ")) << refused.error().message;
  EXPECT_TRUE(refused.error().message.ends_with(" bytes exceeds the limit of 16777216 bytes"));
  EXPECT_EQ(s.responder->state(), RemoteAdapterState::Established);
  // The next call goes out with the first sequence and is answered.
  auto next = start_invoke(s.responder, json::Object{});
  json::Value request = s.dialer.must_recv();
  EXPECT_EQ(request.get("sequence")->as_u64(), 0u);
  s.dialer.send(s.dialer.response_to(request, object({{"result", 1}})));
  EXPECT_EQ(json::to_compact(*join(next)), "1");
}

TEST(ResponderReverseInvoke, AnExhaustedSequenceSpaceClosesTheSession) {
  Served s = established();
  auto waiting = start_invoke(s.responder, json::Object{});
  (void)s.dialer.must_recv();  // sent; its answer never comes
  s.responder->set_outbound_sequence_for_testing(core::kMaxSequence);
  auto last = start_invoke(s.responder, json::Object{});
  json::Value request = s.dialer.must_recv();
  EXPECT_EQ(request.get("sequence")->as_u64(), core::kMaxSequence);
  s.dialer.send(s.dialer.response_to(request, object({{"result", "last"}})));
  EXPECT_EQ(json::to_compact(*join(last)), R"("last")");

  expect_internal(rt::testing::run(s.responder->invoke_tool(std::string(kPing), json::Object{})),
                  "sequence_exhausted", "outbound sequence space exhausted \xE2\x80\x94 reopen session");
  EXPECT_EQ(s.responder->state(), RemoteAdapterState::Closed);
  expect_internal(join(waiting), "session_closed", "connect session closed: outbound sequence exhausted");
}

}  // namespace
}  // namespace korva::connect::remote
