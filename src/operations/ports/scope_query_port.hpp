// Listing the knowledge entries and timeline events of a scope
// ("port.scope.list_knowledge_entries", "port.scope.list_timeline_events").
#pragma once

#include <vector>

#include "operations/ports/port_result.hpp"
#include "schemas/common/scope.hpp"
#include "schemas/data/knowledge_entry.hpp"
#include "schemas/data/timeline_event.hpp"

namespace korva::operations::ports {

class ScopeQueryPort {
 public:
  virtual ~ScopeQueryPort() = default;

  virtual PortResult<std::vector<schemas::KnowledgeEntry>> list_knowledge_entries(schemas::Scope scope) = 0;
  virtual PortResult<std::vector<schemas::TimelineEvent>> list_timeline_events(schemas::Scope scope) = 0;
};

}  // namespace korva::operations::ports
