/*
 * Decides, for the three scope-carrying listing ops only, whether a payload's scope is acceptable
 * and whether it declares a viewpoint. validate_scope_declaration refuses with INVALID_INPUT texts
 * built by invalid_payload, while requires_ownership_capability never refuses. Both return early
 * for other ops via takes_scope and read the scope with the same schema reader.
 */
#include "connect/core/scope_rules.hpp"

#include <string>
#include <utility>

namespace korva::connect::core {

namespace {

// Builds the refusal text: for an op "x" and reason "missing scope" it gives "invalid x payload:
// missing scope", with no details.
operations::KorvaReject invalid_payload(std::string_view op, std::string_view reason) {
  std::string m = "invalid ";
  m += op;
  m += " payload: ";
  m += reason;
  return operations::KorvaReject{operations::KorvaRejectCode::InvalidInput, std::move(m),
                                 std::nullopt};
}

// A null pointer, a value that is not a string and an empty string all give false.
bool is_non_empty_string(const json::Value* v) {
  const auto s = v != nullptr ? v->if_string() : std::nullopt;
  return s && !s->empty();
}

}  // namespace

bool takes_scope(std::string_view op) noexcept {
  return op == kOpListKnowledgeEntries || op == kOpListTimelineEvents ||
         op == kOpListForkTimelineEvents;
}

operations::KorvaResult<std::optional<schemas::Scope>> validate_scope_declaration(
    std::string_view op, const json::Value& payload) {
  if (!takes_scope(op)) return std::optional<schemas::Scope>();
  const json::Value* scope = payload.get("scope");
  if (scope == nullptr) return unexpected(invalid_payload(op, "missing scope"));
  // Only the object form is checked for a malformed viewpoint here; an array-form scope goes
  // straight to the reader.
  if (const json::Object* o = scope->if_object()) {
    const json::Value* viewpoint = o->find("viewpoint");
    if (viewpoint != nullptr && !is_non_empty_string(viewpoint)) {
      return unexpected(invalid_payload(op, "scope.viewpoint must be a non-empty string"));
    }
  }
  auto read = schemas::from_value<schemas::Scope>(*scope);
  if (!read) return unexpected(invalid_payload(op, read.error().display()));
  return std::optional<schemas::Scope>(std::move(read).value());
}

bool requires_ownership_capability(std::string_view op, const json::Value& payload) {
  if (!takes_scope(op)) return false;
  const json::Value* scope = payload.get("scope");
  if (scope == nullptr) return false;
  // A scope that reads decides by its parsed viewpoint, so the array form counts too; only an
  // unreadable scope falls back to the raw object.
  if (auto read = schemas::from_value<schemas::Scope>(*scope)) return read->viewpoint.has_value();
  const json::Object* o = scope->if_object();
  return o != nullptr && is_non_empty_string(o->find("viewpoint"));
}

}  // namespace korva::connect::core
