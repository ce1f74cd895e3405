// ProjectRequest: the body of "port.computable.project", by which a host asks
// a peer to project the computable view of one knowledge entry within a
// session. No field accepts null.
#pragma once

#include <string>

#include "json/value.hpp"
#include "schemas/common/error_envelope.hpp"
#include "schemas/engine/codec.hpp"

namespace korva::schemas {

using ProjectRequestExtensionsKey = ExtensionsKey;

struct ProjectRequest {
  std::string entry_id;
  Extensions extensions;  // optional at the top level of a payload
  std::string session_id;
  json::Object state;  // required, written also when empty
  bool operator==(const ProjectRequest&) const = default;
};

template <>
struct RecordTraits<ProjectRequest> {
  static constexpr std::string_view name = "ProjectRequest";
  static constexpr auto fields = std::make_tuple(
      required<&ProjectRequest::entry_id>("entry_id"),
      optional_empty<&ProjectRequest::extensions>("extensions"),
      required<&ProjectRequest::session_id>("session_id"),
      required<&ProjectRequest::state>("state"));
};

KORVA_SCHEMAS_EXTERN(ProjectRequest);

}  // namespace korva::schemas
