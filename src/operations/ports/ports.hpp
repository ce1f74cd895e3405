// Every port interface in one include: the baseline six (joined in
// BaselinePorts) and the optional computable and fork-timeline faces.
#pragma once

#include "operations/ports/baseline_ports.hpp"            // IWYU pragma: export
#include "operations/ports/computable_port.hpp"           // IWYU pragma: export
#include "operations/ports/fork_timeline_query_port.hpp"  // IWYU pragma: export
