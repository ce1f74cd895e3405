// The one instantiation of these records' readers and writers.
#include "schemas/connect/connect_invoke_request.hpp"

namespace korva::schemas {
KORVA_SCHEMAS_INSTANTIATE(ConnectInvokeRequest);
}  // namespace korva::schemas
