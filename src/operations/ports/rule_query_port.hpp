// Listing rules by reference ("port.rule.list").
#pragma once

#include <string>
#include <vector>

#include "operations/ports/port_result.hpp"
#include "schemas/data/rule.hpp"

namespace korva::operations::ports {

class RuleQueryPort {
 public:
  virtual ~RuleQueryPort() = default;

  // An empty list is a valid argument.
  virtual PortResult<std::vector<schemas::Rule>> list_rules(std::vector<std::string> rule_refs) = 0;
};

}  // namespace korva::operations::ports
