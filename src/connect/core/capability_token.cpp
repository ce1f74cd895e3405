/*
 * Builds the JSON object form of a capability token proof, nesting the claims under "claims".
 */
#include "connect/core/capability_token.hpp"

namespace korva::connect::core {

json::Value CapabilityTokenProof::to_json_value() const {
  json::Array caps;
  caps.reserve(claims.capabilities.size());
  for (const auto& c : claims.capabilities) caps.emplace_back(c);

  json::Object c;
  c.insert_or_assign("iss", claims.iss);
  c.insert_or_assign("sub", claims.sub);
  c.insert_or_assign("aud", claims.aud);
  c.insert_or_assign("capabilities", std::move(caps));
  c.insert_or_assign("exp", claims.exp);
  // An unset iat or jti leaves no key at all, so an absent claim is never written as null.
  if (claims.iat) c.insert_or_assign("iat", *claims.iat);
  if (claims.jti) c.insert_or_assign("jti", *claims.jti);

  json::Object proof;
  proof.insert_or_assign("v", v);
  proof.insert_or_assign("claims", std::move(c));
  proof.insert_or_assign("sig", sig);
  return proof;
}

}  // namespace korva::connect::core
