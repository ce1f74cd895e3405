// Signing and verifying a ~1 KB invoke request envelope, beside the bare
// Ed25519 sign and verify of the same canonical bytes in the same run (the
// floor: the envelope adds canonicalization, base64url and the member
// checks). Goal: the envelope costs at most 15% more than the bare operation.
//
// Envelope signing takes its input by value, as a caller that built it moves
// it in: the inputs are copied in batches outside the timed region. Verifying
// works on an already parsed value, as a receiver verifies before it reads
// any record.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "connect/core/envelope_auth.hpp"
#include "connect/core/hello_crypto.hpp"
#include "json/reader.hpp"
#include "schemas/engine/record.hpp"
#include "ratio_reporter.hpp"

namespace {

using namespace korva::connect::core;
namespace json = korva::json;

const SigningKey& signing_key() {
  static const SigningKey key = [] {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return SigningKey::from_seed(seed).value();
  }();
  return key;
}

const VerifyingKey& verifying_key() {
  static const VerifyingKey key = VerifyingKey::from_bytes(signing_key().public_key()).value();
  return key;
}

// About 1 KB of compact request text.
InvokeRequestSignInput request_input() {
  std::string args;
  for (int i = 0; i < 8; ++i) {
    if (i) args += ',';
    args += "\"field_" + std::to_string(i) + "\":{\"query\":\"knowledge entries about item " +
            std::to_string(i) + "\",\"limit\":" + std::to_string(10 + i) +
            ",\"weight\":" + std::to_string(0.25 * i) + ",\"flags\":[true,false,null]}";
  }
  InvokeRequestSignInput in;
  in.session_id = "c2Vzc2lvbi1pZC0wMTIzNDU2Nzg5";
  in.request_id = "6f1c1f0e-8d2a-4f5b-9a53-0b6f2d6f1e11";
  in.op = "tools.search.find_entries";
  in.payload = json::parse("{\"arguments\":{" + args + "}}").value();
  in.sequence = 42;
  return in;
}

void sign_envelope(benchmark::State& state) {
  const InvokeRequestSignInput in = request_input();
  const ExtensionsInput ext;
  std::vector<InvokeRequestSignInput> batch;
  std::vector<korva::schemas::ConnectInvokeRequest> out;
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == batch.size()) {
      state.PauseTiming();
      out.clear();  // results are released outside the timed region too
      batch.assign(32, in);
      next = 0;
      state.ResumeTiming();
    }
    out.push_back(authenticate_invoke_request(signing_key(), std::move(batch[next++]), ext));
  }
}

void sign_bare(benchmark::State& state) {
  const std::string bytes = canonical_signed_bytes(request_input());
  for (auto _ : state) {
    SignatureBytes sig = signing_key().sign(bytes);
    benchmark::DoNotOptimize(sig);
  }
  state.counters["canonical_bytes"] = static_cast<double>(bytes.size());
}

void verify_envelope(benchmark::State& state) {
  const json::Value msg =
      korva::schemas::to_value(authenticate_invoke_request(signing_key(), request_input(), {}));
  if (!verify_invoke_request_auth(verifying_key(), msg, "c2Vzc2lvbi1pZC0wMTIzNDU2Nzg5")) {
    state.SkipWithError("fixture does not verify");
    return;
  }
  for (auto _ : state) {
    auto r = verify_invoke_request_auth(verifying_key(), msg, "c2Vzc2lvbi1pZC0wMTIzNDU2Nzg5");
    benchmark::DoNotOptimize(r);
  }
}

// The same with the raw key bytes: the point check runs on every call. This
// is why receivers make a VerifyingKey once per peer.
void verify_envelope_key_bytes(benchmark::State& state) {
  const json::Value msg =
      korva::schemas::to_value(authenticate_invoke_request(signing_key(), request_input(), {}));
  for (auto _ : state) {
    auto r = verify_invoke_request_auth(signing_key().public_key(), msg,
                                        "c2Vzc2lvbi1pZC0wMTIzNDU2Nzg5");
    benchmark::DoNotOptimize(r);
  }
}

void verify_bare(benchmark::State& state) {
  const std::string bytes = canonical_signed_bytes(request_input());
  const SignatureBytes sig = signing_key().sign(bytes);
  for (auto _ : state) {
    bool ok = verifying_key().verify(bytes, sig);
    benchmark::DoNotOptimize(ok);
  }
}

// ---- hellos ------------------------------------------------------------------
// A hello carrying a manifest of four tools (about 1.8 KB of compact text).
// "ours" signs with a kept signer (as a side does for its lifetime) and
// verifies with a checked key; the "_from_seed" / "_key_bytes" variants take
// the raw 32 bytes per call, and their floor then includes the same key
// derivation or point check done bare.

constexpr std::string_view kHelloNonce = "aGVsbG8tbm9uY2UtMDAwMQ";
constexpr std::string_view kPeerNonce = "ZGlhbC1ub25jZS0wMDAwMDE";

korva::schemas::HostCapabilityManifest hello_manifest() {
  std::string tools;
  for (int i = 0; i < 4; ++i) {
    if (i) tools += ',';
    const std::string id = "tools.notes.tool_" + std::to_string(i);
    tools += R"({"capability_id":")" + id + R"(","description":"Searches the notes of the host by text and tag",)" +
             R"("idempotent":true,"input":{"type":"object","properties":{"query":{"type":"string"},)" +
             R"("limit":{"type":"integer","minimum":1}}},"op":")" + id +
             R"(","output":{"type":"array"},"schema_version":1})";
  }
  return korva::schemas::from_text<korva::schemas::HostCapabilityManifest>(
             R"({"authority":{"scope_key":"notes-scope"},"capabilities":["korva-baseline","l2-computable",)"
             R"("tools.notes.tool_0","tools.notes.tool_1","tools.notes.tool_2","tools.notes.tool_3"],)"
             R"("extensions":{"org":{"region":"eu","tier":2}},"host_id":"host-notes-01","namespaces":["notes"],)"
             R"("roles":["server"],"schema_version":1,"tools":[)" + tools + "]}")
      .value();
}

std::array<std::uint8_t, 32> seed_bytes() {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return seed;
}

const HelloSigner& hello_signer() {
  static const HelloSigner signer = HelloSigner::from_seed(seed_bytes()).value();
  return signer;
}

const std::string& own_peer_id() { return hello_signer().peer_id(); }

std::string hello_bytes(const korva::schemas::HostCapabilityManifest& host) {
  return canonical_hello_bytes(own_peer_id(), kHelloNonce, host, kPeerNonce);
}

void sign_hello(benchmark::State& state) {
  const auto host = hello_manifest();
  for (auto _ : state) {
    auto h = sign_hello_ed25519(hello_signer(), kHelloNonce, host, kPeerNonce);
    benchmark::DoNotOptimize(h);
  }
  state.counters["compact_bytes"] =
      static_cast<double>(korva::schemas::to_compact(*sign_hello_ed25519(hello_signer(), kHelloNonce, host, kPeerNonce)).size());
}

void sign_hello_bare(benchmark::State& state) {
  const std::string bytes = hello_bytes(hello_manifest());
  for (auto _ : state) {
    SignatureBytes sig = signing_key().sign(bytes);
    benchmark::DoNotOptimize(sig);
  }
}

void sign_hello_from_seed(benchmark::State& state) {
  const auto host = hello_manifest();
  const auto seed = seed_bytes();
  for (auto _ : state) {
    auto h = sign_hello_ed25519(seed, kHelloNonce, host, kPeerNonce);
    benchmark::DoNotOptimize(h);
  }
}

void sign_hello_from_seed_bare(benchmark::State& state) {
  const std::string bytes = hello_bytes(hello_manifest());
  const auto seed = seed_bytes();
  for (auto _ : state) {
    auto key = SigningKey::from_seed(seed);
    SignatureBytes sig = key->sign(bytes);
    benchmark::DoNotOptimize(sig);
  }
}

// The received hello, read from its transport bytes as a receiver has it.
korva::schemas::ConnectHello received_hello() {
  const auto h = sign_hello_ed25519(hello_signer(), kHelloNonce, hello_manifest(), kPeerNonce).value();
  return korva::schemas::from_bytes<korva::schemas::ConnectHello>(korva::schemas::to_compact(h)).value();
}

void verify_hello(benchmark::State& state) {
  const auto hello = received_hello();
  if (!verify_hello_ed25519(verifying_key(), own_peer_id(), hello, kPeerNonce)) {
    state.SkipWithError("fixture does not verify");
    return;
  }
  for (auto _ : state) {
    auto r = verify_hello_ed25519(verifying_key(), own_peer_id(), hello, kPeerNonce);
    benchmark::DoNotOptimize(r);
  }
}

void verify_hello_bare(benchmark::State& state) {
  const std::string bytes = hello_bytes(hello_manifest());
  const SignatureBytes sig = signing_key().sign(bytes);
  for (auto _ : state) {
    bool ok = verifying_key().verify(bytes, sig);
    benchmark::DoNotOptimize(ok);
  }
}

void verify_hello_key_bytes(benchmark::State& state) {
  const auto hello = received_hello();
  for (auto _ : state) {
    auto r = verify_hello_ed25519(signing_key().public_key(), own_peer_id(), hello, kPeerNonce);
    benchmark::DoNotOptimize(r);
  }
}

void verify_hello_key_bytes_bare(benchmark::State& state) {
  const std::string bytes = hello_bytes(hello_manifest());
  const SignatureBytes sig = signing_key().sign(bytes);
  for (auto _ : state) {
    auto key = VerifyingKey::from_bytes(signing_key().public_key());
    bool ok = key->verify(bytes, sig);
    benchmark::DoNotOptimize(ok);
  }
}

}  // namespace

BENCHMARK(sign_hello)->Name("sign/hello/ours");
BENCHMARK(sign_hello_bare)->Name("sign/hello/bare_ed25519");
BENCHMARK(sign_hello_from_seed)->Name("sign/hello_from_seed/ours");
BENCHMARK(sign_hello_from_seed_bare)->Name("sign/hello_from_seed/bare_ed25519");
BENCHMARK(verify_hello)->Name("verify/hello/ours");
BENCHMARK(verify_hello_bare)->Name("verify/hello/bare_ed25519");
BENCHMARK(verify_hello_key_bytes)->Name("verify/hello_key_bytes/ours");
BENCHMARK(verify_hello_key_bytes_bare)->Name("verify/hello_key_bytes/bare_ed25519");
BENCHMARK(sign_envelope)->Name("sign/request_1k/ours");
BENCHMARK(sign_bare)->Name("sign/request_1k/bare_ed25519");
BENCHMARK(verify_envelope)->Name("verify/request_1k/ours");
BENCHMARK(verify_bare)->Name("verify/request_1k/bare_ed25519");
BENCHMARK(verify_envelope_key_bytes)->Name("verify/request_1k/key_bytes_each_call");

int main(int argc, char** argv) { return korva::bench::run_with_ratios(argc, argv); }
