// Minimal records of each data type that a test case appends members to.
#pragma once

#include "data_cases.hpp"
#include "schemas/data/finding.hpp"
#include "schemas/data/knowledge_entry.hpp"
#include "schemas/data/rule.hpp"
#include "schemas/data/source_anchor.hpp"
#include "schemas/data/timeline_event.hpp"

namespace korva::schemas::data_test {

// Each base lists only required members, in sorted key order, so `minimal` is `open` plus the
// closing brace. A MemberCase builds open + "," + member + "}", which puts the added member last
// in the text.
inline constexpr Base kAnchorBase{
    readers_of<SourceAnchor>(),
    R"({"extensions":{},"schema_version":1,"source_id":"")",
    R"({"extensions":{},"schema_version":1,"source_id":""})"};
// The canonical name is "c" because a list case shows an empty canonical name refused as shorter
// than 1 characters.
inline constexpr Base kEntryBase{
    readers_of<KnowledgeEntry>(),
    R"({"body":{},"canonical_name":"c","entry_id":"","entry_type":"","extensions":{},"schema_version":1,"status":"")",
    R"({"body":{},"canonical_name":"c","entry_id":"","entry_type":"","extensions":{},"schema_version":1,"status":""})"};
inline constexpr Base kEventBase{
    readers_of<TimelineEvent>(),
    R"({"canonical_name":"c","extensions":{},"schema_version":1,"timeline_event_id":"")",
    R"({"canonical_name":"c","extensions":{},"schema_version":1,"timeline_event_id":""})"};
// Here `open` ends on the number of schema_version rather than on a closing quote, so the appended
// comma follows the digit directly.
inline constexpr Base kRuleBase{
    readers_of<Rule>(),
    R"({"canonical_name":"n","extensions":{},"kind":"","rule_id":"","schema_version":1)",
    R"({"canonical_name":"n","extensions":{},"kind":"","rule_id":"","schema_version":1})"};
inline constexpr Base kFindingBase{
    readers_of<Finding>(),
    R"({"description":"","extensions":{},"finding_id":"","schema_version":1,"severity":"","status":"","title":"")",
    R"({"description":"","extensions":{},"finding_id":"","schema_version":1,"severity":"","status":"","title":""})"};
// A log item without its `logged_at`.
inline constexpr Base kLogBase{readers_of<TimelineEventComputableLogsItem>(), R"({"changes":[],"entry_id":"")", ""};

}  // namespace korva::schemas::data_test
