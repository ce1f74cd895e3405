// Tool capability ids: "tools.<ns>.<tool_id>", the op of a tool's invoke
// requests and the capability a session must have negotiated to call it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "operations/result.hpp"

namespace korva::operations {

// The grammar: ns ^[a-z][a-z0-9_-]*$, tool_id ^[a-z0-9][a-z0-9_-]*$.
inline constexpr std::string_view kToolCapabilityPattern =
    "^tools\\.[a-z][a-z0-9_-]*\\.[a-z0-9][a-z0-9_-]*$";

// (namespace, tool id), or an "INVALID_INPUT" reject with details
// {"capability_id": id}: "Tool capability id must start with \"tools.\"
// prefix: {}" or "Invalid tool capability grammar: {} (expected ...)", the id
// in its debug form (debug_quote).
KorvaResult<std::pair<std::string, std::string>> parse_tool_capability_id(std::string_view id);

}  // namespace korva::operations
