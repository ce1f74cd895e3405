// The one instantiation of these records' readers and writers.
#include "schemas/ops/project_response.hpp"

namespace korva::schemas {
KORVA_SCHEMAS_INSTANTIATE(ProjectResponse);
}  // namespace korva::schemas
