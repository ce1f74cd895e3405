/*
 * Table-tests select_peer_for_op directly on ConnectedPeer snapshots, with no router or adapters.
 * Each case gives peers, an op name, a JSON payload, and either the expected peer id or the exact
 * refusal reason. The cases pin down the order of the filters: no peers, then mapping the op to a
 * capability, then viewpoint ownership, then namespace, then scope key. Role preference only
 * narrows among peers already capable. The winner is the lowest id compared as unsigned bytes. A
 * second test fixes the shape of the refusal itself.
 */
#include "connect/route/peer_selection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "connect/route/router_testing.hpp"
#include "json/reader.hpp"

namespace korva::connect::remote {
namespace {

using testing::ManifestFields;
using testing::peer;

// Capabilities only; the roles, namespaces and authority of these peers stay empty.
const std::vector<std::string> kBase = {"korva-baseline"};

struct Case {
  const char* name;
  std::vector<ConnectedPeer> peers;
  std::string op;
  const char* payload;
  // The chosen peer id, or empty when the selection is refused with `reason`.
  std::string chosen;
  // Empty for success cases, which do not read it.
  std::string reason = {};
};

std::vector<Case> cases() {
  // This op is the one that honours a scope viewpoint and so needs ke-ownership.
  const std::string lke = "port.scope.list_knowledge_entries";
  // A non-empty viewpoint in an object-form scope.
  const char* viewpoint = R"({"scope":{"scope_id":"s","viewpoint":"me"}})";
  // Notable rows: the array-form scope is positional, with scope_id "s" at index 4 and the
  // viewpoint "me" last. An empty viewpoint or namespace string behaves differently, since the
  // former asks nothing and the latter still filters. A non-string payload namespace falls back to
  // the scope's. "computable role" shows that the bare op prefers the l2-computable role, while
  // the port op has no role preference.
  return {
      // Nothing to choose from; this reason wins over an unknown op.
      {"no peer", {}, "port.rule.list", "{}", "", "no established peer registered"},
      {"no peer, unknown op", {}, "nope", "{}", "", "no established peer registered"},
      // The op table.
      {"manifest op is not routed", {peer("a", {kBase})}, "port.host.list_peer_manifests", "{}", "",
       R"(no capability mapping for unknown op "port.host.list_peer_manifests")"},
      {"op with a trailing blank", {peer("a", {kBase})}, "port.rule.list ", "{}", "",
       R"(no capability mapping for unknown op "port.rule.list ")"},
      {"baseline missing", {peer("a", {{"l2-computable"}})}, "port.knowledge.put", "{}", "",
       R"(no peer advertises capability "korva-baseline")"},
      {"core op upsert", {peer("a", {{"x"}}), peer("b", {kBase})}, "upsert", "{}", "b"},
      {"computable port op", {peer("a", {kBase}), peer("b", {{"l2-computable"}})}, "port.computable.compute",
       "{}", "b"},
      {"fork op", {peer("a", {kBase}), peer("b", {{"l5-fork"}})}, "port.fork.list_timeline_events",
       R"({"scope":{"scope_id":"s"}})", "b"},
      {"extract", {peer("a", {kBase}), peer("b", {{"ke-extraction"}})}, "extract", "{}", "b"},
      // Tool ops need their own id, exactly.
      {"tool listed", {peer("a", {{"tools.x.y2"}}), peer("b", {{"tools.x.y"}})}, "tools.x.y", "{}", "b"},
      {"tool not listed", {peer("a", {{"tools.x.y2", "korva-baseline"}})}, "tools.x.y", "{}", "",
       R"(no peer advertises capability "tools.x.y")"},
      // Lowest id by bytes, whatever the input order.
      {"lowest id wins", {peer("b", {kBase}), peer("ab", {kBase}), peer("a", {kBase}), peer("B", {kBase})},
       "port.rule.list", "{}", "B"},
      {"bytes are unsigned", {peer("\xc3\xa9", {kBase}), peer("z", {kBase})}, "port.rule.list", "{}", "z"},
      {"proper prefix first", {peer("ab", {kBase}), peer("a", {kBase})}, "port.relation.get", "{}", "a"},
      // Ownership of viewpoint queries.
      {"viewpoint needs ownership", {peer("a", {kBase}), peer("b", {{"korva-baseline", "ke-ownership"}})}, lke,
       viewpoint, "b"},
      {"viewpoint, nobody owns", {peer("a", {kBase})}, lke, viewpoint, "",
       R"(no peer advertises capability "ke-ownership")"},
      {"ownership alone is not enough", {peer("a", {{"ke-ownership"}})}, lke, viewpoint, "",
       R"(no peer advertises capability "korva-baseline")"},
      {"empty viewpoint", {peer("a", {kBase}), peer("b", {{"korva-baseline", "ke-ownership"}})}, lke,
       R"({"scope":{"scope_id":"s","viewpoint":""}})", "a"},
      {"no viewpoint", {peer("a", {kBase}), peer("b", {{"korva-baseline", "ke-ownership"}})},
       "port.scope.list_timeline_events", R"({"scope":{"scope_id":"s"}})", "a"},
      {"viewpoint in the array form", {peer("a", {kBase}), peer("b", {{"korva-baseline", "ke-ownership"}})}, lke,
       R"({"scope":[[],[],{},null,"s",null,[],null,"me"]})", "b"},
      {"viewpoint on an op without scope", {peer("a", {kBase}), peer("b", {{"korva-baseline", "ke-ownership"}})},
       "port.knowledge.get", viewpoint, "a"},
      {"ownership is tried before the namespace", {peer("a", {kBase})}, lke,
       R"({"namespace":"n","scope":{"scope_id":"s","viewpoint":"me"}})", "",
       R"(no peer advertises capability "ke-ownership")"},
      // Namespace: the payload's own string first, else the scope's.
      {"payload namespace first",
       {peer("a", {kBase, {}, {"b"}}), peer("b", {kBase, {}, {"a"}})}, "port.rule.list",
       R"({"namespace":"a","scope":{"namespace":"b"}})", "b"},
      {"scope namespace when the payload's is no string",
       {peer("a", {kBase, {}, {"a"}}), peer("b", {kBase, {}, {"b"}})}, "port.rule.list",
       R"({"namespace":5,"scope":{"namespace":"b"}})", "b"},
      {"scope that is no object names nothing", {peer("a", {kBase})}, "port.rule.list",
       R"({"scope":["b"]})", "a"},
      {"namespace nobody lists", {peer("a", {kBase, {}, {"a"}})}, "port.rule.list", R"({"namespace":"b"})", "",
       R"(no peer advertises namespace "b")"},
      {"empty namespace is a filter", {peer("a", {kBase, {}, {"a"}})}, "port.rule.list", R"({"namespace":""})", "",
       R"(no peer advertises namespace "")"},
      // Scope key: no authority matches every key.
      {"authority without a key matches",
       {peer("a", {kBase, {}, {}, "k2"}), peer("b", {kBase})}, "port.rule.list", R"({"scope_key":"k1"})", "b"},
      {"matching authority", {peer("a", {kBase, {}, {}, "k2"}), peer("b", {kBase, {}, {}, "k1"})},
       "port.rule.list", R"({"scope":{"scope_key":"k1"}})", "b"},
      {"payload scope key first", {peer("a", {kBase, {}, {}, "k2"}), peer("b", {kBase, {}, {}, "k1"})},
       "port.rule.list", R"({"scope_key":"k2","scope":{"scope_key":"k1"}})", "a"},
      {"no authority matches", {peer("a", {kBase, {}, {}, "k2"})}, "port.rule.list", R"({"scope_key":"k1"})", "",
       R"(no peer authority scope key matches "k1")"},
      {"namespace is tried before the scope key", {peer("a", {kBase, {}, {}, "k2"})}, "port.rule.list",
       R"({"namespace":"n","scope_key":"k1"})", "", R"(no peer advertises namespace "n")"},
      // Role preference: narrows when it can, never refuses.
      {"checker preferred", {peer("p1", {kBase, {"checker"}}), peer("p0", {kBase})}, "check", "{}", "p1"},
      {"no checker", {peer("p1", {kBase, {"assembler"}}), peer("p0", {kBase})}, "check", "{}", "p0"},
      {"assembler preferred", {peer("p1", {kBase, {"assembler"}}), peer("p0", {kBase, {"checker"}})}, "assemble",
       "{}", "p1"},
      {"computable role", {peer("p1", {{"l2-computable"}, {"l2-computable"}}), peer("p0", {{"l2-computable"}})},
       "project", "{}", "p1"},
      {"port ops have no role", {peer("p1", {{"l2-computable"}, {"l2-computable"}}), peer("p0", {{"l2-computable"}})},
       "port.computable.project", "{}", "p0"},
      {"role among the capable only", {peer("p1", {{"x"}, {"checker"}}), peer("p2", {kBase})}, "check", "{}", "p2"},
  };
}

// A successful case must also hand back the chosen peer's manifest unchanged. A refused case is
// compared with the full no_capable_peer reject built from its op and reason.
TEST(PeerSelection, Table) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const json::Value payload = json::parse(c.payload).value();
    auto r = select_peer_for_op(c.peers, c.op, payload);
    if (!c.chosen.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->peer_id, c.chosen);
      const auto it = std::find_if(c.peers.begin(), c.peers.end(),
                                   [&](const ConnectedPeer& p) { return p.peer_id == c.chosen; });
      EXPECT_EQ(r->manifest, it->manifest);
      continue;
    }
    // If a case expected a refusal but a peer was chosen, its id is printed.
    ASSERT_FALSE(r.ok()) << r->peer_id;
    EXPECT_EQ(r.error(), no_capable_peer(c.op, c.reason));
  }
}

// The reason appears only in the message "no capable peer for <op>: <reason>". The details hold
// exactly kind, op and wire_code, and the code is CapabilityPortMissing.
TEST(PeerSelection, RefusalCarriesCodeMessageAndExactlyThreeDetails) {
  const auto reject = no_capable_peer("port.rule.list", "no established peer registered");
  EXPECT_EQ(reject.code, operations::KorvaRejectCode::CapabilityPortMissing);
  EXPECT_EQ(reject.message, "no capable peer for port.rule.list: no established peer registered");
  json::Object details;
  details.insert_or_assign("kind", "no_capable_peer");
  details.insert_or_assign("op", "port.rule.list");
  details.insert_or_assign("wire_code", "no_capable_peer");
  EXPECT_EQ(reject.details, details);
}

}  // namespace
}  // namespace korva::connect::remote
