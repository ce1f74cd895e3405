// The one instantiation of these records' readers and writers.
#include "schemas/data/relation.hpp"

namespace korva::schemas {
KORVA_SCHEMAS_INSTANTIATE(Relation);
}  // namespace korva::schemas
