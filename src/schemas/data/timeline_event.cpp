// The one instantiation of these records' readers and writers.
#include "schemas/data/timeline_event.hpp"

namespace korva::schemas {
KORVA_SCHEMAS_INSTANTIATE(TimelineEventModulesValue);
KORVA_SCHEMAS_INSTANTIATE(TimelineEventComputableLogsItemChangesItem);
KORVA_SCHEMAS_INSTANTIATE(TimelineEventComputableLogsItem);
KORVA_SCHEMAS_INSTANTIATE(TimelineEvent);
KORVA_SCHEMAS_INSTANTIATE(std::vector<TimelineEvent>);
}  // namespace korva::schemas
