// The one instantiation of these records' readers and writers.
#include "schemas/data/rule.hpp"

namespace korva::schemas {
KORVA_SCHEMAS_INSTANTIATE(Rule);
KORVA_SCHEMAS_INSTANTIATE(std::vector<Rule>);
}  // namespace korva::schemas
