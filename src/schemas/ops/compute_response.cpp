// The one instantiation of these records' readers and writers.
#include "schemas/ops/compute_response.hpp"

namespace korva::schemas {
KORVA_SCHEMAS_INSTANTIATE(ComputeResponse);
}  // namespace korva::schemas
