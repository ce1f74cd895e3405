// The dialing side's invoke round trip over the in-memory loopback: an
// adapter calls a tool on an echo peer that verifies each request and signs
// its response. Its floor, in the same run: the two signatures and two
// verifications every round trip needs, done back to back.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "connect/core/envelope_auth.hpp"
#include "connect/core/hello_crypto.hpp"
#include "connect/core/peer_id.hpp"
#include "connect/remote/handshake.hpp"
#include "connect/remote/loopback.hpp"
#include "connect/runtime/rt.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"
#include "ratio_reporter.hpp"
#include "schemas/engine/codec.hpp"

namespace korva::bench {
namespace {

using namespace korva::connect;

// Fills byte i with fill + i, truncated to 8 bits; fill 100 gives 100, 101, 102 and so on. Seeds
// therefore differ by fill and are the same on every run.
remote::SigningSecret seed_of(std::uint8_t fill) {
  remote::SigningSecret s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(fill + i);
  return s;
}

// Both keys are built once; any fill other than 1 yields the server key, so key(100) is the
// server's.
const core::SigningKey& key(std::uint8_t fill) {
  static const core::SigningKey dialer = core::SigningKey::from_seed(seed_of(1)).value();
  static const core::SigningKey server = core::SigningKey::from_seed(seed_of(100)).value();
  return fill == 1 ? dialer : server;
}

// The host string is pasted into the JSON text unescaped, so it must not contain quotes or
// backslashes.
schemas::HostCapabilityManifest manifest(const char* host) {
  return schemas::from_text<schemas::HostCapabilityManifest>(
             std::string(R"({"capabilities":["korva-baseline"],"extensions":{},"host_id":")") + host +
             R"(","namespaces":["korva"],"roles":[],"schema_version":1})")
      .value();
}

// Parsed anew on each call, so every loop iteration that calls it pays for a small parse.
json::Value arguments() {
  return json::parse(R"({"entry_id":"entry-0001","text":"a short argument text of about one hundred bytes ......"})")
      .value();
}

// The peer: answers the handshake, then echoes every request's arguments.
rt::Async<void> echo_peer(std::shared_ptr<remote::Transport> t) {
  const std::string dialer_id = core::derive_peer_id_from_ed25519_pubkey(key(1).public_key());
  const std::string server_id = core::derive_peer_id_from_ed25519_pubkey(key(100).public_key());
  // The first message on the transport is the dialer's hello; its nonce is bound into the signed
  // reply below.
  auto hello = json::parse((co_await t->recv()).value()).value();
  // A fresh nonce per connection: the dialing side remembers every accepted one.
  static std::atomic<int> connections{0};
  // The first connection gets "bench-server-nonce-1000", the next one "...1001".
  const std::string nonce = "bench-server-nonce-" + std::to_string(1000 + connections.fetch_add(1));
  auto reply = core::sign_hello_ed25519(seed_of(100), nonce, manifest("server"),
                                        std::string_view(hello.get("nonce")->as_string()))
                   .value();
  (void)co_await t->send(schemas::to_compact(reply));
  // "bench-session" must match the session id that each request is verified against in the loop
  // below.
  core::SessionSignInput session{"bench-session", dialer_id, server_id, {"korva-baseline"}, 0,
                                 json::DateTime{2024, 1, 2, 3, 4, 5, 0}};
  (void)co_await t->send(schemas::to_compact(core::authenticate_session(key(100), std::move(session), {})));
  // The loop ends when a receive fails or a request fails verification, which ends the coroutine.
  for (;;) {
    auto bytes = co_await t->recv();
    if (!bytes.ok()) co_return;
    json::Value request = json::parse(*bytes).value();
    if (!core::verify_invoke_request_auth(key(1).public_key(), request, "bench-session").ok()) co_return;
    core::InvokeResponseSignInput in;
    in.session_id = "bench-session";
    // The request id and sequence are copied from the request, so the response answers that
    // request.
    in.request_id = request.get("request_id")->as_string();
    in.sequence = static_cast<std::int64_t>(request.get("sequence")->as_u64());
    json::Object body;
    // The request's arguments are echoed unchanged as the result.
    body.insert_or_assign("result", *request.get("payload")->get("arguments"));
    in.body = json::Value(std::move(body));
    (void)co_await t->send(schemas::to_compact(core::authenticate_invoke_response(key(100), std::move(in), {})));
  }
}

// Spawns the peer on the server end, then blocks until the handshake finishes; the dialer expects
// the server's public key and a one-entry list holding the server's peer id. A failed connect
// throws with the error's message.
std::shared_ptr<remote::RemoteAdapter> connected() {
  auto [client, server] = remote::loopback_transport_pair();
  rt::spawn_detached(echo_peer(server));
  auto r = rt::block_on(remote::connect_remote_adapter(
      client, seed_of(1), manifest("dialer"), key(100).public_key(),
      {core::derive_peer_id_from_ed25519_pubkey(key(100).public_key())}, 5000, std::nullopt));
  if (!r.ok()) throw std::runtime_error(r.error().message);
  return std::move(r).value();
}

void invoke_round_trip(benchmark::State& state) {
  auto adapter = connected();
  for (auto _ : state) {
    // Each iteration waits for one complete request and its signed response; UseRealTime at
    // registration makes wall time the figure, so time spent waiting on the peer is counted.
    auto r = rt::block_on(adapter->invoke_tool("tools.bench.echo", arguments()));
    if (!r.ok()) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  adapter->close_session("local shutdown");
}

// Sign and verify a request, then sign and verify its response.
void signatures_only(benchmark::State& state) {
  // The same work as one round trip's cryptography, using the same keys, but with no transport and
  // no peer.
  for (auto _ : state) {
    json::Object payload;
    payload.insert_or_assign("arguments", arguments());
    core::InvokeRequestSignInput req{"bench-session", "00000000-0000-4000-8000-000000000000", "tools.bench.echo",
                                     json::Value(std::move(payload)), 7, std::nullopt};
    json::Value request = schemas::to_value(core::authenticate_invoke_request(key(1), std::move(req), {}));
    if (!core::verify_invoke_request_auth(key(1).public_key(), request, "bench-session").ok()) state.SkipWithError("request");
    // It uses the request's id and sequence 7, as the echo peer would copy them.
    core::InvokeResponseSignInput in{"bench-session", "00000000-0000-4000-8000-000000000000", 7, json::Value(nullptr)};
    json::Object body;
    body.insert_or_assign("result", arguments());
    in.body = json::Value(std::move(body));
    json::Value response = schemas::to_value(core::authenticate_invoke_response(key(100), std::move(in), {}));
    if (!core::verify_invoke_response_auth(key(100).public_key(), response, "bench-session").ok()) state.SkipWithError("response");
  }
}

// Both names share the stem "invoke/tool_round_trip", so the reporter prints the floor's time
// divided by the round trip's time.
BENCHMARK(invoke_round_trip)->Name("invoke/tool_round_trip/ours")->UseRealTime();
BENCHMARK(signatures_only)->Name("invoke/tool_round_trip/signatures_floor");

}  // namespace
}  // namespace korva::bench

int main(int argc, char** argv) { return korva::bench::run_with_ratios(argc, argv); }
