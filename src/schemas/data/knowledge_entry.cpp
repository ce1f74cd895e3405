// The one instantiation of these records' readers and writers.
#include "schemas/data/knowledge_entry.hpp"

namespace korva::schemas {
KORVA_SCHEMAS_INSTANTIATE(KnowledgeEntryBodyAttributesItemValue);
KORVA_SCHEMAS_INSTANTIATE(KnowledgeEntryModulesValue);
KORVA_SCHEMAS_INSTANTIATE(KnowledgeEntryBodyAttributesItem);
KORVA_SCHEMAS_INSTANTIATE(KnowledgeEntryBody);
KORVA_SCHEMAS_INSTANTIATE(KnowledgeEntry);
KORVA_SCHEMAS_INSTANTIATE(std::vector<KnowledgeEntry>);
}  // namespace korva::schemas
