// The wire ops of the port operations: one spelling for the side that sends
// them, the side that serves them and the router that routes them.
#pragma once

#include <string_view>

namespace korva::operations::ports {

inline constexpr std::string_view kOpKnowledgeGet = "port.knowledge.get";
inline constexpr std::string_view kOpKnowledgePut = "port.knowledge.put";
inline constexpr std::string_view kOpRelationGet = "port.relation.get";
inline constexpr std::string_view kOpRelationPut = "port.relation.put";
inline constexpr std::string_view kOpScopeListKnowledgeEntries = "port.scope.list_knowledge_entries";
inline constexpr std::string_view kOpScopeListTimelineEvents = "port.scope.list_timeline_events";
inline constexpr std::string_view kOpFindingPut = "port.finding.put";
inline constexpr std::string_view kOpRuleList = "port.rule.list";
inline constexpr std::string_view kOpHostListPeerManifests = "port.host.list_peer_manifests";
inline constexpr std::string_view kOpComputableProject = "port.computable.project";
inline constexpr std::string_view kOpComputableCompute = "port.computable.compute";
inline constexpr std::string_view kOpForkListTimelineEvents = "port.fork.list_timeline_events";

}  // namespace korva::operations::ports
