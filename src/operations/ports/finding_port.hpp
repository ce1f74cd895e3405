// Storing findings ("port.finding.put").
#pragma once

#include <vector>

#include "operations/ports/port_result.hpp"
#include "schemas/data/finding.hpp"

namespace korva::operations::ports {

class FindingPort {
 public:
  virtual ~FindingPort() = default;

  // An empty list is a valid argument.
  virtual PortResult<std::vector<schemas::Finding>> put_findings(std::vector<schemas::Finding> findings) = 0;
};

}  // namespace korva::operations::ports
