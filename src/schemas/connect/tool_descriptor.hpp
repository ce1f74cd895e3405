// ToolDescriptor: one tool a host offers to its peers, as listed in the
// `tools` of a host capability manifest. The library only carries, checks,
// copies and compares it; `idempotent`, `input` and `output` have no meaning
// of their own here. One type for the hello's manifest and the stored one.
#pragma once

#include "json/value.hpp"
#include "schemas/common/constrained.hpp"
#include "schemas/engine/codec.hpp"

namespace korva::schemas {

using ToolDescriptorCapabilityId = ToolIdString;
using ToolDescriptorDescription = NonEmptyString;
using ToolDescriptorOp = ToolIdString;

struct ToolDescriptor {
  ToolDescriptorCapabilityId capability_id;
  ToolDescriptorDescription description;
  bool idempotent = false;  // absent reads as false; always written
  json::Object input;
  ToolDescriptorOp op;  // checked by itself: need not equal capability_id
  json::Object output;
  NonZeroU64 schema_version;
  bool operator==(const ToolDescriptor&) const = default;
};

template <>
struct RecordTraits<ToolDescriptor> {
  static constexpr std::string_view name = "ToolDescriptor";
  static constexpr auto fields = std::make_tuple(
      required<&ToolDescriptor::capability_id>("capability_id"),
      required<&ToolDescriptor::description>("description"),
      defaulted<&ToolDescriptor::idempotent>("idempotent"),
      required<&ToolDescriptor::input>("input"),
      required<&ToolDescriptor::op>("op"),
      required<&ToolDescriptor::output>("output"),
      required<&ToolDescriptor::schema_version>("schema_version"));
};

KORVA_SCHEMAS_EXTERN(ToolDescriptor);
KORVA_SCHEMAS_EXTERN(std::vector<ToolDescriptor>);

}  // namespace korva::schemas
