// The one instantiation of these records' readers and writers.
#include "schemas/ops/compute_request.hpp"

namespace korva::schemas {
KORVA_SCHEMAS_INSTANTIATE(ComputeRequest);
}  // namespace korva::schemas
