/*
 * Tests the serve-side responder and its helpers: which ops the capability gate admits, the error
 * code and message for each refused call, every served port operation and extract against a
 * MemoryPorts backend, the local time budget, and the standalone functions decode_port_call,
 * serve_timeout_reject and missing_optional_serve_face. Each responder test builds a Served
 * session with established(local configuration, capability list) and sends invocations through its
 * raw dialer. expect_error then compares the code and message of the answer. MemoryPorts counts
 * the calls that reach it, records the last expected_base_revision, and can be slowed down or made
 * to fail extract. A refusal is therefore checked both by its answer and by the call count staying
 * unchanged.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "connect/core/envelope_auth.hpp"
#include "connect/transport/limits.hpp"
#include "connect/serve/responder.hpp"
#include "connect/serve/served_port_calls.hpp"
#include "raw_dialer.hpp"

namespace korva::connect::remote {
namespace {

using namespace testing;
using operations::KorvaRejectCode;

// Unwraps the parse result without a check; every text passed here is valid JSON.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// An op passes only if the gate matches it to one of caps: tools.demo.echo is listed by exact name
// while tools.demo.other is not, "tools." alone and "" fail, and port.fork.list_timeline_events
// passes alongside l5-fork.
TEST(ResponderGate, AllowsAnOpOnlyForItsNegotiatedCapability) {
  const std::vector<std::string> caps{"korva-baseline", "tools.demo.echo", "l5-fork"};
  struct Case {
    const char* op;
    bool allowed;
  };
  const Case cases[] = {
      {"tools.demo.echo", true},   {"tools.demo.other", false},   {"check", true},
      {"project", false},          {"extract", false},            {"port.knowledge.get", true},
      {"port.host.list_peer_manifests", true}, {"port.computable.compute", false},
      {"port.fork.list_timeline_events", true}, {"port.unknown", false}, {"", false}, {"tools.", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ConnectResponder::gate_allows(c.op, caps), c.allowed) << c.op;
  // With an empty capability list even an op admitted above is refused.
  EXPECT_FALSE(ConnectResponder::gate_allows("port.knowledge.get", {}));
}

// The local capability set; tools.demo.none is advertised but gets a handler only in the tests
// that register one.
const std::vector<std::string> kAll{"korva-baseline", "tools.demo.echo", "tools.demo.none", "l2-computable",
                                    "l5-fork",        "ke-extraction"};

// One expected refusal; name only labels the SCOPED_TRACE so a failing case can be found.
struct Refusal {
  const char* name;
  const char* op;
  const char* payload;
  const char* code;
  const char* message;
};

void expect_refusals(Served& s, std::span<const Refusal> cases) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(s.dialer.call(c.op, parse(c.payload)), c.code, c.message);
  }
}

// serve_ports(memory, false) serves the base port methods without the optional computable, fork
// and extract faces; the second list leaves out ke-extraction, so extract fails authorization
// before any service lookup.
TEST(ResponderDispatch, RefusalsWithServedBaselinePortsOnly) {
  auto memory = std::make_shared<MemoryPorts>();
  Served s = established({.local_capabilities = kAll, .ports = serve_ports(memory, false)},
                         {"korva-baseline", "tools.demo.echo", "tools.demo.none", "l2-computable", "l5-fork"});
  ASSERT_TRUE(s.responder->register_tool_handler("tools.demo.echo", echo_handler()).ok());
  // The cases cover one refusal per stage: authorization, the core-op check, a missing handler,
  // the viewpoint capability check in both the object and array forms of scope, payload decoding,
  // and missing optional faces.
  const Refusal cases[] = {
      {"unknown op", "port.unknown", "{}", "op_unsupported", "op port.unknown is not authorized by this session"},
      {"capability not negotiated", "extract", "{}", "op_unsupported", "op extract is not authorized by this session"},
      {"core op", "check", "{}", "CAPABILITY_PORT_MISSING", "unimplemented port op check"},
      {"no handler", "tools.demo.none", "{}", "op_unsupported", "no handler registered for tools.demo.none"},
      {"viewpoint without ke-ownership", "port.scope.list_knowledge_entries",
       R"({"scope":{"scope_id":"s","viewpoint":"v"}})", "op_unsupported",
       "op port.scope.list_knowledge_entries requires capability ke-ownership for its declared viewpoint"},
      {"viewpoint in the array form", "port.scope.list_timeline_events",
       R"({"scope":[[],[],{},null,"s",null,[],null,"v"]})", "op_unsupported",
       "op port.scope.list_timeline_events requires capability ke-ownership for its declared viewpoint"},
      {"empty viewpoint", "port.scope.list_knowledge_entries", R"({"scope":{"scope_id":"s","viewpoint":""}})",
       "INVALID_INPUT", "invalid port.scope.list_knowledge_entries payload: scope.viewpoint must be a non-empty string"},
      {"missing scope", "port.scope.list_knowledge_entries", "{}", "INVALID_INPUT",
       "invalid port.scope.list_knowledge_entries payload: missing scope"},
      {"optional face missing", "port.computable.compute", "{}", "op_unsupported",
       "port op port.computable.compute requires optional port method compute, which the configured ports do not "
       "implement"},
      {"fork face missing", "port.fork.list_timeline_events", R"({"scope":{"scope_id":"s"}})", "op_unsupported",
       "port op port.fork.list_timeline_events requires optional port method list_fork_timeline_events, which the "
       "configured ports do not implement"},
      {"undecodable payload", "port.knowledge.put", R"({"entry":{}})", "INVALID_INPUT",
       "invalid port.knowledge.put payload: missing field `body`"},
  };
  expect_refusals(s, cases);
  // Zero calls means every refusal above was made before MemoryPorts was reached.
  EXPECT_EQ(memory->calls.load(), 0);
  // The same listing without a viewpoint is served.
  json::Value ok = s.dialer.call("port.scope.list_knowledge_entries", parse(R"({"scope":{"scope_id":"s"}})"));
  EXPECT_EQ(json::to_compact(*ok.get("payload")), "[]");
}

// No ports are configured at all, so both the port op and extract are refused as unsupported even
// though every capability was negotiated.
TEST(ResponderDispatch, RefusalsWithoutServedPorts) {
  Served s = established({.local_capabilities = kAll}, kAll);
  const Refusal cases[] = {
      {"port op", "check", "{}", "op_unsupported", "no ports face configured for port op check"},
      {"extract", "extract", "{}", "op_unsupported", "no extract service configured for op extract"},
  };
  expect_refusals(s, cases);
}

TEST(ResponderDispatch, ToolArgumentsRejectsAndFaults) {
  Served s = established({.local_capabilities = kAll}, kAll);
  ASSERT_TRUE(s.responder->register_tool_handler("tools.demo.echo", echo_handler()).ok());
  // A non-object payload, a missing arguments field, and non-object arguments all reach echo as an
  // empty object, so each answers result {}.
  for (const char* payload : {R"({"arguments":[1]})", "null", "{}", R"({"arguments":null})"}) {
    json::Value r = s.dialer.call("tools.demo.echo", parse(payload));
    EXPECT_EQ(json::to_compact(*r.get("payload")), R"({"result":{}})") << payload;
  }
  EXPECT_EQ(json::to_compact(*s.dialer.call("tools.demo.echo", parse(R"({"arguments":{"a":[1]}})")).get("payload")),
            R"({"result":{"a":[1]}})");

  // The lambda throws before it returns any Async, and the answer carries the exception's text as
  // an INTERNAL_ERROR.
  ASSERT_TRUE(s.responder
                  ->register_tool_handler("tools.demo.none", ToolHandler([](json::Value) -> rt::Async<ToolHandler::Outcome> {
                                            throw std::runtime_error("handler broke");
                                          }))
                  .ok());
  expect_error(s.dialer.call("tools.demo.none", parse("{}")), "INTERNAL_ERROR", "handler broke");

  ASSERT_TRUE(s.responder
                  ->register_tool_handler("tools.demo.none", ToolHandler([](json::Value) -> rt::Async<ToolHandler::Outcome> {
                                            // An immediately invoked coroutine builds the Outcome;
                                            // korva_reject becomes an error envelope with code
                                            // RELATION_NOT_FOUND and the given details.
                                            return []() -> rt::Async<ToolHandler::Outcome> {
                                              json::Object d;
                                              d.insert_or_assign("relation_id", json::Value("r1"));
                                              co_return operations::korva_reject(KorvaRejectCode::RelationNotFound,
                                                                                 "gone", std::move(d));
                                            }();
                                          }))
                  .ok());
  json::Value rejected = s.dialer.call("tools.demo.none", parse("{}"));
  EXPECT_EQ(json::to_compact(error_of(rejected)),
            R"({"code":"RELATION_NOT_FOUND","details":{"relation_id":"r1"},"extensions":{},"message":"gone"})");
}

TEST(ResponderDispatch, AnAnswerTooLongForTheDialerIsReplacedByAnInternalError) {
  Served s = established({.local_capabilities = kAll}, kAll);
  ASSERT_TRUE(s.responder->register_tool_handler("tools.demo.echo", echo_handler()).ok());
  ASSERT_TRUE(s.responder
                  ->register_tool_handler("tools.demo.none", ToolHandler([](json::Value) -> rt::Async<ToolHandler::Outcome> {
                                            return []() -> rt::Async<ToolHandler::Outcome> {
                                              // A string of kMaxInboundMessageBytes characters,
                                              // once quoted and wrapped in a response, is longer
                                              // than the limit the answer may have.
                                              co_return json::Value(std::string(kMaxInboundMessageBytes, 'a'));
                                            }();
                                          }))
                  .ok());
  // Uses request, send and must_recv instead of call, so the answer's request_id and sequence can
  // be compared with the request's.
  json::Value request = s.dialer.request("tools.demo.none", parse("{}"));
  s.dialer.send(request);
  json::Value answer = s.dialer.must_recv();
  ASSERT_NE(answer.get("error"), nullptr) << "answered with a payload";
  const json::Value& error = error_of(answer);
  EXPECT_EQ(error.get("code")->as_string(), "INTERNAL_ERROR");
  const std::string_view message = error.get("message")->as_string();
  EXPECT_TRUE(message.starts_with("response encode failed: response of ")) << message;
  EXPECT_TRUE(message.ends_with(" bytes exceeds the limit of 16777216 bytes")) << message;
  EXPECT_EQ(*answer.get("request_id"), *request.get("request_id"));
  EXPECT_EQ(*answer.get("sequence"), *request.get("sequence"));
  // The replacement error is still signed with the responder's identity for this session.
  EXPECT_TRUE(core::verify_invoke_response_auth(responder_identity().public_key(), answer, s.dialer.session_id).ok());
  // The session goes on.
  EXPECT_EQ(json::to_compact(*s.dialer.call("tools.demo.echo", parse(R"({"arguments":{"a":1}})")).get("payload")),
            R"({"result":{"a":1}})");
  // The oversized answer does not end the session; it stays Established and echo still works.
  EXPECT_EQ(s.responder->state(), RemoteAdapterState::Established);
}

TEST(ResponderDispatch, EveryServedPortOperationAndExtract) {
  auto memory = std::make_shared<MemoryPorts>();
  // serve_ports(memory) with the default second argument also serves the optional faces, so every
  // port op and extract is reachable.
  Served s = established({.local_capabilities = kAll, .ports = serve_ports(memory)}, kAll);
  auto payload_of = [&](const char* op, const std::string& payload) {
    json::Value r = s.dialer.call(op, parse(payload));
    if (!r.get("payload")) throw std::runtime_error(std::string(op) + " failed: " + json::to_compact(r));
    return json::to_compact(*r.get("payload"));
  };
  const std::string entry_json = schemas::to_compact(entry("e1"));
  EXPECT_EQ(payload_of("port.knowledge.put", R"({"entry":)" + entry_json + R"(,"expected_base_revision":null})"),
            entry_json);
  // A null expected_base_revision leaves last_revision empty, while 3 is passed on as 3.
  EXPECT_FALSE(memory->last_revision);
  payload_of("port.knowledge.put", R"({"entry":)" + entry_json + R"(,"expected_base_revision":3})");
  EXPECT_EQ(memory->last_revision, 3u);
  EXPECT_EQ(payload_of("port.knowledge.get", R"({"entry_id":"e1"})"), entry_json);
  expect_error(s.dialer.call("port.knowledge.get", parse(R"({"entry_id":"missing"})")), "KNOWLEDGE_ENTRY_NOT_FOUND",
               "no entry missing");
  // A relation in the array form of the record.
  EXPECT_EQ(payload_of("port.relation.put", R"({"relation":[null,{},"a",null,{},"r1","t",null,1,"b",null],"expected_base_revision":0})"),
            schemas::to_compact(relation("r1")));
  // An explicit 0 is recorded as 0, distinct from the empty value that null gives.
  EXPECT_EQ(memory->last_revision, 0u);
  EXPECT_EQ(payload_of("port.relation.get", R"({"relation_id":"r1"})"), schemas::to_compact(relation("r1")));
  EXPECT_EQ(payload_of("port.scope.list_knowledge_entries", R"({"scope":{"scope_id":"s"}})"), "[" + entry_json + "]");
  EXPECT_EQ(payload_of("port.scope.list_timeline_events", R"({"scope":{"scope_id":"s"}})"),
            "[" + schemas::to_compact(event("ev-s")) + "]");
  EXPECT_EQ(payload_of("port.fork.list_timeline_events", R"({"scope":{"scope_id":"f"}})"),
            "[" + schemas::to_compact(event("fork-f")) + "]");
  const std::string finding_json = schemas::to_compact(finding("f1"));
  EXPECT_EQ(payload_of("port.finding.put", R"({"findings":[)" + finding_json + "]}"), "[" + finding_json + "]");
  EXPECT_EQ(payload_of("port.rule.list", R"({"rule_refs":[]})"), "[]");
  EXPECT_EQ(payload_of("port.rule.list", R"({"rule_refs":["r"]})"), "[" + schemas::to_compact(rule("r")) + "]");
  // The payload here is a bare number; the answer is the two manifests MemoryPorts returns, peer-1
  // with capability a and peer-2 with none.
  EXPECT_EQ(payload_of("port.host.list_peer_manifests", "5"),
            schemas::to_compact(std::vector<schemas::HostCapabilityManifest>{manifest({"a"}, "peer-1"),
                                                                              manifest({}, "peer-2")}));
  EXPECT_EQ(payload_of("port.computable.project", R"({"entry_id":"e","session_id":"s","state":{}})"),
            R"({"computable":{},"entry_id":"e","session_id":"s"})");
  // The error branch of a compute answer is an ok payload.
  EXPECT_EQ(payload_of("port.computable.compute", R"({"computable":{},"entry_id":"e","session_id":"s"})"),
            R"({"error":{"code":"COMPUTE_FAILED","extensions":{},"message":"cannot compute e"}})");
  EXPECT_EQ(payload_of("extract", R"({"run_id":"x","sources":[]})"),
            R"({"candidates":[)" + schemas::to_compact(entry("cand-x")) + R"(],"run":{"run_id":"x"}})");
  // extract decodes its payload too: a missing run_id is refused as INVALID_INPUT without reaching
  // the service.
  expect_error(s.dialer.call("extract", parse(R"({"sources":[]})")), "INVALID_INPUT",
               "invalid extract payload: missing field `run_id`");

  // The extract service's error branch is answered in the rejection vocabulary.
  schemas::ErrorEnvelope conflict;
  conflict.code = "REVISION_CONFLICT";
  conflict.message = "stale";
  conflict.details.insert_or_assign("revision", json::Value(2));
  // A code the rejection vocabulary knows passes through with its details; the unknown NOT_OURS
  // that follows is answered as INVALID_INPUT with the original code in details.wire_code.
  memory->extract_error = conflict;
  EXPECT_EQ(json::to_compact(error_of(s.dialer.call("extract", parse(R"({"run_id":"x","sources":[]})")))),
            R"({"code":"REVISION_CONFLICT","details":{"revision":2},"extensions":{},"message":"stale"})");
  conflict.code = "NOT_OURS";
  memory->extract_error = conflict;
  EXPECT_EQ(json::to_compact(error_of(s.dialer.call("extract", parse(R"({"run_id":"x","sources":[]})")))),
            R"({"code":"INVALID_INPUT","details":{"wire_code":"NOT_OURS"},"extensions":{},"message":"Unknown error code: NOT_OURS"})");
}

TEST(ResponderDispatch, TheBudgetBoundsPortsAndExtractButNotTools) {
  // Every MemoryPorts call is delayed 60000 ms, so both budgets run out; with budget 0 neither
  // call reaches MemoryPorts, with 40 both start, giving 0 and 2 calls.
  for (std::uint64_t budget : {0, 40}) {
    SCOPED_TRACE(budget);
    auto memory = std::make_shared<MemoryPorts>();
    memory->delay_ms = 60'000;
    Served s = established({.local_capabilities = kAll, .ports = serve_ports(memory), .invoke_timeout_ms = budget},
                           kAll);
    ASSERT_TRUE(s.responder->register_tool_handler("tools.demo.echo", echo_handler()).ok());
    // The message states the budget in whole milliseconds, for example "40ms".
    const std::string message = "serve wait exceeded the local budget of " + std::to_string(budget) + "ms";
    for (auto [op, payload] : {std::pair{"port.rule.list", R"({"rule_refs":[]})"},
                               std::pair{"extract", R"({"run_id":"x","sources":[]})"}}) {
      json::Value r = s.dialer.call(op, parse(payload));
      EXPECT_EQ(json::to_compact(error_of(r)),
                R"({"code":"INTERNAL_ERROR","details":{"kind":"timeout"},"extensions":{},"message":")" + message +
                    R"("})");
    }
    EXPECT_EQ(memory->calls.load(), budget == 0 ? 0 : 2);
    // An earlier refusal still wins over the budget; tools are not bounded.
    expect_error(s.dialer.call("port.rule.list", parse("{}")), "INVALID_INPUT",
                 "invalid port.rule.list payload: missing rule_refs");
    EXPECT_TRUE(s.dialer.call("tools.demo.echo", parse("{}")).get("payload"));
  }
}

// Calls decode_port_call directly with std::nullopt as its third argument; every refusal here
// carries no details.
TEST(ServedPortCalls, DecodingRefusals) {
  struct Case {
    const char* op;
    const char* payload;
    const char* code;
    const char* message;
  };
  const std::string put = R"({"entry":)" + schemas::to_compact(entry("e"));
  const std::string no_revision = put + "}";
  const std::string negative_revision = put + R"(,"expected_base_revision":-1})";
  const Case cases[] = {
      {"port.knowledge.put", no_revision.c_str(), "INVALID_INPUT",
       "invalid port.knowledge.put payload: missing expected_base_revision"},
      {"port.knowledge.put", negative_revision.c_str(), "INVALID_INPUT",
       "invalid port.knowledge.put payload: invalid value: integer `-1`, expected u64"},
      {"port.knowledge.get", "{}", "INVALID_INPUT", "invalid port.knowledge.get payload"},
      {"port.knowledge.get", R"({"entry_id":5})", "INVALID_INPUT", "invalid port.knowledge.get payload"},
      {"port.relation.get", "[]", "INVALID_INPUT", "invalid port.relation.get payload"},
      {"port.rule.list", R"({"rule_refs":"r"})", "INVALID_INPUT",
       "invalid port.rule.list payload: invalid type: string \"r\", expected a sequence"},
      {"port.finding.put", "{}", "INVALID_INPUT", "invalid port.finding.put payload: missing findings"},
      {"port.computable.compute", "{}", "INVALID_INPUT",
       "invalid port.computable.compute payload: missing field `computable`"},
      {"port.scope.list_timeline_events", "{}", "INVALID_INPUT",
       "invalid port.scope.list_timeline_events payload: missing scope"},
      {"assemble", "{}", "CAPABILITY_PORT_MISSING", "unimplemented port op assemble"},
  };
  for (const Case& c : cases) {
    auto r = decode_port_call(c.op, parse(c.payload), std::nullopt);
    ASSERT_FALSE(r.ok()) << c.op << " " << c.payload;
    EXPECT_EQ(r.error().code.as_str(), c.code);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_FALSE(r.error().details);
  }
  // An empty entry_id still decodes: only a missing or non-string entry_id is refused.
  auto entry_id = decode_port_call("port.knowledge.get", parse(R"({"entry_id":""})"), std::nullopt);
  ASSERT_TRUE(entry_id.ok());
  EXPECT_EQ(std::get<port_call::KnowledgeGet>(*entry_id).entry_id, "");
}

TEST(ServedPortCalls, TimeoutRejectCountsWholeMilliseconds) {
  using namespace std::chrono;
  EXPECT_EQ(serve_timeout_reject(milliseconds(1500)).message, "serve wait exceeded the local budget of 1500ms");
  // 1500999 microseconds is truncated to whole milliseconds, not rounded: the message says 1500ms.
  EXPECT_EQ(serve_timeout_reject(microseconds(1500999)).message, "serve wait exceeded the local budget of 1500ms");
  EXPECT_EQ(serve_timeout_reject(nanoseconds(0)).message, "serve wait exceeded the local budget of 0ms");
  EXPECT_EQ(json::to_compact(json::Value(*serve_timeout_reject(seconds(1)).details)), R"({"kind":"timeout"})");
}

// serve_ports wraps MemoryPorts; without its optional faces the composite hands out null for each
// of them.
TEST(ServePortsComposite, ForwardsToItsBaseAndHandsOutOnlyTheFacesItHas) {
  auto memory = std::make_shared<MemoryPorts>();
  auto bare = serve_ports(memory, false);
  EXPECT_EQ(bare->as_computable(), nullptr);
  EXPECT_EQ(bare->as_fork_timeline(), nullptr);
  EXPECT_EQ(bare->as_extract(), nullptr);
  // For an op that needs a missing face, missing_optional_serve_face names the port method, and it
  // names none for a base op such as port.knowledge.get.
  EXPECT_EQ(missing_optional_serve_face("port.computable.project", *bare), "project");
  EXPECT_EQ(missing_optional_serve_face("port.fork.list_timeline_events", *bare), "list_fork_timeline_events");
  EXPECT_FALSE(missing_optional_serve_face("port.knowledge.get", *bare));
  auto full = serve_ports(memory);
  // With the faces enabled, the composite hands out the backend object itself rather than a
  // wrapper.
  EXPECT_EQ(full->as_computable(), memory.get());
  EXPECT_EQ(full->as_extract(), memory.get());
  EXPECT_FALSE(missing_optional_serve_face("port.computable.project", *full));

  // Base calls are forwarded to MemoryPorts, whose not-found rejection carries the requested id in
  // details.relation_id.
  auto missing = rt::testing::run(full->get_relation("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, KorvaRejectCode::RelationNotFound);
  EXPECT_EQ(missing.error().message, "no relation nope");
  EXPECT_EQ(missing.error().details->find("relation_id")->as_string(), "nope");
  EXPECT_EQ(rt::testing::run(full->get_host_capability_manifest())->host_id.str(), "memory");
  // Calls fail over a port call when the face is missing at call time.
  auto guard = rt::testing::run(call_port_op(bare, port_call::ComputableCompute{}));
  ASSERT_FALSE(guard.ok());
  EXPECT_EQ(guard.error().message, "port op port.computable.compute requires optional port method compute");
}

}  // namespace
}  // namespace korva::connect::remote
