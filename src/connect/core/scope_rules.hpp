// Scope declaration rules of the listing port operations. Three ops take a
// query scope under the payload key "scope"; a scope that declares a
// `viewpoint` may only be served by a peer holding "ke-ownership".
//
// Whether a viewpoint is declared is decided from the `Scope` as read, so the
// object and the array form of the same scope are treated alike: listing
// another owner's entries always needs the capability, whichever spelling
// the dialer chose.
#pragma once

#include <optional>
#include <string_view>

#include "json/value.hpp"
#include "operations/ports/port_ops.hpp"
#include "operations/result.hpp"
#include "schemas/common/scope.hpp"

namespace korva::connect::core {

inline constexpr std::string_view kOpListKnowledgeEntries = operations::ports::kOpScopeListKnowledgeEntries;
inline constexpr std::string_view kOpListTimelineEvents = operations::ports::kOpScopeListTimelineEvents;
inline constexpr std::string_view kOpListForkTimelineEvents = operations::ports::kOpForkListTimelineEvents;

// True for exactly the three ops that carry a scope.
bool takes_scope(std::string_view op) noexcept;

// Checks and reads the scope of a payload before the op is dispatched. Any
// other op: success with no scope, the payload unread. For the three, every
// refusal is INVALID_INPUT "invalid {op} payload: {reason}" without details:
//  - the payload is not an object or has no "scope": "missing scope" (a
//    present null goes on to the reader);
//  - "scope" is an object whose "viewpoint" is anything but a non-empty
//    string: "scope.viewpoint must be a non-empty string";
//  - "scope" does not read as a Scope (object or array form): the reader's
//    text.
operations::KorvaResult<std::optional<schemas::Scope>> validate_scope_declaration(
    std::string_view op, const json::Value& payload);

// Whether the payload declares a viewpoint, so that only a peer with
// "ke-ownership" may serve it. False for any other op. For a scope that
// reads, true exactly when the scope as read has a viewpoint (object or
// array form). A scope that does not read is refused by the serving side
// anyway; for it, an object whose "viewpoint" is a non-empty string still
// counts as declaring one.
bool requires_ownership_capability(std::string_view op, const json::Value& payload);

}  // namespace korva::connect::core
