/*
 * Maps an op name to the capability it needs, and allows dispatch only when that capability was
 * negotiated. The allowlist gate uses the same exact-match list search.
 */
#include "connect/core/dispatch.hpp"

#include <algorithm>

namespace korva::connect::core {

namespace {
std::optional<std::string_view> required_capability_view(std::string_view op) {
  // A tools op is its own capability id: "tools.search" is allowed only if "tools.search" itself
  // was negotiated.
  if (op.starts_with("tools.")) return op;
  if (op == "check" || op == "upsert" || op == "relate" || op == "promote" || op == "assemble") {
    return kCapabilityBaseline;
  }
  if (op == "project" || op == "compute") return kCapabilityComputable;
  if (op == "extract") return kCapabilityExtraction;
  return std::nullopt;
}

bool contains(std::span<const std::string> list, std::string_view s) {
  return std::any_of(list.begin(), list.end(), [s](const std::string& e) { return e == s; });
}
}  // namespace

std::optional<std::string> required_capability(std::string_view op) {
  if (auto cap = required_capability_view(op)) return std::string(*cap);
  return std::nullopt;
}

bool dispatch_allowed(std::string_view op, std::span<const std::string> negotiated_capabilities) {
  const auto cap = required_capability_view(op);
  // An unknown op yields no capability, so it fails closed even against a long negotiated list.
  return cap && contains(negotiated_capabilities, *cap);
}

bool is_allowlisted(std::string_view peer_id, std::span<const std::string> allowlist) {
  return contains(allowlist, peer_id);
}

}  // namespace korva::connect::core
