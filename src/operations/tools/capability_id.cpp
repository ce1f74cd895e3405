/*
 * Splits a tool capability id into its namespace and tool id after checking its prefix and
 * grammar, rejecting with INVALID_INPUT and the id under "capability_id" on either failure.
 */
#include "operations/tools/capability_id.hpp"

#include "operations/tools/debug_text.hpp"
#include "schemas/common/constrained.hpp"

namespace korva::operations {

namespace {
json::Object id_details(std::string_view id) {
  json::Object d;
  d.insert_or_assign("capability_id", id);
  return d;
}
}  // namespace

KorvaResult<std::pair<std::string, std::string>> parse_tool_capability_id(std::string_view id) {
  // The prefix is tested first so that a wrong prefix gets its own, more specific message.
  if (!id.starts_with("tools.")) {
    return korva_reject(KorvaRejectCode::InvalidInput,
                        "Tool capability id must start with \"tools.\" prefix: " + debug_quote(id),
                        id_details(id));
  }
  // A hand-written matcher (never std::regex: peers control the input).
  if (!schemas::matches_tool_pattern(id)) {
    return korva_reject(KorvaRejectCode::InvalidInput,
                        "Invalid tool capability grammar: " + debug_quote(id) +
                            " (expected tools.<ns>.<tool_id> with ns ^[a-z][a-z0-9_-]*$ and "
                            "tool_id ^[a-z0-9][a-z0-9_-]*$)",
                        id_details(id));
  }
  // The grammar guarantees exactly two dots.
  const std::string_view rest = id.substr(6);
  // rest skips the six bytes of "tools."; for "tools.fs.read" rest is "fs.read" and dot is 2,
  // giving ("fs", "read").
  const std::size_t dot = rest.find('.');
  return std::pair<std::string, std::string>(std::string(rest.substr(0, dot)),
                                             std::string(rest.substr(dot + 1)));
}

}  // namespace korva::operations
