// ComputeRequest: the body of "port.computable.compute", by which a host asks
// a peer to apply or settle computable updates of one knowledge entry. The
// library carries it unchanged; the serving host gives the fields meaning.
#pragma once

#include <optional>
#include <string>

#include "json/value.hpp"
#include "schemas/common/error_envelope.hpp"
#include "schemas/engine/codec.hpp"

namespace korva::schemas {

using ComputeRequestExtensionsKey = ExtensionsKey;

struct ComputeRequest {
  json::Object computable;  // required, written also when empty
  std::string entry_id;
  Extensions extensions;  // optional at the top level of a payload
  std::string session_id;
  std::optional<bool> settle;
  bool operator==(const ComputeRequest&) const = default;
};

template <>
struct RecordTraits<ComputeRequest> {
  static constexpr std::string_view name = "ComputeRequest";
  static constexpr auto fields = std::make_tuple(
      required<&ComputeRequest::computable>("computable"),
      required<&ComputeRequest::entry_id>("entry_id"),
      optional_empty<&ComputeRequest::extensions>("extensions"),
      required<&ComputeRequest::session_id>("session_id"),
      optional<&ComputeRequest::settle>("settle"));
};

KORVA_SCHEMAS_EXTERN(ComputeRequest);

}  // namespace korva::schemas
