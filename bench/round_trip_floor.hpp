// The cryptographic floor of one invoke round trip, measured in the same run
// as the round trip itself: the request and the response, each signed once
// and verified once, over the canonical bytes of messages of the sizes the
// round trip sends (the arguments echoed back as the result).
#pragma once

#include <benchmark/benchmark.h>

#include <string>

#include "connect/core/ed25519.hpp"
#include "connect/core/envelope_auth.hpp"
#include "json/value.hpp"

namespace korva::bench {

inline void round_trip_floor(benchmark::State& state, const connect::core::SigningKey& dialer,
                             const connect::core::SigningKey& server, const std::string& dialer_peer_id,
                             const std::string& op, const json::Value& args) {
  namespace core = connect::core;
  core::InvokeRequestSignInput request;
  request.session_id = "connect-responder-session-" + dialer_peer_id + "-AAAAAAAAAAAAAAAAAAAAAA";
  request.request_id = "6f1c1f0e-8d2a-4f5b-9a53-0b6f2d6f1e11";
  request.op = op;
  json::Object payload;
  payload.insert_or_assign("arguments", args);
  request.payload = json::Value(payload);
  core::InvokeResponseSignInput response;
  response.session_id = request.session_id;
  response.request_id = request.request_id;
  json::Object result;
  result.insert_or_assign("result", args);
  response.body = json::Value(result);
  const std::string request_bytes = core::canonical_signed_bytes(request);
  const std::string response_bytes = core::canonical_signed_bytes(response);
  const core::VerifyingKey vd = core::VerifyingKey::from_bytes(dialer.public_key()).value();
  const core::VerifyingKey vs = core::VerifyingKey::from_bytes(server.public_key()).value();
  for (auto _ : state) {
    const core::SignatureBytes s1 = dialer.sign(request_bytes);
    benchmark::DoNotOptimize(vd.verify(request_bytes, s1));
    const core::SignatureBytes s2 = server.sign(response_bytes);
    benchmark::DoNotOptimize(vs.verify(response_bytes, s2));
  }
}

}  // namespace korva::bench
