// Capability token proofs: a statement of the capabilities an issuer grants
// a subject for an audience. The library only carries a proof (written under
// an invoke request's "auth", where the request signature covers it); it
// neither reads nor checks one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace korva::connect::core {

struct CapabilityClaims {
  std::string iss;
  std::string sub;
  std::string aud;
  std::vector<std::string> capabilities;
  std::uint64_t exp = 0;
  std::optional<std::uint64_t> iat;
  std::optional<std::string> jti;
  bool operator==(const CapabilityClaims&) const = default;
};

struct CapabilityTokenProof {
  std::uint64_t v = 0;
  CapabilityClaims claims;
  std::string sig;

  // {"claims": {...}, "sig": ..., "v": ...}; "iat" and "jti" only when
  // present, never null; "capabilities" always, also when empty.
  json::Value to_json_value() const;
  bool operator==(const CapabilityTokenProof&) const = default;
};

}  // namespace korva::connect::core
