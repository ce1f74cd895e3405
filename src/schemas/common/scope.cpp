// The one instantiation of these records' readers and writers.
#include "schemas/common/scope.hpp"

namespace korva::schemas {
KORVA_SCHEMAS_INSTANTIATE(Scope);
}  // namespace korva::schemas
