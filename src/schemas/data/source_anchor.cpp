// The one instantiation of these records' readers and writers.
#include "schemas/data/source_anchor.hpp"

namespace korva::schemas {
KORVA_SCHEMAS_INSTANTIATE(SourceAnchorSpan);
KORVA_SCHEMAS_INSTANTIATE(SourceAnchor);
}  // namespace korva::schemas
