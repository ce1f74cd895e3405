// The optional computable operations ("port.computable.project",
// "port.computable.compute"). Both branches of each response union are
// successful answers; only a KorvaReject is a failure.
#pragma once

#include "operations/ports/port_result.hpp"
#include "schemas/ops/compute_request.hpp"
#include "schemas/ops/compute_response.hpp"
#include "schemas/ops/project_request.hpp"
#include "schemas/ops/project_response.hpp"

namespace korva::operations::ports {

class ComputablePort {
 public:
  virtual ~ComputablePort() = default;

  virtual PortResult<schemas::ProjectResponse> project(schemas::ProjectRequest request) = 0;
  virtual PortResult<schemas::ComputeResponse> compute(schemas::ComputeRequest request) = 0;
};

}  // namespace korva::operations::ports
