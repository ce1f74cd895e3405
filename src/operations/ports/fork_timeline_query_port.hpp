// The optional listing of a fork branch's timeline events
// ("port.fork.list_timeline_events").
#pragma once

#include <vector>

#include "operations/ports/port_result.hpp"
#include "schemas/common/scope.hpp"
#include "schemas/data/timeline_event.hpp"

namespace korva::operations::ports {

class ForkTimelineQueryPort {
 public:
  virtual ~ForkTimelineQueryPort() = default;

  virtual PortResult<std::vector<schemas::TimelineEvent>> list_fork_timeline_events(schemas::Scope scope) = 0;
};

}  // namespace korva::operations::ports
