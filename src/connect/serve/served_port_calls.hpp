// Served port calls: a port op's payload decoded into a typed call, the call
// carried out on the served ports, and its success value written back as a
// JSON value. The op names and payload keys are the serving half of the
// contract whose dialing half is the remote adapter's port operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "connect/serve/serve_ports.hpp"
#include "connect/runtime/async.hpp"
#include "json/value.hpp"
#include "operations/result.hpp"
#include "schemas/common/scope.hpp"
#include "schemas/data/finding.hpp"
#include "schemas/data/knowledge_entry.hpp"
#include "schemas/data/relation.hpp"
#include "schemas/ops/compute_request.hpp"
#include "schemas/ops/project_request.hpp"

namespace korva::connect::remote {

namespace port_call {
struct KnowledgeGet {
  std::string entry_id;
};
struct KnowledgePut {
  schemas::KnowledgeEntry entry;
  std::optional<std::uint64_t> expected_base_revision;
};
struct RelationGet {
  std::string relation_id;
};
struct RelationPut {
  schemas::Relation relation;
  std::optional<std::uint64_t> expected_base_revision;
};
struct ScopeListKnowledgeEntries {
  schemas::Scope scope;
};
struct ScopeListTimelineEvents {
  schemas::Scope scope;
};
struct FindingPut {
  std::vector<schemas::Finding> findings;
};
struct RuleList {
  std::vector<std::string> rule_refs;
};
struct HostListPeerManifests {};
struct ComputableProject {
  schemas::ProjectRequest request;
};
struct ComputableCompute {
  schemas::ComputeRequest request;
};
struct ForkListTimelineEvents {
  schemas::Scope scope;
};
}  // namespace port_call

// One decoded port call. It owns its values (the scope included), so a call
// abandoned at its time bound releases them wherever it stops.
using PortCall = std::variant<port_call::KnowledgeGet, port_call::KnowledgePut, port_call::RelationGet,
                              port_call::RelationPut, port_call::ScopeListKnowledgeEntries,
                              port_call::ScopeListTimelineEvents, port_call::FindingPut, port_call::RuleList,
                              port_call::HostListPeerManifests, port_call::ComputableProject,
                              port_call::ComputableCompute, port_call::ForkListTimelineEvents>;

// Decodes the payload of a port op; `scope` is what the dispatch's scope
// rule read for the three scope ops. Every refusal is a reject without
// details: "CAPABILITY_PORT_MISSING" "unimplemented port op {}" for an op
// outside the twelve (the core ops end there), else "INVALID_INPUT".
operations::KorvaResult<PortCall> decode_port_call(std::string_view op, const json::Value& payload,
                                                   std::optional<schemas::Scope> scope);

// Calls the one operation of `call` on `ports` (kept alive for the call) and
// writes its success value as JSON; rejects pass unchanged.
rt::Async<operations::KorvaResult<json::Value>> call_port_op(std::shared_ptr<RemoteServePorts> ports, PortCall call);

// "INTERNAL_ERROR" "serve wait exceeded the local budget of {}ms" (whole
// milliseconds) with details {"kind": "timeout"}.
operations::KorvaReject serve_timeout_reject(std::chrono::nanoseconds budget);

// The optional method an op needs that `ports` lacks ("project", "compute",
// "list_fork_timeline_events"), or none.
std::optional<std::string_view> missing_optional_serve_face(std::string_view op, RemoteServePorts& ports);

}  // namespace korva::connect::remote
