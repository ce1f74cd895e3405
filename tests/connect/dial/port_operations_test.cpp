/*
 * Checks each remote port operation of an established adapter against a scripted server: the exact
 * op name and compact payload it sends, and how it renders the answer, including error envelopes
 * mapped to local error codes. described flattens any result to one line of text, so a single
 * table can hold every operation. A final test shows the host manifest is served from the
 * handshake's cache, even after close, and fails on an adapter that never completed the handshake.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "scripted_peer.hpp"

namespace korva::connect::remote {
namespace {

using namespace test;
using Adapter = std::shared_ptr<RemoteAdapter>;

// "ok {compact result}" or "err {code} {message} {details}".
template <class T>
rt::Async<std::string> described(rt::Async<operations::KorvaResult<T>> op) {
  // Awaits the operation, then builds the text; e.g. a denied compute becomes err
  // CAPABILITY_PORT_MISSING op not granted followed by its details.
  auto r = co_await std::move(op);
  if (r.ok()) co_return "ok " + schemas::to_compact(*r);
  const auto& e = r.error();
  // Details are printed as compact JSON, or '-' when absent, so the line keeps the same fields in
  // either case.
  co_return "err " + std::string(e.code.as_str()) + " " + e.message + " " +
      (e.details ? json::to_compact(json::Value(*e.details)) : std::string("-"));
}

template <class T>
T record(std::string_view text) {
  return schemas::from_text<T>(text).value();
}

// The record texts are compact with keys in alphabetical order, because payloads and expected
// results repeat them verbatim after a round trip through the adapter.
constexpr std::string_view kEntry =
    R"({"body":{},"canonical_name":"c","entry_id":"e1","entry_type":"t","extensions":{},"schema_version":1,"status":"s"})";
constexpr std::string_view kRelation =
    R"({"extensions":{},"from_id":"a","relation_id":"r1","relation_type":"t","schema_version":1,"to_id":"b"})";
constexpr std::string_view kEvent =
    R"({"canonical_name":"c","extensions":{},"schema_version":1,"timeline_event_id":"ev1"})";
constexpr std::string_view kRule =
    R"({"canonical_name":"n","extensions":{},"kind":"k","rule_id":"r","schema_version":1})";
constexpr std::string_view kFinding =
    R"({"description":"d","extensions":{},"finding_id":"f","schema_version":1,"severity":"s","status":"o","title":"t"})";
constexpr std::string_view kManifest =
    R"({"capabilities":["korva-baseline"],"extensions":{},"host_id":"h","namespaces":["korva"],"roles":[],"schema_version":1})";
constexpr std::string_view kProject = R"({"entry_id":"e","session_id":"s","state":{"k":1}})";
constexpr std::string_view kCompute = R"({"computable":{"a":1},"entry_id":"e","session_id":"s"})";
constexpr std::string_view kScope = R"({"scope_id":"s","viewpoint":"v"})";

struct Case {
  const char* name;
  std::function<rt::Async<std::string>(const Adapter&)> call;
  std::string op;
  std::string payload;  // exactly as sent
  // Builds the server's reply from the request the peer actually received.
  std::function<json::Value(const ScriptedPeer&, const json::Value&)> answer;
  std::string expected;
};

// Replies with a success response carrying the parsed payload text.
std::function<json::Value(const ScriptedPeer&, const json::Value&)> answer_with(std::string payload) {
  return [payload](const ScriptedPeer& p, const json::Value& request) { return p.payload_response(request, parse(payload)); };
}

// Shorthand so string_view constants can be joined with +.
std::string s(std::string_view v) { return std::string(v); }

TEST(PortOperations, EachOpSendsItsExactPayloadAndDecodesItsAnswer) {
  using schemas::Scope;
  // The two put-entry rows differ only in expected_base_revision: absent is sent as null and zero
  // as 0. The compute and extract rows answered with an error object still decode as ok, because
  // that error is a branch of the result type, not a failure.
  const std::vector<Case> cases = {
      {"get entry", [](const Adapter& a) { return described(a->get_knowledge_entry("e1")); }, "port.knowledge.get",
       R"({"entry_id":"e1"})", answer_with(s(kEntry)), "ok " + s(kEntry)},
      {"put entry without revision",
       [](const Adapter& a) { return described(a->put_knowledge_entry(record<schemas::KnowledgeEntry>(kEntry), std::nullopt)); },
       "port.knowledge.put", R"({"entry":)" + s(kEntry) + R"(,"expected_base_revision":null})", answer_with(s(kEntry)),
       "ok " + s(kEntry)},
      {"put entry at revision 0",
       [](const Adapter& a) { return described(a->put_knowledge_entry(record<schemas::KnowledgeEntry>(kEntry), 0)); },
       "port.knowledge.put", R"({"entry":)" + s(kEntry) + R"(,"expected_base_revision":0})", answer_with(s(kEntry)),
       "ok " + s(kEntry)},
      {"get relation", [](const Adapter& a) { return described(a->get_relation("r1")); }, "port.relation.get",
       R"({"relation_id":"r1"})", answer_with(s(kRelation)), "ok " + s(kRelation)},
      {"put relation",
       [](const Adapter& a) { return described(a->put_relation(record<schemas::Relation>(kRelation), 7)); },
       "port.relation.put", R"({"expected_base_revision":7,"relation":)" + s(kRelation) + "}", answer_with(s(kRelation)),
       "ok " + s(kRelation)},
      {"list entries", [](const Adapter& a) { return described(a->list_knowledge_entries(record<Scope>(kScope))); },
       "port.scope.list_knowledge_entries", R"({"scope":)" + s(kScope) + "}", answer_with("[" + s(kEntry) + "]"),
       "ok [" + s(kEntry) + "]"},
      {"list events", [](const Adapter& a) { return described(a->list_timeline_events(record<Scope>(kScope))); },
       "port.scope.list_timeline_events", R"({"scope":)" + s(kScope) + "}", answer_with("[" + s(kEvent) + "]"),
       "ok [" + s(kEvent) + "]"},
      {"put no findings", [](const Adapter& a) { return described(a->put_findings({})); }, "port.finding.put",
       R"({"findings":[]})", answer_with("[]"), "ok []"},
      {"put findings",
       [](const Adapter& a) { return described(a->put_findings({record<schemas::Finding>(kFinding)})); },
       "port.finding.put", R"({"findings":[)" + s(kFinding) + "]}", answer_with("[" + s(kFinding) + "]"),
       "ok [" + s(kFinding) + "]"},
      {"list no rules", [](const Adapter& a) { return described(a->list_rules({})); }, "port.rule.list",
       R"({"rule_refs":[]})", answer_with("[]"), "ok []"},
      {"list rules", [](const Adapter& a) { return described(a->list_rules({"b", "a"})); }, "port.rule.list",
       R"({"rule_refs":["b","a"]})", answer_with("[" + s(kRule) + "]"), "ok [" + s(kRule) + "]"},
      {"peer manifests", [](const Adapter& a) { return described(a->list_peer_host_capability_manifests()); },
       "port.host.list_peer_manifests", "{}", answer_with("[" + s(kManifest) + "]"), "ok [" + s(kManifest) + "]"},
      {"project", [](const Adapter& a) { return described(a->project(record<schemas::ProjectRequest>(kProject))); },
       "port.computable.project", s(kProject), answer_with(s(kCompute)), "ok " + s(kCompute)},
      {"compute answered with its error branch",
       [](const Adapter& a) { return described(a->compute(record<schemas::ComputeRequest>(kCompute))); },
       "port.computable.compute", s(kCompute), answer_with(R"({"error":{"code":"C","extensions":{},"message":"m"}})"),
       R"(ok {"error":{"code":"C","extensions":{},"message":"m"}})"},
      {"fork events", [](const Adapter& a) { return described(a->list_fork_timeline_events(record<Scope>(kScope))); },
       "port.fork.list_timeline_events", R"({"scope":)" + s(kScope) + "}", answer_with("[]"), "ok []"},
      {"extract", [](const Adapter& a) { return described(a->extract(record<schemas::ExtractRequest>(R"({"run_id":"r","sources":[]})"))); },
       "extract", R"({"run_id":"r","sources":[]})", answer_with(R"({"error":{"code":"X","extensions":{},"message":"m"}})"),
       R"(ok {"error":{"code":"X","extensions":{},"message":"m"}})"},
      {"list answered with an object",
       [](const Adapter& a) { return described(a->list_knowledge_entries(record<Scope>(kScope))); },
       "port.scope.list_knowledge_entries", R"({"scope":)" + s(kScope) + "}", answer_with("{}"),
       R"(err INTERNAL_ERROR response payload decode failed: invalid type: map, expected a sequence {"kind":"transport"})"},
      {"compute denied",
       [](const Adapter& a) { return described(a->compute(record<schemas::ComputeRequest>(kCompute))); },
       "port.computable.compute", s(kCompute),
       [](const ScriptedPeer& p, const json::Value& r) {
         // op_unsupported maps to CAPABILITY_PORT_MISSING and keeps the wire code in details.
         return p.response_to(r, schemas::ErrorEnvelope{"op_unsupported", {}, {}, "op not granted"});
       },
       R"(err CAPABILITY_PORT_MISSING op not granted {"wire_code":"op_unsupported"})"},
      // A refusal may answer a copy of the request: it ends the call only
      // at the deadline, when no other answer came.
      {"auth failure",
       [](const Adapter& a) { return described(a->get_relation("r1")); }, "port.relation.get", R"({"relation_id":"r1"})",
       [](const ScriptedPeer& p, const json::Value& r) {
         // auth_failed maps to INTERNAL_ERROR and passes the envelope's details through.
         return p.response_to(r, schemas::ErrorEnvelope{"auth_failed", parse(R"({"kind":"envelope_auth_invalid"})").as_object(), {}, "bad"});
       },
       R"(err INTERNAL_ERROR bad {"kind":"envelope_auth_invalid"})"},
      {"unknown code",
       [](const Adapter& a) { return described(a->get_relation("r1")); }, "port.relation.get", R"({"relation_id":"r1"})",
       [](const ScriptedPeer& p, const json::Value& r) {
         // An unknown wire code maps to INVALID_INPUT with a message naming it.
         return p.response_to(r, schemas::ErrorEnvelope{"teapot", {}, {}, "short and stout"});
       },
       R"(err INVALID_INPUT Unknown error code: teapot {"wire_code":"teapot"})"},
  };
  ScriptedPeer peer;
  // The refusal's case waits for it; every other answer must come within
  // it, so it is seconds long.
  auto adapter = establish(peer, {"korva-baseline"}, 2000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call is spawned first so its request is on the wire before the peer reads it; the answer
    // is sent before joining.
    auto task = rt::spawn(c.call(adapter));
    const json::Value request = peer.recv_json();
    EXPECT_EQ(request.get("op")->as_string(), c.op);
    // Compared as compact text, so key order and null versus absent fields matter.
    EXPECT_EQ(json::to_compact(*request.get("payload")), c.payload);
    peer.send_json(c.answer(peer, request));
    // A wrongly shaped answer still completes the task: the decode failure appears inside the
    // described text as INTERNAL_ERROR with kind transport.
    auto r = testing::run(task.join());
    // r is the task's own outcome; the operation's success or error is inside the described text.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.expected);
  }
  adapter->close_session("local shutdown");
}

TEST(PortOperations, HostManifestComesFromTheCacheWithoutTraffic) {
  ScriptedPeer peer;
  auto adapter = establish(peer, {"korva-baseline"});
  const std::string peer_manifest = "ok " + schemas::to_compact(manifest("server", {"korva-baseline"}));
  // The manifest was received in the server hello, so no request is sent, as the silent peer
  // confirms.
  EXPECT_EQ(testing::run(described(adapter->get_host_capability_manifest())), peer_manifest);
  EXPECT_FALSE(peer.recv_raw(20ms).has_value());
  adapter->close_session("local shutdown");
  // The cached manifest is still served after the session is closed.
  EXPECT_EQ(testing::run(described(adapter->get_host_capability_manifest())), peer_manifest);

  // An adapter created but never taken through the handshake has no cached manifest and reports
  // session_closed.
  auto never = RemoteAdapter::create(peer.client, server_key().public_key(), 5000, std::nullopt);
  EXPECT_EQ(testing::run(described(never->get_host_capability_manifest())),
            R"(err INTERNAL_ERROR connect session is not established {"kind":"session_closed"})");
}

}  // namespace
}  // namespace korva::connect::remote
