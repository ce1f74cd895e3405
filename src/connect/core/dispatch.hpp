// The core-op capability table (protocol version 1) and the two fail-closed
// gates built on it and on the allowlist. Capability ids, ops and peer ids
// are compared byte for byte: no case folding, no trimming.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korva::connect::core {

inline constexpr std::string_view kCapabilityBaseline = "korva-baseline";
inline constexpr std::string_view kCapabilityComputable = "l2-computable";
inline constexpr std::string_view kCapabilityExtraction = "ke-extraction";
inline constexpr std::string_view kCapabilityFork = "l5-fork";
inline constexpr std::string_view kCapabilityOwnership = "ke-ownership";

// The capability an op needs: the op itself for any op starting "tools."
// (grammar unchecked here); "korva-baseline" for check, upsert, relate,
// promote, assemble; "l2-computable" for project, compute; "ke-extraction"
// for extract; none for every other op (the port ops included).
std::optional<std::string> required_capability(std::string_view op);

// True exactly when the op needs a capability and it is negotiated. An op
// without a requirement is never allowed.
bool dispatch_allowed(std::string_view op, std::span<const std::string> negotiated_capabilities);

// True exactly when the peer id is in the allowlist; an empty list admits no one.
bool is_allowlisted(std::string_view peer_id, std::span<const std::string> allowlist);

}  // namespace korva::connect::core
