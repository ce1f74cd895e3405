// The one instantiation of these records' readers and writers.
#include "schemas/ops/extract_response.hpp"

namespace korva::schemas {
KORVA_SCHEMAS_INSTANTIATE(ExtractResponse);
}  // namespace korva::schemas
