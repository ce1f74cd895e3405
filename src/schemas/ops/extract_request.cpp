// The one instantiation of these records' readers and writers.
#include "schemas/ops/extract_request.hpp"

namespace korva::schemas {
KORVA_SCHEMAS_INSTANTIATE(ExtractRequest);
}  // namespace korva::schemas
