/*
 * Turns a port op's name and JSON payload into one typed PortCall, runs that call on the served
 * ports, and writes a success back as JSON. call_port_op takes what decode_port_call builds and
 * dispatches only on the alternative's index, so both must follow the PortCall declaration order.
 * Optional faces are looked up on each call, and a missing one becomes a CAPABILITY_PORT_MISSING
 * reject rather than a fault. serve_timeout_reject and missing_optional_serve_face build the two
 * other refusals a serving caller can send around these calls.
 */
#include "connect/serve/served_port_calls.hpp"

#include <utility>

#include "operations/ports/port_ops.hpp"
#include "schemas/data/host_capability_manifest.hpp"
#include "schemas/data/rule.hpp"
#include "schemas/data/timeline_event.hpp"
#include "schemas/ops/compute_response.hpp"
#include "schemas/ops/project_response.hpp"

namespace korva::connect::remote {

namespace {

using operations::ports::kOpKnowledgeGet;
using operations::ports::kOpKnowledgePut;
using operations::ports::kOpRelationGet;
using operations::ports::kOpRelationPut;
using operations::ports::kOpScopeListKnowledgeEntries;
using operations::ports::kOpScopeListTimelineEvents;
using operations::ports::kOpFindingPut;
using operations::ports::kOpRuleList;
using operations::ports::kOpHostListPeerManifests;
using operations::ports::kOpComputableProject;
using operations::ports::kOpComputableCompute;
using operations::ports::kOpForkListTimelineEvents;
using operations::KorvaRejectCode;
using operations::KorvaResult;
using operations::korva_reject;

// Builds "invalid " + op + " payload: " + reason, so an absent record key reads "invalid <op>
// payload: missing entry".
std::string payload_error(std::string_view op, std::string_view reason) {
  return "invalid " + std::string(op) + " payload: " + std::string(reason);
}

// The payload's member `key`; absent also when the payload is not an object.
const json::Value* member(const json::Value& payload, std::string_view key) { return payload.get(key); }

// Reads one required member as T. An absent key and a value that fails schema decoding are both
// INVALID_INPUT: the first names the key, the second carries the decoder's own error text.
template <class T>
KorvaResult<T> payload_field(const json::Value& payload, std::string_view op, std::string_view key) {
  const json::Value* v = member(payload, key);
  if (!v) return korva_reject(KorvaRejectCode::InvalidInput, payload_error(op, "missing " + std::string(key)));
  auto read = schemas::from_value<T>(*v);
  if (!read.ok()) return korva_reject(KorvaRejectCode::InvalidInput, payload_error(op, read.error().display()));
  return std::move(read).value();
}

// "expected_base_revision" must be present: null is an absent revision.
KorvaResult<std::optional<std::uint64_t>> revision_field(const json::Value& payload, std::string_view op) {
  constexpr std::string_view key = "expected_base_revision";
  const json::Value* v = member(payload, key);
  if (!v) return korva_reject(KorvaRejectCode::InvalidInput, payload_error(op, "missing " + std::string(key)));
  // Null is checked before decoding because it must give an empty optional rather than a decode
  // failure. Only a key that is truly absent is refused.
  if (v->is_null()) return std::optional<std::uint64_t>();
  auto read = schemas::from_value<std::uint64_t>(*v);
  if (!read.ok()) return korva_reject(KorvaRejectCode::InvalidInput, payload_error(op, read.error().display()));
  return std::optional<std::uint64_t>(*read);
}

// The id of a get: a JSON text, else the op's fixed refusal.
KorvaResult<std::string> id_field(const json::Value& payload, std::string_view op, std::string_view key) {
  const json::Value* v = member(payload, key);
  // Unlike payload_field, an absent id and a non-string id give the same text "invalid <op>
  // payload" with no reason after it. An empty string passes as an id.
  if (!v || !v->is_string()) return korva_reject(KorvaRejectCode::InvalidInput, "invalid " + std::string(op) + " payload");
  return v->as_string();
}

// Decodes a put: the record under `key` first, then the revision. A payload lacking both therefore
// reports only the record's problem. Call is the port_call struct built from {record, revision}.
template <class Call, class Record>
KorvaResult<PortCall> put_call(const json::Value& payload, std::string_view op, std::string_view key) {
  auto record = payload_field<Record>(payload, op, key);
  if (!record.ok()) return unexpected(std::move(record).error());
  auto revision = revision_field(payload, op);
  if (!revision.ok()) return unexpected(std::move(revision).error());
  return PortCall(Call{std::move(record).value(), *revision});
}

// Rejects pass through unchanged; only a success value is converted with schemas::to_value.
template <class T>
KorvaResult<json::Value> map_result(KorvaResult<T> result) {
  if (!result.ok()) return unexpected(std::move(result).error());
  return schemas::to_value(*result);
}

// The reject names both the op and the optional method the served ports lack.
KorvaResult<json::Value> missing_face(std::string_view op, std::string_view method) {
  return korva_reject(KorvaRejectCode::CapabilityPortMissing,
                      "port op " + std::string(op) + " requires optional port method " + std::string(method));
}

}  // namespace

KorvaResult<PortCall> decode_port_call(std::string_view op, const json::Value& payload,
                                       std::optional<schemas::Scope> scope) {
  using namespace port_call;
  // Both gets share one path; only the id key differs, "entry_id" or "relation_id".
  if (op == kOpKnowledgeGet || op == kOpRelationGet) {
    const bool knowledge = op == kOpKnowledgeGet;
    auto id = id_field(payload, op, knowledge ? "entry_id" : "relation_id");
    if (!id.ok()) return unexpected(std::move(id).error());
    if (knowledge) return PortCall(KnowledgeGet{std::move(id).value()});
    return PortCall(RelationGet{std::move(id).value()});
  }
  // Puts also require expected_base_revision to be present, though it may be null.
  if (op == kOpKnowledgePut) return put_call<KnowledgePut, schemas::KnowledgeEntry>(payload, op, "entry");
  if (op == kOpRelationPut) return put_call<RelationPut, schemas::Relation>(payload, op, "relation");
  if (op == kOpFindingPut) {
    auto findings = payload_field<std::vector<schemas::Finding>>(payload, op, "findings");
    if (!findings.ok()) return unexpected(std::move(findings).error());
    return PortCall(FindingPut{std::move(findings).value()});
  }
  if (op == kOpRuleList) {
    auto refs = payload_field<std::vector<std::string>>(payload, op, "rule_refs");
    if (!refs.ok()) return unexpected(std::move(refs).error());
    return PortCall(RuleList{std::move(refs).value()});
  }
  // This op takes no input, so the payload is not read at all.
  if (op == kOpHostListPeerManifests) return PortCall(HostListPeerManifests{});
  // The three list ops take their scope from the `scope` argument and never from the payload.
  // Without that argument they are refused whatever the payload holds.
  if (op == kOpScopeListKnowledgeEntries || op == kOpScopeListTimelineEvents || op == kOpForkListTimelineEvents) {
    if (!scope) return korva_reject(KorvaRejectCode::InvalidInput, payload_error(op, "missing scope"));
    if (op == kOpScopeListKnowledgeEntries) return PortCall(ScopeListKnowledgeEntries{std::move(*scope)});
    if (op == kOpScopeListTimelineEvents) return PortCall(ScopeListTimelineEvents{std::move(*scope)});
    return PortCall(ForkListTimelineEvents{std::move(*scope)});
  }
  // Project and compute decode the whole payload as their request, not one member of it.
  if (op == kOpComputableProject) {
    auto request = schemas::from_value<schemas::ProjectRequest>(payload);
    if (!request.ok()) return korva_reject(KorvaRejectCode::InvalidInput, payload_error(op, request.error().display()));
    return PortCall(ComputableProject{std::move(request).value()});
  }
  if (op == kOpComputableCompute) {
    auto request = schemas::from_value<schemas::ComputeRequest>(payload);
    if (!request.ok()) return korva_reject(KorvaRejectCode::InvalidInput, payload_error(op, request.error().display()));
    return PortCall(ComputableCompute{std::move(request).value()});
  }
  // Any other op name is CAPABILITY_PORT_MISSING rather than INVALID_INPUT.
  return korva_reject(KorvaRejectCode::CapabilityPortMissing, "unimplemented port op " + std::string(op));
}

rt::Async<KorvaResult<json::Value>> call_port_op(std::shared_ptr<RemoteServePorts> ports, PortCall call) {
  using namespace port_call;
  // Cases are PortCall indices, from 0 KnowledgeGet to 11 ForkListTimelineEvents in declaration
  // order. If the variant is reordered without this switch, std::get throws
  // std::bad_variant_access.
  switch (call.index()) {
    case 0: {
      auto& c = std::get<KnowledgeGet>(call);
      co_return map_result(co_await ports->get_knowledge_entry(std::move(c.entry_id)));
    }
    case 1: {
      auto& c = std::get<KnowledgePut>(call);
      co_return map_result(co_await ports->put_knowledge_entry(std::move(c.entry), c.expected_base_revision));
    }
    case 2: {
      auto& c = std::get<RelationGet>(call);
      co_return map_result(co_await ports->get_relation(std::move(c.relation_id)));
    }
    case 3: {
      auto& c = std::get<RelationPut>(call);
      co_return map_result(co_await ports->put_relation(std::move(c.relation), c.expected_base_revision));
    }
    case 4: {
      auto& c = std::get<ScopeListKnowledgeEntries>(call);
      co_return map_result(co_await ports->list_knowledge_entries(std::move(c.scope)));
    }
    case 5: {
      auto& c = std::get<ScopeListTimelineEvents>(call);
      co_return map_result(co_await ports->list_timeline_events(std::move(c.scope)));
    }
    case 6: {
      auto& c = std::get<FindingPut>(call);
      co_return map_result(co_await ports->put_findings(std::move(c.findings)));
    }
    case 7: {
      auto& c = std::get<RuleList>(call);
      co_return map_result(co_await ports->list_rules(std::move(c.rule_refs)));
    }
    // Index 8, HostListPeerManifests, carries nothing to move.
    case 8: co_return map_result(co_await ports->list_peer_host_capability_manifests());
    case 9: {
      // The face is fetched on each call. A null pointer means the served ports lack it, and the
      // result is a reject instead of a call.
      auto* face = ports->as_computable();
      if (!face) co_return missing_face(kOpComputableProject, "project");
      co_return map_result(co_await face->project(std::move(std::get<ComputableProject>(call).request)));
    }
    case 10: {
      auto* face = ports->as_computable();
      if (!face) co_return missing_face(kOpComputableCompute, "compute");
      co_return map_result(co_await face->compute(std::move(std::get<ComputableCompute>(call).request)));
    }
    // Only index 11, ForkListTimelineEvents, remains once the other eleven alternatives are
    // handled.
    default: {
      auto* face = ports->as_fork_timeline();
      if (!face) co_return missing_face(kOpForkListTimelineEvents, "list_fork_timeline_events");
      co_return map_result(
          co_await face->list_fork_timeline_events(std::move(std::get<ForkListTimelineEvents>(call).scope)));
    }
  }
}

operations::KorvaReject serve_timeout_reject(std::chrono::nanoseconds budget) {
  // duration_cast truncates toward zero. A budget of 2,500,000 ns gives "2ms", and anything under
  // one millisecond gives "0ms".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(budget).count();
  json::Object details;
  details.insert_or_assign("kind", json::Value("timeout"));
  return operations::KorvaReject{KorvaRejectCode::InternalError,
                                 "serve wait exceeded the local budget of " + std::to_string(ms) + "ms",
                                 std::move(details)};
}

// Mirrors the null checks and method names of call_port_op's optional cases, so a missing face can
// be found without building or running a call. Every other op, unknown names included, gives none.
std::optional<std::string_view> missing_optional_serve_face(std::string_view op, RemoteServePorts& ports) {
  if (op == kOpComputableProject && !ports.as_computable()) return "project";
  if (op == kOpComputableCompute && !ports.as_computable()) return "compute";
  if (op == kOpForkListTimelineEvents && !ports.as_fork_timeline()) return "list_fork_timeline_events";
  return std::nullopt;
}

}  // namespace korva::connect::remote
