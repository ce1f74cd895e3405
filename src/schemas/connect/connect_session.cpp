// The one instantiation of these records' readers and writers.
#include "schemas/connect/connect_session.hpp"

namespace korva::schemas {
KORVA_SCHEMAS_INSTANTIATE(ConnectSession);
}  // namespace korva::schemas
