// The one instantiation of these records' readers and writers.
#include "schemas/connect/connect_invoke_response.hpp"

namespace korva::schemas {
KORVA_SCHEMAS_INSTANTIATE(ConnectInvokeResponse);
}  // namespace korva::schemas
