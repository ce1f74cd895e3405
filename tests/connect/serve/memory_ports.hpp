// An in-memory implementation of every served port face, for the responder
// and end-to-end tests: entries and relations kept in maps, the other
// operations answering from what the test put in, every call counted.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connect/serve/serve_ports.hpp"
#include "connect/runtime/sleep.hpp"
#include "schemas/data/finding.hpp"
#include "schemas/data/host_capability_manifest.hpp"
#include "schemas/data/knowledge_entry.hpp"
#include "schemas/data/relation.hpp"
#include "schemas/data/rule.hpp"
#include "schemas/data/timeline_event.hpp"
#include "schemas/ops/compute_response.hpp"
#include "schemas/ops/project_response.hpp"

namespace korva::connect::remote::testing {

using operations::KorvaRejectCode;
using operations::KorvaResult;
using operations::korva_reject;

// Parses fixture JSON into T through schemas::from_text and throws with the reader's message when
// it does not read, so a broken fixture stops the test at once instead of yielding a result to
// check.
template <class T>
T read(std::string_view text) {
  auto r = schemas::from_text<T>(text);
  if (!r.ok()) throw std::runtime_error("fixture does not read: " + r.error().display());
  return std::move(r).value();
}

// The entry_id is the only part taken from the argument; every other field is fixed, so entry("x")
// yields entry_id "x", canonical_name "c", status "active".
inline schemas::KnowledgeEntry entry(std::string_view id) {
  return read<schemas::KnowledgeEntry>(
      R"({"body":{},"canonical_name":"c","entry_id":")" + std::string(id) +
      R"(","entry_type":"t","extensions":{},"schema_version":1,"status":"active"})");
}
// As with entry, only relation_id varies; every relation runs from "a" to "b" with type "t".
inline schemas::Relation relation(std::string_view id) {
  return read<schemas::Relation>(R"({"extensions":{},"from_id":"a","relation_id":")" + std::string(id) +
                                 R"(","relation_type":"t","schema_version":1,"to_id":"b"})");
}
inline schemas::TimelineEvent event(std::string_view id) {
  return read<schemas::TimelineEvent>(R"({"canonical_name":"c","extensions":{},"schema_version":1,"timeline_event_id":")" +
                                      std::string(id) + R"("})");
}
inline schemas::Rule rule(std::string_view id) {
  return read<schemas::Rule>(R"({"canonical_name":"n","extensions":{},"kind":"k","rule_id":")" + std::string(id) +
                             R"(","schema_version":1})");
}
inline schemas::Finding finding(std::string_view id) {
  return read<schemas::Finding>(R"({"description":"d","extensions":{},"finding_id":")" + std::string(id) +
                                R"(","schema_version":1,"severity":"s","status":"open","title":"t"})");
}
// Each capability is quoted as it stands and a comma goes before every name but the first:
// {"a","b"} gives ["a","b"], and an empty list gives [].
inline schemas::HostCapabilityManifest manifest(const std::vector<std::string>& capabilities,
                                                std::string_view host_id = "host") {
  std::string caps = "[";
  for (std::size_t i = 0; i < capabilities.size(); ++i) caps += (i ? ",\"" : "\"") + capabilities[i] + "\"";
  caps += "]";
  return read<schemas::HostCapabilityManifest>(R"({"capabilities":)" + caps + R"(,"extensions":{},"host_id":")" +
                                               std::string(host_id) +
                                               R"(","namespaces":[],"roles":[],"schema_version":1})");
}

// One object serves the baseline, computable, fork-timeline and extract faces at once. Every
// operation first awaits enter(), which counts the call and applies the delay. Stored entries and
// relations live in maps behind mutex_, while the other operations build their answers from their
// arguments.
class MemoryPorts final : public operations::ports::BaselinePorts,
                          public operations::ports::ComputablePort,
                          public operations::ports::ForkTimelineQueryPort,
                          public RemoteExtractService {
 public:
  // R is the result type every port operation returns.
  template <class T>
  using R = operations::ports::PortResult<T>;

  // Every operation first waits this long (an abandoned call stops there).
  std::atomic<std::int64_t> delay_ms{0};
  // Incremented on entry before any delay, so a call abandoned while it waits is still counted.
  std::atomic<int> calls{0};
  // What the last put or list was given.
  std::optional<std::uint64_t> last_revision;
  // Written by both baseline list operations; list_fork_timeline_events leaves it alone.
  std::optional<schemas::Scope> last_scope;
  std::vector<std::string> last_rule_refs;
  // The error branch "extract" answers with, when set.
  std::optional<schemas::ErrorEnvelope> extract_error;

  // The lock is taken only after enter(), so a delayed call never holds the mutex while it sleeps.
  R<schemas::KnowledgeEntry> get_knowledge_entry(std::string entry_id) override {
    co_await enter();
    std::lock_guard lock(mutex_);
    auto it = entries_.find(entry_id);
    if (it == entries_.end()) {
      // This reject carries no details, unlike get_relation's, which names the missing id.
      co_return korva_reject(KorvaRejectCode::KnowledgeEntryNotFound, "no entry " + entry_id);
    }
    co_return it->second;
  }
  // The revision is recorded in last_revision but never checked: the last put for an id wins, and
  // the stored entry is echoed back.
  R<schemas::KnowledgeEntry> put_knowledge_entry(schemas::KnowledgeEntry e,
                                                 std::optional<std::uint64_t> revision) override {
    co_await enter();
    std::lock_guard lock(mutex_);
    last_revision = revision;
    entries_.insert_or_assign(e.entry_id, e);
    co_return e;
  }
  R<schemas::Relation> get_relation(std::string relation_id) override {
    co_await enter();
    std::lock_guard lock(mutex_);
    auto it = relations_.find(relation_id);
    if (it == relations_.end()) {
      // The missing relation_id goes into the reject's details so a test can read it from the wire
      // error.
      json::Object details;
      details.insert_or_assign("relation_id", json::Value(relation_id));
      co_return korva_reject(KorvaRejectCode::RelationNotFound, "no relation " + relation_id, std::move(details));
    }
    co_return it->second;
  }
  R<schemas::Relation> put_relation(schemas::Relation r, std::optional<std::uint64_t> revision) override {
    co_await enter();
    std::lock_guard lock(mutex_);
    last_revision = revision;
    relations_.insert_or_assign(r.relation_id, r);
    co_return r;
  }
  // The scope is recorded but does not filter anything: every stored entry is returned, in map
  // order, which means sorted by entry_id.
  R<std::vector<schemas::KnowledgeEntry>> list_knowledge_entries(schemas::Scope scope) override {
    co_await enter();
    std::lock_guard lock(mutex_);
    last_scope = scope;
    std::vector<schemas::KnowledgeEntry> out;
    for (auto& [id, e] : entries_) out.push_back(e);
    co_return out;
  }
  R<std::vector<schemas::TimelineEvent>> list_timeline_events(schemas::Scope scope) override {
    co_await enter();
    std::lock_guard lock(mutex_);
    last_scope = scope;
    // One event is returned, whose id is derived from the scope: scope_id "s1" gives "ev-s1".
    co_return std::vector<schemas::TimelineEvent>{event("ev-" + scope.scope_id)};
  }
  // No lock is taken here, since nothing shared is touched; the findings are returned as given.
  R<std::vector<schemas::Finding>> put_findings(std::vector<schemas::Finding> findings) override {
    co_await enter();
    co_return findings;
  }
  // One rule is returned per ref, in the order given, with duplicates kept; for example, refs
  // {"r","r"} give two rules with rule_id "r".
  R<std::vector<schemas::Rule>> list_rules(std::vector<std::string> refs) override {
    co_await enter();
    std::lock_guard lock(mutex_);
    last_rule_refs = refs;
    std::vector<schemas::Rule> out;
    for (const auto& r : refs) out.push_back(rule(r));
    co_return out;
  }
  // A fixed manifest for host "memory" that offers only "korva-baseline".
  R<schemas::HostCapabilityManifest> get_host_capability_manifest() override {
    co_await enter();
    co_return manifest({"korva-baseline"}, "memory");
  }
  R<std::vector<schemas::HostCapabilityManifest>> list_peer_host_capability_manifests() override {
    co_await enter();
    // Two peers, and "peer-2" has an empty capability list, so tests can see a peer that offers
    // nothing.
    co_return std::vector<schemas::HostCapabilityManifest>{manifest({"a"}, "peer-1"), manifest({}, "peer-2")};
  }
  // Always the success variant, echoing the request's entry_id and session_id.
  R<schemas::ProjectResponse> project(schemas::ProjectRequest request) override {
    co_await enter();
    schemas::ProjectResponseVariant0 ok;
    ok.entry_id = request.entry_id;
    ok.session_id = request.session_id;
    co_return schemas::ProjectResponse{std::move(ok)};
  }
  // Always the failure variant, with code COMPUTE_FAILED and the entry id in its message.
  R<schemas::ComputeResponse> compute(schemas::ComputeRequest request) override {
    co_await enter();
    schemas::ComputeResponseVariant1 failed;
    failed.error.code = "COMPUTE_FAILED";
    failed.error.message = "cannot compute " + request.entry_id;
    co_return schemas::ComputeResponse{std::move(failed)};
  }
  R<std::vector<schemas::TimelineEvent>> list_fork_timeline_events(schemas::Scope scope) override {
    co_await enter();
    // The "fork-" prefix tells this answer apart from list_timeline_events' "ev-" one; last_scope
    // is not recorded here.
    co_return std::vector<schemas::TimelineEvent>{event("fork-" + scope.scope_id)};
  }
  R<schemas::ExtractResponse> extract(schemas::ExtractRequest request) override {
    co_await enter();
    // When extract_error is set, the failure variant carries it. Otherwise the success variant
    // carries one candidate, "cand-" plus the run id, and echoes the run id.
    if (extract_error) co_return schemas::ExtractResponse{schemas::ExtractResponseVariant1{*extract_error, {}}};
    co_return schemas::ExtractResponse{schemas::ExtractResponseVariant0{
        {entry("cand-" + request.run_id.str())}, {}, {std::nullopt, std::nullopt, request.run_id}}};
  }

 private:
  // The delay is reloaded on each call, so a test may change it between calls; a value of zero or
  // less means no wait.
  rt::Async<void> enter() {
    calls.fetch_add(1);
    const std::int64_t d = delay_ms.load();
    if (d > 0) co_await rt::sleep_for(std::chrono::milliseconds(d));
  }

  // The mutex is held while the maps and the last_revision, last_scope and last_rule_refs fields
  // are read or written.
  std::mutex mutex_;
  std::map<std::string, schemas::KnowledgeEntry> entries_;
  std::map<std::string, schemas::Relation> relations_;
};

// The memory ports behind every face of a composite (or only the baseline).
inline std::shared_ptr<RemoteServePortsComposite> serve_ports(const std::shared_ptr<MemoryPorts>& ports,
                                                               bool with_optional_faces = true) {
  // Without the optional faces, only the baseline slot is filled and the other three are null;
  // with them, the same object fills all four slots.
  if (!with_optional_faces) return std::make_shared<RemoteServePortsComposite>(ports, nullptr, nullptr, nullptr);
  return std::make_shared<RemoteServePortsComposite>(ports, ports, ports, ports);
}

}  // namespace korva::connect::remote::testing
