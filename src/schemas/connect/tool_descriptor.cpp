// The one instantiation of these records' readers and writers.
#include "schemas/connect/tool_descriptor.hpp"

namespace korva::schemas {
KORVA_SCHEMAS_INSTANTIATE(ToolDescriptor);
KORVA_SCHEMAS_INSTANTIATE(std::vector<ToolDescriptor>);
}  // namespace korva::schemas
