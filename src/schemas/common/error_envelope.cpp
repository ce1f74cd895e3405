/*
 * Produces an envelope's canonical JSON text by writing it as a value and canonicalizing that.
 */
#include "schemas/common/error_envelope.hpp"

#include "json/canonical.hpp"

namespace korva::schemas {

std::string error_envelope_canonical(const ErrorEnvelope& e) {
  return json::to_canonical(to_value(e));
}

}  // namespace korva::schemas

namespace korva::schemas {
KORVA_SCHEMAS_INSTANTIATE(ErrorEnvelope);
}  // namespace korva::schemas
