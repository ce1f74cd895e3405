// The one instantiation of these records' readers and writers.
#include "schemas/ops/project_request.hpp"

namespace korva::schemas {
KORVA_SCHEMAS_INSTANTIATE(ProjectRequest);
}  // namespace korva::schemas
