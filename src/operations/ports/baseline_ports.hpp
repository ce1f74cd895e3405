// The six baseline port interfaces joined in one. Combined operation order:
// get_knowledge_entry, put_knowledge_entry, get_relation, put_relation,
// list_knowledge_entries, list_timeline_events, put_findings, list_rules,
// get_host_capability_manifest, list_peer_host_capability_manifests.
// ComputablePort and ForkTimelineQueryPort are optional faces outside it.
#pragma once

#include "operations/ports/finding_port.hpp"              // IWYU pragma: export
#include "operations/ports/host_manifest_port.hpp"        // IWYU pragma: export
#include "operations/ports/knowledge_entry_port.hpp"      // IWYU pragma: export
#include "operations/ports/relation_port.hpp"             // IWYU pragma: export
#include "operations/ports/rule_query_port.hpp"           // IWYU pragma: export
#include "operations/ports/scope_query_port.hpp"          // IWYU pragma: export

namespace korva::operations::ports {

class BaselinePorts : public KnowledgeEntryPort,
                      public RelationPort,
                      public ScopeQueryPort,
                      public FindingPort,
                      public RuleQueryPort,
                      public HostManifestPort {
 public:
  ~BaselinePorts() override = default;
};

}  // namespace korva::operations::ports
