// ProjectResponse: the answer to "port.computable.project", either the
// projected computable (Variant0, which has no `state`) or an error envelope
// (Variant1). Untagged on the wire, told apart by the keys.
#pragma once

#include <string>
#include <variant>

#include "json/value.hpp"
#include "schemas/common/error_envelope.hpp"
#include "schemas/engine/codec.hpp"

namespace korva::schemas {

using ProjectResponseVariant0ExtensionsKey = ExtensionsKey;
using ProjectResponseVariant1ExtensionsKey = ExtensionsKey;

// The success form: unlike ComputeResponseVariant0 it has no state field, so it carries only the
// computable, the two ids and extensions.
struct ProjectResponseVariant0 {
  json::Object computable;
  std::string entry_id;
  Extensions extensions;
  std::string session_id;
  bool operator==(const ProjectResponseVariant0&) const = default;
};

struct ProjectResponseVariant1 {
  ErrorEnvelope error;
  Extensions extensions;
  bool operator==(const ProjectResponseVariant1&) const = default;
};

// Holds exactly one form; the defaulted equality compares the active alternative first, so a
// success and an error never compare equal.
struct ProjectResponse {
  std::variant<ProjectResponseVariant0, ProjectResponseVariant1> value;
  bool operator==(const ProjectResponse&) const = default;
};

template <>
struct RecordTraits<ProjectResponseVariant0> {
  static constexpr std::string_view name = "ProjectResponseVariant0";
  // computable, entry_id and session_id are required, so an object missing any of them cannot be
  // read as this form; extensions may be absent and is left out when empty.
  static constexpr auto fields = std::make_tuple(
      required<&ProjectResponseVariant0::computable>("computable"),
      required<&ProjectResponseVariant0::entry_id>("entry_id"),
      optional_empty<&ProjectResponseVariant0::extensions>("extensions"),
      required<&ProjectResponseVariant0::session_id>("session_id"));
};

template <>
struct RecordTraits<ProjectResponseVariant1> {
  static constexpr std::string_view name = "ProjectResponseVariant1";
  // error is the only required key here, and it is the key that sets this form apart from
  // Variant0.
  static constexpr auto fields = std::make_tuple(
      required<&ProjectResponseVariant1::error>("error"),
      optional_empty<&ProjectResponseVariant1::extensions>("extensions"));
};

// Only a name: the forms are the variant's alternatives, each read and written through its own
// RecordTraits above.
template <>
struct UnionTraits<ProjectResponse> {
  static constexpr std::string_view name = "ProjectResponse";
};

// Declares the readers and writers as instantiated elsewhere; project_response.cpp holds their one
// instantiation.
KORVA_SCHEMAS_EXTERN(ProjectResponse);

}  // namespace korva::schemas
