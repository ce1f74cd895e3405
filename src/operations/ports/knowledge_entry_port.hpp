// Reading and storing knowledge entries ("port.knowledge.get",
// "port.knowledge.put").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "operations/ports/port_result.hpp"
#include "schemas/data/knowledge_entry.hpp"

namespace korva::operations::ports {

class KnowledgeEntryPort {
 public:
  virtual ~KnowledgeEntryPort() = default;

  virtual PortResult<schemas::KnowledgeEntry> get_knowledge_entry(std::string entry_id) = 0;
  // `expected_base_revision` is passed through unchanged; absent is not 0.
  virtual PortResult<schemas::KnowledgeEntry> put_knowledge_entry(
      schemas::KnowledgeEntry entry, std::optional<std::uint64_t> expected_base_revision) = 0;
};

}  // namespace korva::operations::ports
