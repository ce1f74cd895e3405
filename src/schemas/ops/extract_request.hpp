// ExtractRequest: the payload of "extract", by which a host asks a peer to run
// a whole extraction over the named sources and answer with candidate
// knowledge entries. Whatever the serving host loads from the sources stays
// there: the request names them only, as source anchors.
#pragma once

#include <string>
#include <vector>

#include "schemas/common/constrained.hpp"
#include "schemas/common/error_envelope.hpp"
#include "schemas/data/source_anchor.hpp"
#include "schemas/engine/codec.hpp"

namespace korva::schemas {

using ExtractRequestRunId = NonEmptyString;
using ExtractRequestExtensionsKey = ExtensionsKey;

struct ExtractRequest {
  std::vector<std::string> entry_types;  // written only when not empty
  Extensions extensions;                 // optional at the top level of a payload
  ExtractRequestRunId run_id;
  std::vector<SourceAnchor> sources;  // required, written also when empty
  bool operator==(const ExtractRequest&) const = default;
};

template <>
struct RecordTraits<ExtractRequest> {
  static constexpr std::string_view name = "ExtractRequest";
  static constexpr auto fields = std::make_tuple(
      optional_empty<&ExtractRequest::entry_types>("entry_types"),
      optional_empty<&ExtractRequest::extensions>("extensions"),
      required<&ExtractRequest::run_id>("run_id"),
      required<&ExtractRequest::sources>("sources"));
};

KORVA_SCHEMAS_EXTERN(ExtractRequest);

}  // namespace korva::schemas
