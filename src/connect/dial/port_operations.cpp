// The port interfaces over the wire: each operation but
// get_host_capability_manifest is one request whose payload the serving
// side decodes by the op, answered by the result record or list itself.
// No local capability check: a peer that does not serve an op denies it.
#include <utility>

#include "connect/dial/remote_adapter.hpp"
#include "operations/ports/port_ops.hpp"
#include "schemas/engine/codec.hpp"

namespace korva::connect::remote {

using operations::KorvaResult;
namespace ports = operations::ports;

namespace {

// Wraps one value under one key: object_of("entry_id", "e1") gives {"entry_id":"e1"}, the payload
// shape of the get ops.
json::Value object_of(std::string key, json::Value value) {
  json::Object o;
  o.insert_or_assign(std::move(key), std::move(value));
  return json::Value(std::move(o));
}

// A put payload: the record and the revision, null when absent (never
// left out; absent is not 0).
json::Value put_payload(std::string key, json::Value record, std::optional<std::uint64_t> revision) {
  // The revision key is always written. A revision of 3 gives "expected_base_revision":3, and none
  // gives null rather than a missing key.
  json::Object o;
  o.insert_or_assign(std::move(key), std::move(record));
  o.insert_or_assign("expected_base_revision", revision ? json::Value(*revision) : json::Value(nullptr));
  return json::Value(std::move(o));
}

// Lifts a result that is already known into the Async type the invoke calls return, so an answer
// needs no round trip.
template <class T>
rt::Async<KorvaResult<T>> ready(KorvaResult<T> result) {
  co_return std::move(result);
}

}  // namespace

// Each port method builds its op's payload and hands it, with the op name, to invoke_mapped, which
// is typed by the record or list the op returns.
RemoteAdapter::PortResult<schemas::KnowledgeEntry> RemoteAdapter::get_knowledge_entry(std::string entry_id) {
  return invoke_mapped<schemas::KnowledgeEntry>(std::string(ports::kOpKnowledgeGet),
                                                object_of("entry_id", json::Value(std::move(entry_id))));
}

// The entry is converted with schemas::to_value and placed under "entry", beside the expected
// revision.
RemoteAdapter::PortResult<schemas::KnowledgeEntry> RemoteAdapter::put_knowledge_entry(
    schemas::KnowledgeEntry entry, std::optional<std::uint64_t> expected_base_revision) {
  return invoke_mapped<schemas::KnowledgeEntry>(
      std::string(ports::kOpKnowledgePut), put_payload("entry", schemas::to_value(entry), expected_base_revision));
}

RemoteAdapter::PortResult<schemas::Relation> RemoteAdapter::get_relation(std::string relation_id) {
  return invoke_mapped<schemas::Relation>(std::string(ports::kOpRelationGet),
                                          object_of("relation_id", json::Value(std::move(relation_id))));
}

RemoteAdapter::PortResult<schemas::Relation> RemoteAdapter::put_relation(
    schemas::Relation relation, std::optional<std::uint64_t> expected_base_revision) {
  return invoke_mapped<schemas::Relation>(
      std::string(ports::kOpRelationPut), put_payload("relation", schemas::to_value(relation), expected_base_revision));
}

// The scope goes under "scope", the key validate_scope_declaration reads; a viewpoint in it makes
// the op require "ke-ownership" from the serving peer.
RemoteAdapter::PortResult<std::vector<schemas::KnowledgeEntry>> RemoteAdapter::list_knowledge_entries(
    schemas::Scope scope) {
  return invoke_mapped<std::vector<schemas::KnowledgeEntry>>(std::string(ports::kOpScopeListKnowledgeEntries),
                                                             object_of("scope", schemas::to_value(scope)));
}

RemoteAdapter::PortResult<std::vector<schemas::TimelineEvent>> RemoteAdapter::list_timeline_events(
    schemas::Scope scope) {
  return invoke_mapped<std::vector<schemas::TimelineEvent>>(std::string(ports::kOpScopeListTimelineEvents),
                                                            object_of("scope", schemas::to_value(scope)));
}

RemoteAdapter::PortResult<std::vector<schemas::Finding>> RemoteAdapter::put_findings(
    std::vector<schemas::Finding> findings) {
  return invoke_mapped<std::vector<schemas::Finding>>(std::string(ports::kOpFindingPut),
                                                      object_of("findings", schemas::to_value(findings)));
}

// Each reference is moved into a JSON array, leaving rule_refs holding moved-from strings; an
// empty list sends an empty array.
RemoteAdapter::PortResult<std::vector<schemas::Rule>> RemoteAdapter::list_rules(std::vector<std::string> rule_refs) {
  json::Array refs;
  refs.reserve(rule_refs.size());
  for (std::string& r : rule_refs) refs.emplace_back(std::move(r));
  return invoke_mapped<std::vector<schemas::Rule>>(std::string(ports::kOpRuleList),
                                                   object_of("rule_refs", json::Value(std::move(refs))));
}

// Answered from remote_manifest() without any request. When that gives nothing, the call fails
// with internal_error "session_closed".
RemoteAdapter::PortResult<schemas::HostCapabilityManifest> RemoteAdapter::get_host_capability_manifest() {
  std::optional<schemas::HostCapabilityManifest> cached = remote_manifest();
  if (!cached) {
    return ready<schemas::HostCapabilityManifest>(
        korva::unexpected(internal_error("session_closed", "connect session is not established")));
  }
  return ready<schemas::HostCapabilityManifest>(std::move(*cached));
}

RemoteAdapter::PortResult<std::vector<schemas::HostCapabilityManifest>>
RemoteAdapter::list_peer_host_capability_manifests() {
  // This op takes no arguments, so its payload is an empty object rather than null.
  return invoke_mapped<std::vector<schemas::HostCapabilityManifest>>(std::string(ports::kOpHostListPeerManifests),
                                                                     json::Value(json::Object{}));
}

// project and compute send the whole request record as the payload, not wrapped under a key.
RemoteAdapter::PortResult<schemas::ProjectResponse> RemoteAdapter::project(schemas::ProjectRequest request) {
  return invoke_mapped<schemas::ProjectResponse>(std::string(ports::kOpComputableProject), schemas::to_value(request));
}

RemoteAdapter::PortResult<schemas::ComputeResponse> RemoteAdapter::compute(schemas::ComputeRequest request) {
  return invoke_mapped<schemas::ComputeResponse>(std::string(ports::kOpComputableCompute), schemas::to_value(request));
}

// Same payload shape as the two scope listings above, so the same scope rules decide it on the
// serving side.
RemoteAdapter::PortResult<std::vector<schemas::TimelineEvent>> RemoteAdapter::list_fork_timeline_events(
    schemas::Scope scope) {
  return invoke_mapped<std::vector<schemas::TimelineEvent>>(std::string(ports::kOpForkListTimelineEvents),
                                                            object_of("scope", schemas::to_value(scope)));
}

}  // namespace korva::connect::remote
