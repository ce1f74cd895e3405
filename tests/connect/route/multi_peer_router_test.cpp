/*
 * Tests MultiPeerRouter end to end over FakeRoutedAdapter peers. The suites cover the registry
 * (registration order, re-registration, refusals, the established-peer snapshot, lock poisoning),
 * the routing of each port operation and tool invoke, manifests aggregated from the registry, and
 * a three-thread churn race. Each fake answers with a reject whose details name its peer, so a
 * test reads which peer served a call from details["peer"]. rtt::run drives each async result to
 * completion on the test thread. The table of routed operations is shared by the success and
 * refusal tests.
 */
#include "connect/route/multi_peer_router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connect/route/fake_routed_adapter.hpp"
#include "connect/route/peer_selection.hpp"
#include "connect/route/router_testing.hpp"
#include "connect/runtime/testing.hpp"
#include "json/reader.hpp"
#include "operations/tools/capability_id.hpp"
#include "schemas/engine/codec.hpp"

namespace korva::connect::remote {
namespace {

using operations::KorvaReject;
using operations::KorvaRejectCode;
using testing::fake;
using testing::FakeRoutedAdapter;
using testing::ManifestFields;
namespace rtt = rt::testing;

// Only the korva-baseline capability, which the selection table shows every port operation needs.
const ManifestFields kBase{{"korva-baseline"}};

// Peer ids in snapshot order, for comparing connected_peers() with expected orderings.
std::vector<std::string> ids(const std::vector<ConnectedPeer>& peers) {
  std::vector<std::string> r;
  for (const auto& p : peers) r.push_back(p.peer_id);
  return r;
}

template <class T>
T read(std::string_view text) {
  // Assumes the fixture text decodes; these fixtures are fixed JSON literals.
  return schemas::from_text<T>(text).value();
}

// --- registry ---------------------------------------------------------------

TEST(MultiPeerRouter, HostIdDefaultsWhenAbsentOrEmpty) {
  // An absent or empty host id falls back to "multi-peer-router". " hub " is kept byte for byte,
  // with no trimming.
  EXPECT_EQ(connect_multi_peer_router(std::nullopt)->host_id(), "multi-peer-router");
  EXPECT_EQ(connect_multi_peer_router("")->host_id(), "multi-peer-router");
  EXPECT_EQ(connect_multi_peer_router(" hub ")->host_id(), " hub ");
  auto router = connect_multi_peer_router("hub");
  EXPECT_TRUE(router->list_peers().empty());
  EXPECT_TRUE(router->connected_peers().empty());
}

TEST(MultiPeerRouter, RegisterRefusesAdaptersWithoutASessionAndChangesNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> id;
    bool has_manifest;
    RegisterPeerError error;
  };
  // Before each refused registration "a" is registered, so the test can show that a refusal leaves
  // the existing order untouched. An empty peer id counts as unavailable, just like an absent one.
  const std::vector<Case> cases = {
      {"no peer id", std::nullopt, true, RegisterPeerError::PeerIdUnavailable},
      {"empty peer id", "", true, RegisterPeerError::PeerIdUnavailable},
      {"no manifest", "p", false, RegisterPeerError::ManifestUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto router = connect_multi_peer_router("hub");
    ASSERT_TRUE(router->register_peer(fake("a", kBase)).ok());
    // Built directly rather than with fake(), so that the peer id and manifest can be absent.
    auto adapter = std::make_shared<FakeRoutedAdapter>(
        c.id, c.has_manifest ? std::optional(testing::manifest(kBase)) : std::nullopt, RemoteAdapterState::Handshaking);
    auto r = router->register_peer(adapter);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    // A use count of 1 means the router kept no reference to the adapter it refused.
    EXPECT_EQ(adapter.use_count(), 1);  // the router let go of it
    EXPECT_EQ(router->list_peers(), std::vector<std::string>{"a"});
  }
  EXPECT_EQ(to_text(RegisterPeerError::PeerIdUnavailable),
            "registerPeer requires an adapter with an established connect session (verified remote peer id "
            "unavailable)");
  EXPECT_EQ(to_text(RegisterPeerError::ManifestUnavailable),
            "registerPeer requires an adapter with an established connect session (remote capability manifest "
            "unavailable)");
}

TEST(MultiPeerRouter, RegisteringAgainKeepsThePlaceAndRefreshesTheEntry) {
  auto router = connect_multi_peer_router("hub");
  auto a = fake("a", kBase);
  // On success register_peer yields the registered peer id.
  ASSERT_EQ(*router->register_peer(a), "a");
  ASSERT_EQ(*router->register_peer(fake("b", kBase)), "b");
  // Re-registering the same adapter re-reads its manifest: "a" now advertises x as well and keeps
  // its first place.
  a->set_manifest(testing::manifest({{"korva-baseline", "x"}}));
  ASSERT_EQ(*router->register_peer(a), "a");  // same adapter again
  EXPECT_EQ(router->list_peers(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(router->connected_peers().front().manifest.capabilities, (std::vector<std::string>{"korva-baseline", "x"}));

  // Another adapter under the same id replaces the first, which is released
  // but left open.
  auto a2 = fake("a", {{"korva-baseline", "y"}});
  ASSERT_EQ(*router->register_peer(a2), "a");
  EXPECT_EQ(router->list_peers(), (std::vector<std::string>{"a", "b"}));
  // The replaced adapter is dropped by the router (use count 1), but its state stays Established
  // because the router does not close it.
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_EQ(a->state(), RemoteAdapterState::Established);
  EXPECT_EQ(router->connected_peers().front().manifest.capabilities, (std::vector<std::string>{"korva-baseline", "y"}));
  // select_for_op yields the registered adapter pointer itself, so the cast lets it be compared
  // with a2.
  EXPECT_EQ(router->select_for_op("port.rule.list", json::Object{}).value(),
            std::static_pointer_cast<RoutedRemoteAdapter>(a2));
}

TEST(MultiPeerRouter, UnregisterAndRegisterAgainMovesToTheEnd) {
  auto router = connect_multi_peer_router("hub");
  auto a = fake("a", kBase);
  ASSERT_TRUE(router->register_peer(a).ok());
  ASSERT_TRUE(router->register_peer(fake("b", kBase)).ok());
  ASSERT_TRUE(router->register_peer(fake("c", kBase)).ok());
  // Unregistering an unknown id neither throws nor changes the order.
  router->unregister_peer("zzz");  // not registered: nothing happens
  EXPECT_EQ(router->list_peers(), (std::vector<std::string>{"a", "b", "c"}));
  router->unregister_peer("a");
  EXPECT_EQ(router->list_peers(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(ids(router->connected_peers()), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(a.use_count(), 1);
  // After unregister the test holds the only reference, and the adapter is still open.
  EXPECT_EQ(a->state(), RemoteAdapterState::Established);  // never closed by the router
  ASSERT_TRUE(router->register_peer(a).ok());
  // Registering after an unregister appends the peer at the end instead of restoring its old
  // place.
  EXPECT_EQ(router->list_peers(), (std::vector<std::string>{"b", "c", "a"}));
}

TEST(MultiPeerRouter, ConnectedPeersAreTheEstablishedOnesByIdBytes) {
  auto router = connect_multi_peer_router("hub");
  // The connected order compares unsigned bytes: "B" (0x42) < "a" (0x61) < "ab" < "b", and
  // "\xc3\xa9" comes last because its first byte 0xC3 is above every ASCII byte. list_peers keeps
  // registration order.
  for (const char* id : {"b", "ab", "a", "B", "\xc3\xa9"}) ASSERT_TRUE(router->register_peer(fake(id, kBase)).ok());
  // A Closed adapter still registers. It appears in list_peers but not among the connected peers.
  auto closed = fake("c", kBase, RemoteAdapterState::Closed);  // closed after establishment
  ASSERT_TRUE(router->register_peer(closed).ok());
  EXPECT_EQ(ids(router->connected_peers()), (std::vector<std::string>{"B", "a", "ab", "b", "\xc3\xa9"}));
  EXPECT_EQ(router->list_peers(), (std::vector<std::string>{"b", "ab", "a", "B", "\xc3\xa9", "c"}));
  // connected_peers re-reads each adapter's state on every call, so reopening "c" raises the count
  // to 6 with no re-registration.
  closed->set_state(RemoteAdapterState::Established);
  EXPECT_EQ(router->connected_peers().size(), 6U);
  // The snapshot's manifests are copies the caller owns.
  auto snapshot = router->connected_peers();
  snapshot.front().manifest.capabilities.clear();
  EXPECT_EQ(router->connected_peers().front().manifest.capabilities, kBase.capabilities);
}

// state() throws while connected_peers holds the peers lock. Every later call that takes that lock
// then throws rt::LockPoisoned with a message starting "peers lock", even after the fault is
// cleared. list_peers uses a separate order lock and still answers.
TEST(MultiPeerRouter, AFaultUnderThePeersLockPoisonsItForLaterCalls) {
  auto router = connect_multi_peer_router("hub");
  auto faulty = fake("a", kBase);
  ASSERT_TRUE(router->register_peer(faulty).ok());
  faulty->fault_on_state = true;
  EXPECT_THROW((void)router->connected_peers(), std::runtime_error);
  faulty->fault_on_state = false;
  // True only when rt::LockPoisoned is thrown with that prefix. A call that returns normally gives
  // false, and any other exception type propagates out of the test.
  auto starts_with_lock_name = [](const auto& call) {
    try {
      call();
    } catch (const rt::LockPoisoned& e) {
      return std::string_view(e.what()).starts_with("peers lock");
    }
    return false;
  };
  EXPECT_TRUE(starts_with_lock_name([&] { (void)router->register_peer(fake("b", kBase)); }));
  EXPECT_TRUE(starts_with_lock_name([&] { router->unregister_peer("a"); }));
  EXPECT_TRUE(starts_with_lock_name([&] { (void)router->select_for_op("port.rule.list", json::Object{}); }));
  EXPECT_EQ(router->list_peers(), std::vector<std::string>{"a"});  // the order lock is intact
}

// --- routed operations --------------------------------------------------------

struct Routed {
  const char* name;
  // The op name that selection receives, which is also the op a no_capable_peer refusal names.
  std::string op;  // the op selection sees
  // Runs the operation on the router; the reject it yields, or none.
  std::function<std::optional<KorvaReject>(MultiPeerRouter&)> call;
  // The operation and arguments the peer is asked for, as the fake names
  // them in its answer.
  std::string answer;

  // Splits the expected answer at its first '(' and drops the trailing ')'. For
  // "get_relation(rel-1)", open is 12 and the size is 19, so the args are substr(13, 5) = "rel-1".
  // For "list_rules()", open is 10 and the size is 12, so the args are substr(11, 0) = "".
  KorvaReject answer_of(const std::string& peer) const {
    const std::size_t open = answer.find('(');
    return FakeRoutedAdapter::answer(peer, answer.substr(0, open),
                                     answer.substr(open + 1, answer.size() - open - 2));
  }
};

// Runs the operation to completion, discards a success value and keeps only the reject.
template <class T>
std::optional<KorvaReject> outcome(rt::Async<operations::KorvaResult<T>> op) {
  auto r = rtt::run(std::move(op));
  if (r.ok()) return std::nullopt;
  return std::move(r).error();
}

// The fixtures are decoded once and copied into the lambdas. The expected strings follow the
// fake's formatting, so a revision of 0 and an absent revision give different answers.
std::vector<Routed> routed_ops() {
  const auto entry = read<schemas::KnowledgeEntry>(
      R"({"body":{},"canonical_name":"c","entry_id":"ke-1","entry_type":"t","extensions":{},"schema_version":1,"status":"s"})");
  const auto relation = read<schemas::Relation>(
      R"({"extensions":{},"from_id":"a","relation_id":"rel-1","relation_type":"t","schema_version":1,"to_id":"b"})");
  const auto scope = read<schemas::Scope>(R"({"scope_id":"sc-1"})");
  return {
      {"get entry", "port.knowledge.get", [](MultiPeerRouter& r) { return outcome(r.get_knowledge_entry("ke-1")); },
       "get_knowledge_entry(ke-1)"},
      {"put entry, no revision", "port.knowledge.put",
       [=](MultiPeerRouter& r) { return outcome(r.put_knowledge_entry(entry, std::nullopt)); },
       "put_knowledge_entry(ke-1,none)"},
      {"put entry, revision 0", "port.knowledge.put",
       [=](MultiPeerRouter& r) { return outcome(r.put_knowledge_entry(entry, 0)); }, "put_knowledge_entry(ke-1,0)"},
      {"get relation", "port.relation.get", [](MultiPeerRouter& r) { return outcome(r.get_relation("rel-1")); },
       "get_relation(rel-1)"},
      {"put relation", "port.relation.put", [=](MultiPeerRouter& r) { return outcome(r.put_relation(relation, 7)); },
       "put_relation(rel-1,7)"},
      {"list entries", "port.scope.list_knowledge_entries",
       [=](MultiPeerRouter& r) { return outcome(r.list_knowledge_entries(scope)); }, "list_knowledge_entries(sc-1)"},
      {"list events", "port.scope.list_timeline_events",
       [=](MultiPeerRouter& r) { return outcome(r.list_timeline_events(scope)); }, "list_timeline_events(sc-1)"},
      {"list rules", "port.rule.list", [](MultiPeerRouter& r) { return outcome(r.list_rules({"r1", "r2"})); },
       "list_rules(r1,r2)"},
      {"list no rules", "port.rule.list", [](MultiPeerRouter& r) { return outcome(r.list_rules({})); }, "list_rules()"},
  };
}

// The peers are registered as c, b, a. "0" sorts below "a" but only advertises l2-computable, so
// it is passed over. Every operation must reach "a" with its arguments exactly as given.
TEST(MultiPeerRouter, EveryPortOperationReachesTheLowestCapablePeerUnchanged) {
  auto router = connect_multi_peer_router("hub");
  // Registered in reverse order; "a" sorts first; "0" is not capable.
  for (const char* id : {"c", "b", "a"}) ASSERT_TRUE(router->register_peer(fake(id, kBase)).ok());
  ASSERT_TRUE(router->register_peer(fake("0", {{"l2-computable"}})).ok());
  for (const Routed& c : routed_ops()) {
    SCOPED_TRACE(c.name);
    auto reject = c.call(*router);
    ASSERT_TRUE(reject.has_value());
    EXPECT_EQ(*reject, c.answer_of("a"));
  }
  // A success comes back unchanged too.
  const auto findings =
      schemas::from_text<std::vector<schemas::Finding>>(
          R"([{"description":"d","extensions":{},"finding_id":"f1","schema_version":1,"severity":"s","status":"o","title":"t"}])")
          .value();
  // The echoed findings come back equal, and an empty batch comes back empty, not refused.
  EXPECT_EQ(rtt::run(router->put_findings(findings)).value(), findings);
  EXPECT_TRUE(rtt::run(router->put_findings({})).value().empty());
}

TEST(MultiPeerRouter, WithoutAnEstablishedPeerEveryOperationIsRefused) {
  auto router = connect_multi_peer_router("hub");
  // The only registered peer is Closed, so every routed op, put_findings (op "port.finding.put")
  // and tool invokes are refused with "no established peer registered".
  ASSERT_TRUE(router->register_peer(fake("a", kBase, RemoteAdapterState::Closed)).ok());
  for (const Routed& c : routed_ops()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(*router), no_capable_peer(c.op, "no established peer registered"));
  }
  EXPECT_EQ(outcome(router->put_findings({})), no_capable_peer("port.finding.put", "no established peer registered"));
  EXPECT_EQ(outcome(router->invoke_tool("tools.x.y", json::Object{})),
            no_capable_peer("tools.x.y", "no established peer registered"));
}

TEST(MultiPeerRouter, ToolInvokesAreCheckedThenRoutedByTheirOwnCapability) {
  auto empty = connect_multi_peer_router("hub");
  // The grammar refuses before any selection, even without peers.
  for (const char* bad : {"x.y", "tools.X.y", "tools.x"}) {
    SCOPED_TRACE(bad);
    auto reject = outcome(empty->invoke_tool(bad, json::Object{}));
    ASSERT_TRUE(reject.has_value());
    EXPECT_EQ(*reject, operations::parse_tool_capability_id(bad).error());
  }
  auto router = connect_multi_peer_router("hub");
  ASSERT_TRUE(router->register_peer(fake("a", kBase)).ok());
  // "a" sorts lower but lacks the exact tool id, so the invoke goes to "b". The fake's answer
  // shows the arguments arrived unchanged.
  ASSERT_TRUE(router->register_peer(fake("b", {{"tools.x.y"}})).ok());
  const json::Value args = json::parse(R"({"k":[1,2]})").value();
  auto r = rtt::run(router->invoke_tool("tools.x.y", args));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, json::parse(R"({"arguments":{"k":[1,2]},"peer":"b","tool":"tools.x.y"})").value());
  // "tools.x.z" passes the grammar, but no peer lists it, so selection names the tool id as the
  // missing capability.
  EXPECT_EQ(outcome(router->invoke_tool("tools.x.z", args)),
            no_capable_peer("tools.x.z", R"(no peer advertises capability "tools.x.z")"));
}

TEST(MultiPeerRouter, ViewpointQueriesGoToAnOwnerAndClosingAPeerMovesTraffic) {
  auto router = connect_multi_peer_router("hub");
  auto a = fake("a", kBase);
  ASSERT_TRUE(router->register_peer(a).ok());
  // A scope with a non-empty viewpoint sends list queries to a peer that also advertises
  // ke-ownership. get_knowledge_entry carries no scope, so it goes to the lowest id.
  ASSERT_TRUE(router->register_peer(fake("b", {{"korva-baseline", "ke-ownership"}})).ok());
  const auto mine = read<schemas::Scope>(R"({"scope_id":"sc","viewpoint":"me"})");
  EXPECT_EQ(outcome(router->list_knowledge_entries(mine))->details->find("peer")->as_string(), "b");
  EXPECT_EQ(outcome(router->list_timeline_events(mine))->details->find("peer")->as_string(), "b");
  EXPECT_EQ(outcome(router->get_knowledge_entry("sc"))->details->find("peer")->as_string(), "a");

  // Closing "a" moves its traffic to "b" without unregistering it, and the order still lists both.
  a->set_state(RemoteAdapterState::Closed);
  EXPECT_EQ(outcome(router->get_knowledge_entry("sc"))->details->find("peer")->as_string(), "b");
  EXPECT_EQ(router->list_peers(), (std::vector<std::string>{"a", "b"}));
}

// True once a value arrives on the receiver.
rt::Async<bool> received(rt::OneshotReceiver<int> rx) { co_return (co_await rx.recv()).ok(); }

TEST(MultiPeerRouter, UnregisteringDuringACallLetsTheCallFinishOnItsPeer) {
  auto router = connect_multi_peer_router("hub");
  auto a = fake("a", {{"tools.x.y"}});
  auto b = fake("b", {{"tools.x.y"}});
  ASSERT_TRUE(router->register_peer(a).ok());
  ASSERT_TRUE(router->register_peer(b).ok());
  // Both peers serve tools.x.y. Only "a", the lowest id, is held, so the first invoke goes there
  // and waits.
  auto [started_tx, started_rx] = rt::oneshot<int>();
  auto [release_tx, release_rx] = rt::oneshot<int>();
  a->hold_next_tool_call(std::move(started_tx), std::move(release_rx));

  rt::Task<operations::KorvaResult<json::Value>> call = rt::spawn(router->invoke_tool("tools.x.y", json::Object{}));
  // Waiting for started makes sure the call has reached the fake and holds "a" before "a" is
  // unregistered.
  ASSERT_TRUE(rtt::run(received(std::move(started_rx))));
  router->unregister_peer("a");
  // New calls go elsewhere; the running one still holds its adapter.
  EXPECT_EQ(rtt::run(router->invoke_tool("tools.x.y", json::Object{}))->get("peer")->as_string(), "b");
  // The router dropped its reference, but the running call still holds "a", so the count is at
  // least two.
  EXPECT_GE(a.use_count(), 2);
  ASSERT_FALSE(release_tx.send(1).has_value());
  // join wraps the task's outcome around the call's own KorvaResult, so both layers are checked
  // before the peer is read.
  auto r = rtt::run(call.join());
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->ok());
  EXPECT_EQ((*r)->get("peer")->as_string(), "a");
}

// --- manifests -----------------------------------------------------------------

TEST(MultiPeerRouter, ManifestOperationsAnswerFromTheRegistry) {
  // With no host id and no peers, the router's own manifest has empty unions and an empty
  // extensions.router.peers list.
  auto router = connect_multi_peer_router(std::nullopt);
  auto own = rtt::run(router->get_host_capability_manifest());
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(schemas::to_value(*own),
            json::parse(R"({"capabilities":[],"extensions":{"router":{"peers":[]}},"host_id":"multi-peer-router",)"
                        R"("namespaces":[],"roles":[],"schema_version":1})")
                .value());
  EXPECT_TRUE(rtt::run(router->list_peer_host_capability_manifests())->empty());

  // The sixth field of the test's manifest fields is the host id, as the host_id assertions below
  // show. "c" is Closed, so it is left out of everything that follows.
  ASSERT_TRUE(router->register_peer(fake("b", {{"y", "korva-baseline"}, {}, {}, {}, {}, "host-b"})).ok());
  ASSERT_TRUE(router->register_peer(fake("a", {{"korva-baseline", "x"}, {}, {}, {}, {}, "host-a"})).ok());
  ASSERT_TRUE(router->register_peer(fake("c", {{"z"}, {}, {}, {}, {}, "host-c"}, RemoteAdapterState::Closed)).ok());
  own = rtt::run(router->get_host_capability_manifest());
  // The union follows the id-sorted snapshot: a's korva-baseline and x, then b's y.
  EXPECT_EQ(own->capabilities, (std::vector<std::string>{"korva-baseline", "x", "y"}));
  EXPECT_EQ(schemas::to_value(own->extensions.begin()->second), json::parse(R"({"peers":["a","b"]})").value());
  auto manifests = rtt::run(router->list_peer_host_capability_manifests());
  ASSERT_EQ(manifests->size(), 2U);
  // Peer manifests come in peer id order (a before b), not registration order.
  EXPECT_EQ((*manifests)[0].host_id.as_str(), "host-a");
  EXPECT_EQ((*manifests)[1].host_id.as_str(), "host-b");
}

// One aggregation case: peers in snapshot order and the expected manifest as JSON.
struct AggregateCase {
  const char* name;
  std::vector<ConnectedPeer> peers;  // in snapshot order
  const char* expected;              // the manifest as JSON
};

// Aggregation keeps the first-seen order across peers and drops duplicates inside a peer, and it
// leaves out the authority. Tools keep the first entry for each capability id and are then sorted
// by id: tools.b.x keeps a's "one" over b's "two", and the result reads a.a, a.y, b.x.
TEST(AggregateManifest, Table) {
  using testing::peer;
  const std::vector<AggregateCase> cases = {
      {"no peer",
       {},
       R"({"capabilities":[],"extensions":{"router":{"peers":[]}},"host_id":"hub","namespaces":[],"roles":[],"schema_version":1})"},
      {"first-seen unions",
       {peer("a", {{"korva-baseline", "x"}, {"checker", "r"}, {"n2", "n1"}}),
        peer("b", {{"y", "korva-baseline", "x"}, {"r", "assembler"}, {"n1", "n3"}})},
       R"({"capabilities":["korva-baseline","x","y"],"extensions":{"router":{"peers":["a","b"]}},"host_id":"hub",)"
       R"("namespaces":["n2","n1","n3"],"roles":["checker","r","assembler"],"schema_version":1})"},
      {"duplicates within one peer",
       {peer("a", {{"x", "x"}, {"r", "r"}})},
       R"({"capabilities":["x"],"extensions":{"router":{"peers":["a"]}},"host_id":"hub","namespaces":[],"roles":["r"],"schema_version":1})"},
      {"authority is dropped",
       {peer("a", {{"x"}, {}, {}, "k"})},
       R"({"capabilities":["x"],"extensions":{"router":{"peers":["a"]}},"host_id":"hub","namespaces":[],"roles":[],"schema_version":1})"},
      {"tools: first per id, sorted",
       {peer("a", {{}, {}, {}, {}, {{"tools.b.x", "one"}, {"tools.a.y", "a"}}}),
        peer("b", {{}, {}, {}, {}, {{"tools.b.x", "two"}, {"tools.a.a", "aa"}}})},
       R"({"capabilities":[],"extensions":{"router":{"peers":["a","b"]}},"host_id":"hub","namespaces":[],"roles":[],"schema_version":1,)"
       R"("tools":[)"
       R"({"capability_id":"tools.a.a","description":"aa","idempotent":false,"input":{},"op":"tools.a.a","output":{},"schema_version":1},)"
       R"({"capability_id":"tools.a.y","description":"a","idempotent":false,"input":{},"op":"tools.a.y","output":{},"schema_version":1},)"
       R"({"capability_id":"tools.b.x","description":"one","idempotent":false,"input":{},"op":"tools.b.x","output":{},"schema_version":1}]})"},
  };
  for (const AggregateCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(schemas::to_value(aggregate_manifest("hub", c.peers)), json::parse(c.expected).value());
  }
  // An empty host id is refused with std::logic_error, even with no peers.
  EXPECT_THROW((void)aggregate_manifest("", std::span<const ConnectedPeer>{}), std::logic_error);
}

// --- concurrency ------------------------------------------------------------------

// unregister / register / unregister of one peer at once, many times: after
// every round the order and the registry hold the same ids, each once, and a
// reader never sees an id twice in the order.
TEST(MultiPeerRouterRace, RegistryAndOrderAgreeAfterConcurrentChurn) {
  // Rounds per worker. Each round ends at the shared barrier.
  constexpr int kRounds = 3000;
  auto router = connect_multi_peer_router("hub");
  auto adapter = fake("p", kBase);
  ASSERT_TRUE(router->register_peer(adapter).ok());
  std::atomic<int> mismatches{0};
  std::atomic<int> duplicates{0};
  std::atomic<bool> done{false};
  // The barrier's completion step runs once per round, after all three workers arrive and before
  // any of them resumes, so the check sees the registry at rest. std::barrier needs this step to
  // be non-throwing, so a thrown exception is counted as a mismatch instead of escaping.
  auto check = [&]() noexcept {
    try {
      const auto order = router->list_peers();
      const auto connected = ids(router->connected_peers());
      if (std::set<std::string>(order.begin(), order.end()) !=
              std::set<std::string>(connected.begin(), connected.end()) ||
          order.size() != connected.size()) {
        mismatches.fetch_add(1);
      }
    } catch (...) {
      mismatches.fetch_add(1);
    }
  };
  // The three participants are the workers. The reader thread is not synchronised with the
  // barrier.
  std::barrier sync(3, check);
  auto worker = [&](bool registers) {
    for (int i = 0; i < kRounds; ++i) {
      // One worker registers the same adapter twice per round, so a re-registration may race with
      // the unregisters. After any interleaving, "p" must appear at most once and in both views
      // alike.
      if (registers) {
        (void)router->register_peer(adapter);
        (void)router->register_peer(adapter);
      } else {
        router->unregister_peer("p");
      }
      sync.arrive_and_wait();
    }
  };
  // Reads race with the churn freely. The order must never hold an id twice, and a selection may
  // succeed or be refused in exactly two ways. A different error adds 1000, to tell it apart from
  // order duplicates.
  std::thread reader([&] {
    while (!done.load()) {
      const auto order = router->list_peers();
      if (std::set<std::string>(order.begin(), order.end()).size() != order.size()) duplicates.fetch_add(1);
      auto sel = router->select_for_op("port.rule.list", json::Object{});
      // Allowed: the peer, nobody, or the peer gone between snapshot and lookup.
      if (!sel.ok() && sel.error() != no_capable_peer("port.rule.list", "no established peer registered") &&
          sel.error() != no_capable_peer("port.rule.list", "selected peer p is no longer registered")) {
        duplicates.fetch_add(1000);
      }
    }
  });
  // One registering worker between two unregistering ones.
  std::thread t1(worker, false), t2(worker, true), t3(worker, false);
  t1.join();
  t2.join();
  t3.join();
  // Set only after every worker has joined, so the reader spans the whole churn.
  done.store(true);
  reader.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(duplicates.load(), 0);
}

}  // namespace
}  // namespace korva::connect::remote
