// The one instantiation of these records' readers and writers.
#include "schemas/connect/connect_hello.hpp"

namespace korva::schemas {
KORVA_SCHEMAS_INSTANTIATE(ConnectHello);
}  // namespace korva::schemas
