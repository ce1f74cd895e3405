// Reading and storing relations ("port.relation.get", "port.relation.put").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "operations/ports/port_result.hpp"
#include "schemas/data/relation.hpp"

namespace korva::operations::ports {

class RelationPort {
 public:
  virtual ~RelationPort() = default;

  virtual PortResult<schemas::Relation> get_relation(std::string relation_id) = 0;
  // `expected_base_revision` is passed through unchanged; absent is not 0.
  virtual PortResult<schemas::Relation> put_relation(
      schemas::Relation relation, std::optional<std::uint64_t> expected_base_revision) = 0;
};

}  // namespace korva::operations::ports
