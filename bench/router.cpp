// The router's selection step, as the number of established peers grows
// (10, 100, 1,000):
//   Select/pure: select_peer_for_op over a prepared list of peers (the
//     decision alone: capability, ownership, namespace, scope key, role,
//     lowest id);
//   Select/routed: MultiPeerRouter::select_for_op, what one routed call pays
//     before it forwards: the snapshot of the established peers (each
//     adapter's state read, each registered manifest copied), the decision,
//     and the look-up of the chosen adapter;
//   Select/routed_viewpoint: the same for a scope query that declares a
//     viewpoint (the scope is read once per call for the ownership rule).
// The per_peer counter is the time of one call divided by the peer count, so
// linear growth shows as a flat per_peer across the three sizes.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "connect/route/multi_peer_router.hpp"
#include "connect/route/peer_selection.hpp"
#include "json/reader.hpp"
#include "ratio_reporter.hpp"

namespace {

namespace remote = korva::connect::remote;
namespace schemas = korva::schemas;
namespace json = korva::json;
namespace ops = korva::operations;
using remote::RemoteAdapterState;

// A manifest of typical size: baseline and ownership, two tools, two roles,
// two namespaces, an authority.
schemas::HostCapabilityManifest manifest_of(int i) {
  const std::string n = std::to_string(i);
  const std::string text =
      R"({"authority":{"scope_key":"k)" + n + R"("},"capabilities":["korva-baseline","ke-ownership",)" +
      R"("tools.ns.a)" + n + R"(","tools.ns.b)" + n + R"("],"extensions":{},"host_id":"host-)" + n +
      R"(","namespaces":["ns","n)" + n + R"("],"roles":["checker","r)" + n + R"("],"schema_version":1,"tools":[)" +
      R"({"capability_id":"tools.ns.a)" + n + R"(","description":"a","input":{},"op":"tools.ns.a)" + n +
      R"(","output":{},"schema_version":1},)" + R"({"capability_id":"tools.ns.b)" + n +
      R"(","description":"b","input":{},"op":"tools.ns.b)" + n + R"(","output":{},"schema_version":1}]})";
  return schemas::from_text<schemas::HostCapabilityManifest>(text).value();
}

// Peer ids shaped like real ones (52 characters).
std::string peer_id_of(int i) {
  std::string id = "12D3KooW" + std::to_string(1000000 + i * 7919 % 1000003);
  id.resize(52, 'x');
  return id;
}

class StaticAdapter final : public remote::RoutedRemoteAdapter {
 public:
  StaticAdapter(std::string id, schemas::HostCapabilityManifest m) : id_(std::move(id)), manifest_(std::move(m)) {}
  RemoteAdapterState state() const override { return RemoteAdapterState::Established; }
  std::optional<std::string> remote_peer_id() const override { return id_; }
  std::optional<schemas::HostCapabilityManifest> remote_manifest() const override { return manifest_; }

  template <class T>
  static korva::rt::Async<ops::KorvaResult<T>> none() {
    co_return korva::unexpected(ops::KorvaReject{});
  }
  ops::ports::PortResult<schemas::KnowledgeEntry> get_knowledge_entry(std::string) override {
    return none<schemas::KnowledgeEntry>();
  }
  ops::ports::PortResult<schemas::KnowledgeEntry> put_knowledge_entry(schemas::KnowledgeEntry,
                                                                      std::optional<std::uint64_t>) override {
    return none<schemas::KnowledgeEntry>();
  }
  ops::ports::PortResult<schemas::Relation> get_relation(std::string) override { return none<schemas::Relation>(); }
  ops::ports::PortResult<schemas::Relation> put_relation(schemas::Relation, std::optional<std::uint64_t>) override {
    return none<schemas::Relation>();
  }
  ops::ports::PortResult<std::vector<schemas::KnowledgeEntry>> list_knowledge_entries(schemas::Scope) override {
    return none<std::vector<schemas::KnowledgeEntry>>();
  }
  ops::ports::PortResult<std::vector<schemas::TimelineEvent>> list_timeline_events(schemas::Scope) override {
    return none<std::vector<schemas::TimelineEvent>>();
  }
  ops::ports::PortResult<std::vector<schemas::Finding>> put_findings(std::vector<schemas::Finding>) override {
    return none<std::vector<schemas::Finding>>();
  }
  ops::ports::PortResult<std::vector<schemas::Rule>> list_rules(std::vector<std::string>) override {
    return none<std::vector<schemas::Rule>>();
  }
  ops::ports::PortResult<schemas::HostCapabilityManifest> get_host_capability_manifest() override {
    return none<schemas::HostCapabilityManifest>();
  }
  ops::ports::PortResult<std::vector<schemas::HostCapabilityManifest>> list_peer_host_capability_manifests() override {
    return none<std::vector<schemas::HostCapabilityManifest>>();
  }
  korva::rt::Async<ops::KorvaResult<json::Value>> invoke_tool(std::string, json::Value) override {
    return none<json::Value>();
  }

 private:
  std::string id_;
  schemas::HostCapabilityManifest manifest_;
};

void per_peer(benchmark::State& st) {
  st.counters["per_peer"] = benchmark::Counter(
      static_cast<double>(st.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_SelectPure(benchmark::State& st) {
  std::vector<remote::SelectablePeer> peers;
  for (int i = 0; i < st.range(0); ++i) peers.push_back({peer_id_of(i), manifest_of(i)});
  const json::Value payload{json::Object{}};
  for (auto _ : st) {
    auto r = remote::select_peer_for_op(peers, "check", payload);
    if (!r.ok()) st.SkipWithError("refused");
    benchmark::DoNotOptimize(r);
  }
  per_peer(st);
}
BENCHMARK(BM_SelectPure)->Name("Select/pure")->Arg(10)->Arg(100)->Arg(1000);

std::shared_ptr<remote::MultiPeerRouter> router_with(int n) {
  auto router = remote::connect_multi_peer_router("bench");
  for (int i = 0; i < n; ++i) {
    (void)router->register_peer(std::make_shared<StaticAdapter>(peer_id_of(i), manifest_of(i)));
  }
  return router;
}

void routed(benchmark::State& st, std::string_view op, const json::Value& payload) {
  auto router = router_with(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    auto r = router->select_for_op(op, payload);
    if (!r.ok()) st.SkipWithError("refused");
    benchmark::DoNotOptimize(r);
  }
  per_peer(st);
}

void BM_SelectRouted(benchmark::State& st) { routed(st, "port.rule.list", json::Value(json::Object{})); }
BENCHMARK(BM_SelectRouted)->Name("Select/routed")->Arg(10)->Arg(100)->Arg(1000);

void BM_SelectRoutedViewpoint(benchmark::State& st) {
  routed(st, "port.scope.list_knowledge_entries",
         json::parse(R"({"scope":{"scope_id":"s","viewpoint":"me"}})").value());
}
BENCHMARK(BM_SelectRoutedViewpoint)->Name("Select/routed_viewpoint")->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

int main(int argc, char** argv) { return korva::bench::run_with_ratios(argc, argv); }
