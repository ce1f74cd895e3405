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

}  // namespace

BENCHMARK(sign_envelope)->Name("sign/request_1k/ours");
BENCHMARK(sign_bare)->Name("sign/request_1k/bare_ed25519");
BENCHMARK(verify_envelope)->Name("verify/request_1k/ours");
BENCHMARK(verify_bare)->Name("verify/request_1k/bare_ed25519");
BENCHMARK(verify_envelope_key_bytes)->Name("verify/request_1k/key_bytes_each_call");

int main(int argc, char** argv) { return korva::bench::run_with_ratios(argc, argv); }
