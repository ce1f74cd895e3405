// The one instantiation of these records' readers and writers.
#include "schemas/data/finding.hpp"

namespace korva::schemas {
KORVA_SCHEMAS_INSTANTIATE(Finding);
KORVA_SCHEMAS_INSTANTIATE(std::vector<Finding>);
}  // namespace korva::schemas
