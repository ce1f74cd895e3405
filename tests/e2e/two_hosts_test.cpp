#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connect/transport/limits.hpp"
#include "hosts.hpp"

namespace korva::connect::remote::e2e {
namespace {

using operations::KorvaRejectCode;
using operations::KorvaResult;

template <class T>
T run(rt::Async<T> op) {
  return rt::testing::run(std::move(op));
}

const std::vector<std::string> kEverything{"korva-baseline", "l2-computable", "l5-fork",          "ke-extraction",
                                           "ke-ownership",   "tools.host.echo", "tools.dialer.echo"};

TEST(TwoHosts, HandshakeAgreesOnOneSession) {
  Hosts h = connect_hosts({.serving_capabilities = {"korva-baseline", "tools.host.echo"},
                           .dialing_capabilities = {"tools.host.echo", "korva-baseline", "ke-extraction"}});
  EXPECT_EQ(h.adapter->session_id(), h.responder->session_id());
  EXPECT_EQ(h.adapter->remote_peer_id(), responder_identity().peer_id());
  EXPECT_EQ(h.responder->remote_peer_id(), dialer_identity().peer_id());
  EXPECT_EQ(h.adapter->remote_manifest()->host_id.str(), "server");
  EXPECT_EQ(h.responder->remote_manifest()->host_id.str(), "dialer");
  h.close_both();
}

TEST(TwoHosts, ToolCallsBothWays) {
  Hosts h = connect_hosts({.serving_capabilities = kEverything, .dialing_capabilities = kEverything});
  ASSERT_TRUE(h.responder->register_tool_handler("tools.host.echo", echo_tool("server")).ok());
  h.adapter->register_tool_handler("tools.dialer.echo", echo_tool("dialer"));
  for (int i = 0; i < 3; ++i) {
    auto to_server = run(h.adapter->invoke_tool("tools.host.echo", json::Value(json::Object{})));
    ASSERT_TRUE(to_server.ok()) << to_server.error().message;
    EXPECT_EQ(json::to_compact(*to_server), R"({"by":"server","echo":{}})");
    auto to_dialer = run(h.responder->invoke_tool("tools.dialer.echo", json::Value(json::Object{})));
    ASSERT_TRUE(to_dialer.ok()) << to_dialer.error().message;
    EXPECT_EQ(json::to_compact(*to_dialer), R"({"by":"dialer","echo":{}})");
  }
  // A tool the dialer serves but the session never granted.
  auto refused = run(h.responder->invoke_tool("tools.dialer.other", json::Value(json::Object{})));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, KorvaRejectCode::CapabilityPortMissing);
  EXPECT_EQ(refused.error().message, "op tools.dialer.other is not authorized by this session");
  h.close_both();
}

TEST(TwoHosts, MessagesTooLongForThePeerFailTheirCallAndKeepTheSession) {
  // Writing a message of the limit's size takes seconds under a sanitizer on
  // a busy machine: the calls get time enough that only the refusal ends them.
  Hosts h = connect_hosts({.serving_capabilities = kEverything,
                           .dialing_capabilities = kEverything,
                           .serve_budget_ms = 120'000,
                           .dial_timeout_ms = 120'000});
  // Both tools answer a text longer than any message the peer accepts.
  const auto oversized = [](json::Value) -> rt::Async<ToolHandler::Outcome> {
    co_return json::Value(std::string(kMaxInboundMessageBytes, 'r'));
  };
  ASSERT_TRUE(h.responder->register_tool_handler("tools.host.echo", ToolHandler(oversized)).ok());
  h.adapter->register_tool_handler("tools.dialer.echo", ToolHandler(oversized));
  json::Object long_arguments;
  long_arguments.insert_or_assign("text", json::Value(std::string(kMaxInboundMessageBytes, 'a')));
  struct Case {
    const char* name;
    bool from_dialer;
    bool long_arguments;  // else a long result
    std::string prefix;
  };
  const Case cases[] = {
      {"dialer's arguments", true, true, "invoke encode failed: request of "},
      {"responder's result", true, false, "response encode failed: response of "},
      {"responder's arguments", false, true, "invoke encode failed: request of "},
      {"dialer's result", false, false, "response encode failed: response of "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value arguments = c.long_arguments ? json::Value(long_arguments) : json::Value(json::Object{});
    auto r = c.from_dialer ? run(h.adapter->invoke_tool("tools.host.echo", arguments))
                           : run(h.responder->invoke_tool("tools.dialer.echo", arguments));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, KorvaRejectCode::InternalError);
    EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << r.error().message;
    EXPECT_TRUE(r.error().message.ends_with(" bytes exceeds the limit of 16777216 bytes")) << r.error().message;
    EXPECT_EQ(h.adapter->state(), RemoteAdapterState::Established);
    EXPECT_EQ(h.responder->state(), RemoteAdapterState::Established);
  }
  // Both directions still carry calls.
  ASSERT_TRUE(h.responder->register_tool_handler("tools.host.echo", echo_tool("server")).ok());
  h.adapter->register_tool_handler("tools.dialer.echo", echo_tool("dialer"));
  EXPECT_TRUE(run(h.adapter->invoke_tool("tools.host.echo", json::Value(json::Object{}))).ok());
  EXPECT_TRUE(run(h.responder->invoke_tool("tools.dialer.echo", json::Value(json::Object{}))).ok());
  h.close_both();
}

TEST(TwoHosts, EveryPortOperationAndExtract) {
  Hosts h = connect_hosts({.serving_capabilities = kEverything, .dialing_capabilities = kEverything});
  RemoteAdapter& a = *h.adapter;
  schemas::Scope scope = read<schemas::Scope>(R"({"scope_id":"s","viewpoint":"me"})");

  ASSERT_TRUE(run(a.put_knowledge_entry(entry("e1"), std::nullopt)).ok());
  EXPECT_FALSE(h.ports->last_revision);
  EXPECT_EQ(*run(a.put_knowledge_entry(entry("e1"), 0)), entry("e1"));
  EXPECT_EQ(h.ports->last_revision, 0u);
  EXPECT_EQ(*run(a.get_knowledge_entry("e1")), entry("e1"));
  auto missing = run(a.get_knowledge_entry("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, KorvaRejectCode::KnowledgeEntryNotFound);
  EXPECT_EQ(*run(a.put_relation(relation("r1"), 4)), relation("r1"));
  EXPECT_EQ(*run(a.get_relation("r1")), relation("r1"));
  auto no_relation = run(a.get_relation("x"));
  ASSERT_FALSE(no_relation.ok());
  EXPECT_EQ(no_relation.error().details->find("relation_id")->as_string(), "x");
  EXPECT_EQ(*run(a.list_knowledge_entries(scope)), std::vector<schemas::KnowledgeEntry>{entry("e1")});
  EXPECT_EQ(h.ports->last_scope, scope);
  EXPECT_EQ(*run(a.list_timeline_events(scope)), std::vector<schemas::TimelineEvent>{event("ev-s")});
  EXPECT_EQ(*run(a.list_fork_timeline_events(scope)), std::vector<schemas::TimelineEvent>{event("fork-s")});
  EXPECT_EQ(*run(a.put_findings({finding("f1"), finding("f2")})),
            (std::vector<schemas::Finding>{finding("f1"), finding("f2")}));
  EXPECT_TRUE(run(a.list_rules({}))->empty());
  EXPECT_EQ(*run(a.list_rules({"r"})), std::vector<schemas::Rule>{rule("r")});
  EXPECT_EQ(run(a.list_peer_host_capability_manifests())->size(), 2u);
  auto projected = run(a.project(read<schemas::ProjectRequest>(R"({"entry_id":"e","session_id":"s","state":{}})")));
  ASSERT_TRUE(projected.ok());
  EXPECT_EQ(std::get<schemas::ProjectResponseVariant0>(projected->value).entry_id, "e");
  auto computed = run(a.compute(read<schemas::ComputeRequest>(R"({"computable":{},"entry_id":"e","session_id":"s"})")));
  ASSERT_TRUE(computed.ok());
  EXPECT_EQ(std::get<schemas::ComputeResponseVariant1>(computed->value).error.code, "COMPUTE_FAILED");
  auto extracted = run(a.extract(read<schemas::ExtractRequest>(R"({"run_id":"x","sources":[]})")));
  ASSERT_TRUE(extracted.ok());
  EXPECT_EQ(std::get<schemas::ExtractResponseVariant0>(extracted->value).candidates,
            std::vector<schemas::KnowledgeEntry>{entry("cand-x")});
  h.close_both();
}

TEST(TwoHosts, GateRefusalsReachTheDialerAsCapabilityRejects) {
  // The dialer grants itself everything; the server negotiates only baseline.
  Hosts h = connect_hosts({.serving_capabilities = {"korva-baseline"}, .dialing_capabilities = kEverything});
  struct Case {
    const char* name;
    std::function<rt::Async<operations::KorvaReject>(RemoteAdapter&)> call;
    const char* message;
  };
  const auto reject_of = []<class T>(rt::Async<KorvaResult<T>> op) -> rt::Async<operations::KorvaReject> {
    auto r = co_await std::move(op);
    if (r.ok()) throw std::runtime_error("expected a refusal");
    co_return r.error();
  };
  const Case cases[] = {
      {"extract", [&](RemoteAdapter& a) { return reject_of(a.extract(read<schemas::ExtractRequest>(R"({"run_id":"x","sources":[]})"))); },
       "op extract is not authorized by this session"},
      {"fork listing",
       [&](RemoteAdapter& a) { return reject_of(a.list_fork_timeline_events(read<schemas::Scope>(R"({"scope_id":"s"})"))); },
       "op port.fork.list_timeline_events is not authorized by this session"},
      {"viewpoint without ke-ownership",
       [&](RemoteAdapter& a) {
         return reject_of(a.list_knowledge_entries(read<schemas::Scope>(R"({"scope_id":"s","viewpoint":"v"})")));
       },
       "op port.scope.list_knowledge_entries requires capability ke-ownership for its declared viewpoint"},
      {"tool", [&](RemoteAdapter& a) { return reject_of(a.invoke_tool("tools.host.echo", json::Object{})); },
       "op tools.host.echo is not authorized by this session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    operations::KorvaReject r = run(c.call(*h.adapter));
    EXPECT_EQ(r.code, KorvaRejectCode::CapabilityPortMissing);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.details->find("wire_code")->as_string(), "op_unsupported");
  }
  EXPECT_EQ(h.ports->calls.load(), 0);
  EXPECT_TRUE(run(h.adapter->list_knowledge_entries(read<schemas::Scope>(R"({"scope_id":"s"})"))).ok());
  h.close_both();
}

TEST(TwoHosts, TimeOutsOnBothSides) {
  // The serving side's refusal at its 50 ms budget must reach the dialer
  // before the dialer's own time-out: seconds apart, so that a loaded
  // machine (sanitizers, many test processes) cannot let the dialer's fire
  // first. The tool call waits for the dialer's time-out, so it is not
  // longer than that.
  Hosts h = connect_hosts({.serving_capabilities = kEverything,
                           .dialing_capabilities = kEverything,
                           .serve_budget_ms = 50,
                           .dial_timeout_ms = 3000});
  h.ports->delay_ms = 60'000;
  ASSERT_TRUE(h.responder->register_tool_handler("tools.host.echo", echo_tool("server", std::chrono::hours(1))).ok());
  h.adapter->register_tool_handler("tools.dialer.echo", echo_tool("dialer", std::chrono::hours(1)));

  // The serving side's budget bounds its port call.
  auto served = run(h.adapter->list_rules({}));
  ASSERT_FALSE(served.ok());
  EXPECT_EQ(served.error().message, "serve wait exceeded the local budget of 50ms");
  EXPECT_EQ(kind_of(served.error()), "timeout");
  // A tool handler is not bounded there: the dialer's own time-out ends it.
  auto dialed = run(h.adapter->invoke_tool("tools.host.echo", json::Object{}));
  ASSERT_FALSE(dialed.ok());
  EXPECT_EQ(kind_of(dialed.error()), "timeout");
  EXPECT_TRUE(dialed.error().message.starts_with("invoke tools.host.echo ("));
  EXPECT_TRUE(dialed.error().message.ends_with(") timed out after 3000ms"));
  // The serving side's reverse invoke is bounded by its budget.
  auto reverse = run(h.responder->invoke_tool("tools.dialer.echo", json::Object{}));
  ASSERT_FALSE(reverse.ok());
  EXPECT_EQ(kind_of(reverse.error()), "timeout");
  EXPECT_TRUE(reverse.error().message.ends_with(") timed out after 50ms"));
  EXPECT_EQ(h.adapter->state(), RemoteAdapterState::Established);
  EXPECT_EQ(h.responder->state(), RemoteAdapterState::Established);
  h.close_both();
}

// Starts `n` calls each way that wait in slow handlers.
struct WaitingCalls {
  std::vector<rt::Task<KorvaResult<json::Value>>> dialer_calls;
  std::vector<rt::Task<KorvaResult<json::Value>>> responder_calls;
};

WaitingCalls start_waiting_calls(Hosts& h, int n) {
  WaitingCalls w;
  for (int i = 0; i < n; ++i) {
    w.dialer_calls.push_back(rt::spawn(h.adapter->invoke_tool("tools.host.echo", json::Object{})));
    w.responder_calls.push_back(rt::spawn(h.responder->invoke_tool("tools.dialer.echo", json::Object{})));
  }
  return w;
}

TEST(TwoHosts, ClosingEitherSideCompletesEveryWaitingCallOnce) {
  for (bool close_dialer : {true, false}) {
    SCOPED_TRACE(close_dialer ? "dialer closes" : "server closes");
    // Only the close may end the calls: their time-outs on both sides are
    // far beyond anything a loaded machine takes to start them and close.
    Hosts h = connect_hosts({.serving_capabilities = kEverything,
                             .dialing_capabilities = kEverything,
                             .serve_budget_ms = 120'000,
                             .dial_timeout_ms = 120'000});
    auto server_entered = std::make_shared<std::atomic<int>>(0);
    auto dialer_entered = std::make_shared<std::atomic<int>>(0);
    ASSERT_TRUE(h.responder
                    ->register_tool_handler("tools.host.echo",
                                            echo_tool("server", std::chrono::hours(1), server_entered))
                    .ok());
    h.adapter->register_tool_handler("tools.dialer.echo", echo_tool("dialer", std::chrono::hours(1), dialer_entered));
    WaitingCalls w = start_waiting_calls(h, 8);
    // Every request has reached the other side, so all 16 calls are waiting
    // for an answer (a call still sending when the transport goes would
    // rightly fail its send instead).
    eventually([&] { return server_entered->load() == 8 && dialer_entered->load() == 8; });
    if (close_dialer) {
      h.adapter->close_session("local shutdown");
    } else {
      h.responder->close_session("local shutdown");
    }
    for (auto* calls : {&w.dialer_calls, &w.responder_calls}) {
      for (auto& t : *calls) {
        auto joined = run(t.join());
        ASSERT_TRUE(joined.ok());
        ASSERT_FALSE(joined->ok());
        EXPECT_EQ(kind_of(joined->error()), "session_closed") << joined->error().message;
      }
    }
    eventually([&] { return h.adapter->state() == RemoteAdapterState::Closed; });
    eventually([&] { return h.responder->state() == RemoteAdapterState::Closed; });
    h.close_both();
  }
}

// Keeps a copy of every message the dialer sends.
class Recorder final : public Transport {
 public:
  explicit Recorder(std::shared_ptr<Transport> inner) : inner_(std::move(inner)) {}
  rt::Async<Result<void, TransportError>> send(Bytes m) override {
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(m);
    }
    return inner_->send(std::move(m));
  }
  rt::Async<Result<Bytes, TransportError>> recv() override { return inner_->recv(); }
  rt::Async<Result<void, TransportError>> close() override { return inner_->close(); }
  std::vector<Bytes> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::shared_ptr<Transport> inner_;
  std::mutex mutex_;
  std::vector<Bytes> sent_;
};

TEST(TwoHosts, ARecordedSessionReplayedToAFreshResponderIsRefused) {
  std::shared_ptr<Recorder> recorder;
  std::atomic<int> calls{0};
  const auto counted = [&calls] {
    return ToolHandler([&calls](json::Value) -> rt::Async<ToolHandler::Outcome> {
      calls.fetch_add(1);
      return []() -> rt::Async<ToolHandler::Outcome> { co_return json::Value(1); }();
    });
  };
  {
    Hosts h = connect_hosts({.serving_capabilities = kEverything,
                             .dialing_capabilities = kEverything,
                             .wrap_client = [&](std::shared_ptr<Transport> t) {
                               recorder = std::make_shared<Recorder>(std::move(t));
                               return recorder;
                             }});
    ASSERT_TRUE(h.responder->register_tool_handler("tools.host.echo", counted()).ok());
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(run(h.adapter->invoke_tool("tools.host.echo", json::Object{})).ok());
    h.close_both();
  }
  const std::vector<Bytes> recorded = recorder->sent();
  ASSERT_EQ(recorded.size(), 3u);  // the hello and two requests
  ASSERT_EQ(calls.load(), 2);

  Served fresh = serve({.local_capabilities = kEverything});
  ASSERT_TRUE(fresh.responder->register_tool_handler("tools.host.echo", counted()).ok());
  for (const Bytes& m : recorded) fresh.dialer.send(m);
  fresh.dialer.must_recv();  // its own reply hello
  fresh.dialer.must_recv();  // and snapshot, for a new session
  // The first request is bound to the recorded session; refused, it does not
  // advance the counter, so the second one is out of sequence. Each reply is
  // sent by a task of its own, so they may arrive in either order.
  json::Value unbound = fresh.dialer.must_recv();
  json::Value out_of_sequence = fresh.dialer.must_recv();
  if (error_of(unbound).get("code")->as_string() == "invalid_sequence") std::swap(unbound, out_of_sequence);
  EXPECT_EQ(error_of(unbound).get("code")->as_string(), "auth_failed");
  const json::Value* details = error_of(unbound).get("details");
  ASSERT_NE(details, nullptr) << json::to_compact(unbound);
  EXPECT_EQ(details->get("kind")->as_string(), "envelope_auth_session_unbound");
  expect_error(out_of_sequence, "invalid_sequence", "inbound sequence 1 is not the next expected");
  EXPECT_EQ(calls.load(), 2);
  fresh.responder->close_session("local shutdown");
}

// Plays every message twice in both directions once armed, as a party that
// copies what it sees onto the wire would: each end receives each of the
// other's messages, then a copy of it.
class Repeater final : public Transport {
 public:
  explicit Repeater(std::shared_ptr<Transport> inner) : inner_(std::move(inner)) {}
  rt::Async<Result<void, TransportError>> send(Bytes m) override {
    return send_twice(inner_, armed.load(), std::move(m));
  }
  rt::Async<Result<Bytes, TransportError>> recv() override {
    {
      std::lock_guard lock(mutex_);
      if (copy_) {
        Bytes m = std::move(*copy_);
        copy_.reset();
        return ready(std::move(m));
      }
    }
    return recv_and_keep(this);
  }
  rt::Async<Result<void, TransportError>> close() override { return inner_->close(); }

  std::atomic<bool> armed{false};

 private:
  static rt::Async<Result<void, TransportError>> send_twice(std::shared_ptr<Transport> inner, bool twice, Bytes m) {
    if (twice) {
      auto first = co_await inner->send(m);
      if (!first.ok()) co_return first;
    }
    co_return co_await inner->send(std::move(m));
  }
  static rt::Async<Result<Bytes, TransportError>> ready(Bytes m) { co_return m; }
  static rt::Async<Result<Bytes, TransportError>> recv_and_keep(Repeater* self) {
    auto r = co_await self->inner_->recv();
    if (r.ok() && self->armed.load()) {
      std::lock_guard lock(self->mutex_);
      self->copy_ = *r;
    }
    co_return r;
  }

  std::shared_ptr<Transport> inner_;
  std::mutex mutex_;
  std::optional<Bytes> copy_;
};

// A copy of a request is dropped by the end that has accepted it, and only a
// verified answer that echoes a call settles it: through a wire that repeats
// everything, every call on both sides gets its own tool's result, and each
// tool runs once per call.
TEST(TwoHosts, RepeatedMessagesChangeNoCallsResult) {
  std::shared_ptr<Repeater> wire;
  Hosts h = connect_hosts({.serving_capabilities = kEverything,
                           .dialing_capabilities = kEverything,
                           .wrap_client = [&](std::shared_ptr<Transport> t) {
                             wire = std::make_shared<Repeater>(std::move(t));
                             return wire;
                           }});
  auto server_calls = std::make_shared<std::atomic<int>>(0);
  auto dialer_calls = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(h.responder->register_tool_handler("tools.host.echo", echo_tool("server", 5ms, server_calls)).ok());
  h.adapter->register_tool_handler("tools.dialer.echo", echo_tool("dialer", 5ms, dialer_calls));
  wire->armed.store(true);
  constexpr int kCalls = 20;
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    const std::string args = R"({"i":)" + std::to_string(i) + "}";
    auto to_server = run(h.adapter->invoke_tool("tools.host.echo", json::parse(args).value()));
    ASSERT_TRUE(to_server.ok()) << to_server.error().message;
    EXPECT_EQ(json::to_compact(*to_server), R"({"by":"server","echo":)" + args + "}");
    auto to_dialer = run(h.responder->invoke_tool("tools.dialer.echo", json::parse(args).value()));
    ASSERT_TRUE(to_dialer.ok()) << to_dialer.error().message;
    EXPECT_EQ(json::to_compact(*to_dialer), R"({"by":"dialer","echo":)" + args + "}");
  }
  EXPECT_EQ(server_calls->load(), kCalls);
  EXPECT_EQ(dialer_calls->load(), kCalls);
  EXPECT_EQ(h.adapter->state(), RemoteAdapterState::Established);
  EXPECT_EQ(h.responder->state(), RemoteAdapterState::Established);
  h.close_both();
}

// Puts a copy of each request ahead of it on the wire, in both directions
// (on the dialer's end: its own requests as it sends them, the responder's
// as it receives them), as a party holding no key can:
// - SpoiledSignature: a copy whose signature no longer verifies, which the
//   receiving end refuses with "auth_failed" under the request's own ids;
// - SequenceAhead: the first request of a pair is held back until the second
//   comes, and a copy of the second goes first, which the receiving end
//   refuses with "invalid_sequence" under the second's own ids.
class CopiesAhead final : public Transport {
 public:
  enum class Mode { Off, SpoiledSignature, SequenceAhead };
  explicit CopiesAhead(std::shared_ptr<Transport> inner) : inner_(std::move(inner)) {}

  rt::Async<Result<void, TransportError>> send(Bytes m) override {
    std::vector<Bytes> out = reorder(m, held_out_);
    return send_all(inner_, std::move(out));
  }
  rt::Async<Result<Bytes, TransportError>> recv() override { return recv_next(this); }
  rt::Async<Result<void, TransportError>> close() override { return inner_->close(); }

  std::atomic<Mode> mode{Mode::Off};

 private:
  static bool is_request(const Bytes& m) { return m.find("\"op\":") != Bytes::npos; }
  static Bytes spoiled(const Bytes& m) {
    json::Value v = json::parse(m).value();
    std::string signature(v.get("signature")->as_string());
    signature[0] = signature[0] == 'A' ? 'B' : 'A';
    v.as_object().insert_or_assign("signature", json::Value(std::move(signature)));
    return json::to_compact(v);
  }
  // What goes on the wire for `m`, in order (nothing while a request is held).
  std::vector<Bytes> reorder(const Bytes& m, std::optional<Bytes>& held) {
    if (!is_request(m)) return {m};
    switch (mode.load()) {
      case Mode::Off:
        return {m};
      case Mode::SpoiledSignature:
        return {spoiled(m), m};
      case Mode::SequenceAhead:
        break;
    }
    std::lock_guard lock(mutex_);
    if (!held) {
      held = m;
      return {};
    }
    std::vector<Bytes> out{m, std::move(*held), m};
    held.reset();
    return out;
  }
  static rt::Async<Result<void, TransportError>> send_all(std::shared_ptr<Transport> inner, std::vector<Bytes> out) {
    for (Bytes& m : out) {
      auto sent = co_await inner->send(std::move(m));
      if (!sent.ok()) co_return sent;
    }
    co_return Result<void, TransportError>();
  }
  static rt::Async<Result<Bytes, TransportError>> recv_next(CopiesAhead* self) {
    for (;;) {
      {
        std::lock_guard lock(self->mutex_);
        if (!self->ready_.empty()) {
          Bytes m = std::move(self->ready_.front());
          self->ready_.pop_front();
          co_return m;
        }
      }
      auto r = co_await self->inner_->recv();
      if (!r.ok()) co_return r;
      std::vector<Bytes> in = self->reorder(*r, self->held_in_);
      std::lock_guard lock(self->mutex_);
      for (Bytes& m : in) self->ready_.push_back(std::move(m));
    }
  }

  std::shared_ptr<Transport> inner_;
  std::mutex mutex_;
  std::optional<Bytes> held_out_;
  std::optional<Bytes> held_in_;
  std::deque<Bytes> ready_;
};

// A refusal of a copy names the call it copies, but only the call's own
// answer settles it: every call on both sides gets its tool's result, and
// each tool runs once per call.
TEST(TwoHosts, CopiesOfRequestsAheadOfThemChangeNoCallsResult) {
  std::shared_ptr<CopiesAhead> wire;
  Hosts h = connect_hosts({.serving_capabilities = kEverything,
                           .dialing_capabilities = kEverything,
                           .wrap_client = [&](std::shared_ptr<Transport> t) {
                             wire = std::make_shared<CopiesAhead>(std::move(t));
                             return wire;
                           }});
  auto server_calls = std::make_shared<std::atomic<int>>(0);
  auto dialer_calls = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(h.responder->register_tool_handler("tools.host.echo", echo_tool("server", {}, server_calls)).ok());
  h.adapter->register_tool_handler("tools.dialer.echo", echo_tool("dialer", {}, dialer_calls));
  int calls = 0;
  for (const CopiesAhead::Mode mode : {CopiesAhead::Mode::SpoiledSignature, CopiesAhead::Mode::SequenceAhead}) {
    SCOPED_TRACE(mode == CopiesAhead::Mode::SpoiledSignature ? "spoiled signature" : "sequence ahead");
    wire->mode.store(mode);
    for (int round = 0; round < 5; ++round, calls += 2) {
      // Two calls each way at once: a pair for the sequence-ahead copy.
      std::vector<rt::Task<KorvaResult<json::Value>>> to_server;
      std::vector<rt::Task<KorvaResult<json::Value>>> to_dialer;
      for (int i = 0; i < 2; ++i) {
        const json::Value args = json::parse(R"({"i":)" + std::to_string(i) + "}").value();
        to_server.push_back(rt::spawn(h.adapter->invoke_tool("tools.host.echo", args)));
        to_dialer.push_back(rt::spawn(h.responder->invoke_tool("tools.dialer.echo", args)));
      }
      for (int i = 0; i < 2; ++i) {
        const std::string args = R"({"i":)" + std::to_string(i) + "}";
        auto a = run(to_server[static_cast<std::size_t>(i)].join());
        ASSERT_TRUE(a.ok() && a->ok()) << (a.ok() ? a->error().message : a.error().message);
        EXPECT_EQ(json::to_compact(**a), R"({"by":"server","echo":)" + args + "}");
        auto b = run(to_dialer[static_cast<std::size_t>(i)].join());
        ASSERT_TRUE(b.ok() && b->ok()) << (b.ok() ? b->error().message : b.error().message);
        EXPECT_EQ(json::to_compact(**b), R"({"by":"dialer","echo":)" + args + "}");
      }
    }
  }
  EXPECT_EQ(server_calls->load(), calls);
  EXPECT_EQ(dialer_calls->load(), calls);
  EXPECT_EQ(h.adapter->state(), RemoteAdapterState::Established);
  EXPECT_EQ(h.responder->state(), RemoteAdapterState::Established);
  h.close_both();
}

}  // namespace
}  // namespace korva::connect::remote::e2e
