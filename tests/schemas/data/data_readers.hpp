// The readers of every data record, for the tables of the data tests.
#pragma once

#include "data_cases.hpp"
#include "schemas/data/finding.hpp"
#include "schemas/data/knowledge_entry.hpp"
#include "schemas/data/rule.hpp"
#include "schemas/data/source_anchor.hpp"
#include "schemas/data/timeline_event.hpp"

namespace korva::schemas::data_test::records {

// Each constant holds a record type's display name and its text and value readers, ready to go
// into a Row.
inline constexpr auto kAnchor = readers_of<SourceAnchor>();
// Nested record types such as the span, the body attribute item and the log change item get their
// own readers, so their faults can be tested by reading them directly.
inline constexpr auto kSpan = readers_of<SourceAnchorSpan>();
inline constexpr auto kBody = readers_of<KnowledgeEntryBody>();
inline constexpr auto kAttr = readers_of<KnowledgeEntryBodyAttributesItem>();
inline constexpr auto kEntry = readers_of<KnowledgeEntry>();
inline constexpr auto kLog = readers_of<TimelineEventComputableLogsItem>();
inline constexpr auto kChange = readers_of<TimelineEventComputableLogsItemChangesItem>();
inline constexpr auto kEvent = readers_of<TimelineEvent>();
inline constexpr auto kRule = readers_of<Rule>();
inline constexpr auto kFinding = readers_of<Finding>();

}  // namespace korva::schemas::data_test::records
