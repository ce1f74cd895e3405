// TimelineEvent: one event on a timeline, with the log of computable changes
// it carries. The system never builds or inspects events; it carries lists of
// them from the host that serves them to the host that asked, in the order
// received. Forks: a present `fork_id` or `parent_fork_id` is non-empty, and
// nothing more is checked (which events belong to a fork is the serving
// host's call).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/datetime.hpp"
#include "json/value.hpp"
#include "schemas/common/constrained.hpp"
#include "schemas/common/error_envelope.hpp"
#include "schemas/data/source_anchor.hpp"
#include "schemas/engine/codec.hpp"

namespace korva::schemas {

using TimelineEventCanonicalName = NonEmptyString;
using TimelineEventForkId = NonEmptyString;
using TimelineEventParentForkId = NonEmptyString;
using TimelineEventExtensionsKey = ExtensionsKey;
using TimelineEventModulesKey = KeyString;

// One change: the value at `path` before and after. A null standing directly
// as `next` or `previous` means absent; nulls nested inside a value stay.
struct TimelineEventComputableLogsItemChangesItem {
  std::optional<json::Value> next;
  std::string path;
  std::optional<json::Value> previous;
  bool operator==(const TimelineEventComputableLogsItemChangesItem&) const = default;
};

// The changes logged for one entry at one moment. `changes` is required but
// may be empty, and is always written.
struct TimelineEventComputableLogsItem {
  std::vector<TimelineEventComputableLogsItemChangesItem> changes;
  std::string entry_id;
  json::DateTime logged_at;
  std::optional<std::string> message;
  std::optional<std::string> session_id;
  bool operator==(const TimelineEventComputableLogsItem&) const = default;
};

// A module's value: a JSON object or a JSON array (tried in that order).
struct TimelineEventModulesValue {
  std::variant<json::Object, json::Array> value;
  bool operator==(const TimelineEventModulesValue&) const = default;
};

using TimelineEventModules = std::map<TimelineEventModulesKey, TimelineEventModulesValue, ConstrainedLess>;

struct TimelineEvent {
  TimelineEventCanonicalName canonical_name;
  std::vector<TimelineEventComputableLogsItem> computable_logs;
  std::optional<json::DateTime> created_at;
  std::optional<std::string> description;
  Extensions extensions;
  std::optional<TimelineEventForkId> fork_id;
  TimelineEventModules modules;
  std::optional<std::string> occurred_at;  // free text, not a timestamp
  std::optional<TimelineEventParentForkId> parent_fork_id;
  std::vector<std::string> participant_entry_ids;
  NonZeroU64 schema_version;
  std::optional<std::string> sort_key;  // text; nothing orders by it
  std::optional<SourceAnchor> source_anchor;
  std::string timeline_event_id;
  std::optional<std::string> timeline_scale;
  std::optional<json::DateTime> updated_at;
  bool operator==(const TimelineEvent&) const = default;
};

template <>
struct UnionTraits<TimelineEventModulesValue> {
  static constexpr std::string_view name = "TimelineEventModulesValue";
};

template <>
struct RecordTraits<TimelineEventComputableLogsItemChangesItem> {
  using T = TimelineEventComputableLogsItemChangesItem;
  static constexpr std::string_view name = "TimelineEventComputableLogsItemChangesItem";
  static constexpr auto fields = std::make_tuple(
      optional<&T::next>("next"),
      required<&T::path>("path"),
      optional<&T::previous>("previous"));
};

template <>
struct RecordTraits<TimelineEventComputableLogsItem> {
  using T = TimelineEventComputableLogsItem;
  static constexpr std::string_view name = "TimelineEventComputableLogsItem";
  static constexpr auto fields = std::make_tuple(
      required<&T::changes>("changes"),
      required<&T::entry_id>("entry_id"),
      required<&T::logged_at>("logged_at"),
      optional<&T::message>("message"),
      optional<&T::session_id>("session_id"));
};

template <>
struct RecordTraits<TimelineEvent> {
  using T = TimelineEvent;
  static constexpr std::string_view name = "TimelineEvent";
  static constexpr auto fields = std::make_tuple(
      required<&T::canonical_name>("canonical_name"),
      optional_empty<&T::computable_logs>("computable_logs"),
      optional<&T::created_at>("created_at"),
      optional<&T::description>("description"),
      required<&T::extensions>("extensions"),
      optional<&T::fork_id>("fork_id"),
      optional_empty<&T::modules>("modules"),
      optional<&T::occurred_at>("occurred_at"),
      optional<&T::parent_fork_id>("parent_fork_id"),
      optional_empty<&T::participant_entry_ids>("participant_entry_ids"),
      required<&T::schema_version>("schema_version"),
      optional<&T::sort_key>("sort_key"),
      optional<&T::source_anchor>("source_anchor"),
      required<&T::timeline_event_id>("timeline_event_id"),
      optional<&T::timeline_scale>("timeline_scale"),
      optional<&T::updated_at>("updated_at"));
};

KORVA_SCHEMAS_EXTERN(TimelineEventModulesValue);
KORVA_SCHEMAS_EXTERN(TimelineEventComputableLogsItemChangesItem);
KORVA_SCHEMAS_EXTERN(TimelineEventComputableLogsItem);
KORVA_SCHEMAS_EXTERN(TimelineEvent);
KORVA_SCHEMAS_EXTERN(std::vector<TimelineEvent>);

}  // namespace korva::schemas
