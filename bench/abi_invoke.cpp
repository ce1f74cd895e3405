// One tool call, dialer to responder and back, both hosts in one process:
//   InvokeRoundTrip/ours: through the shared library's C interface, as a host
//     program makes it: the arguments as JSON text, the host's transports
//     forwarding to the exported loopback ends, the host's tool handler
//     answering on a pool thread, the result as JSON text;
//   InvokeRoundTrip/cpp: the same call through the C++ endpoints over the
//     in-memory loopback pair, the tool a C++ handler (the floor: the signed
//     request and response, their checks and the two sessions' tasks).
// The difference is what the boundary costs per call: the guarded call and
// its buffers, the blocking facade, and four host callbacks on the blocking
// pool (send and receive on each side) plus the tool's. Both report the
// threads started and the context switches per call.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "connect/core/ed25519.hpp"
#include "connect/core/peer_id.hpp"
#include "connect/remote/handshake.hpp"
#include "connect/remote/loopback.hpp"
#include "connect/remote/responder.hpp"
#include "connect/runtime/block_on.hpp"
#include "connect/runtime/runtime.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"
#include "korva_connect.h"
#include "process_counters.hpp"
#include "ratio_reporter.hpp"
#include "schemas/engine/record.hpp"

namespace {

namespace remote = korva::connect::remote;
namespace core = korva::connect::core;
namespace json = korva::json;
namespace rt = korva::rt;
using Buffer = KorvaConnectByteBuffer;
using Status = KorvaConnectCallStatus;

constexpr const char* kTool = "tools.bench.echo";
const std::string kArguments = R"({"query":"the quick brown fox","limit":10,"flags":[true,false,null]})";

std::array<std::uint8_t, 32> seed_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(fill + 5 * i);
  return s;
}
core::PublicKeyBytes key_of(const std::array<std::uint8_t, 32>& seed) {
  return core::SigningKey::from_seed(seed).value().public_key();
}
std::string manifest_text(const char* host) {
  return std::string(R"({"capabilities":[")") + kTool + R"("],"extensions":{},"host_id":")" + host +
         R"(","namespaces":[],"roles":[],"schema_version":1})";
}

// ----- through the C interface --------------------------------------------------

Status ok() { return Status{0, Buffer{0, 0, nullptr}}; }
Buffer bytes(const void* p, std::size_t n) {
  Status s = ok();
  return ffi_korva_connect_buffer_from_bytes(KorvaConnectBorrowedBytes{static_cast<int32_t>(n),
                                                                       static_cast<const uint8_t*>(p)},
                                             &s);
}
Buffer text(const std::string& t) { return bytes(t.data(), t.size()); }
void release(Buffer b) {
  Status s = ok();
  ffi_korva_connect_buffer_free(b, &s);
}
void be32(std::string& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
Buffer byte_string(const void* p, std::size_t n) {
  std::string e;
  be32(e, static_cast<std::uint32_t>(n));
  e.append(static_cast<const char*>(p), n);
  return text(e);
}
Buffer one_text(const std::string& t) {
  std::string e;
  be32(e, 1);
  be32(e, static_cast<std::uint32_t>(t.size()));
  e += t;
  return text(e);
}
Buffer absent() { return text(std::string(1, '\0')); }

// Host transports forwarding to the exported loopback ends (the callback
// handle is the end's handle); a host tool that echoes its arguments.
uint64_t use(uint64_t end) {
  Status s = ok();
  return korva_connect_fn_clone_loopbacktransport(end, &s);
}
const KorvaConnectTransportVTable kTransports{
    [](uint64_t end) {
      Status s = ok();
      korva_connect_fn_free_loopbacktransport(end, &s);
    },
    [](uint64_t h) { return h; },
    [](uint64_t end, Buffer envelope, void*, Status* st) {
      korva_connect_fn_method_loopbacktransport_send(use(end), envelope, st);
    },
    [](uint64_t end, Buffer* out, Status* st) { *out = korva_connect_fn_method_loopbacktransport_recv(use(end), st); },
    [](uint64_t end, void*, Status* st) { korva_connect_fn_method_loopbacktransport_close(use(end), st); },
};
const KorvaConnectToolHandlerVTable kTools{
    [](uint64_t) {},
    [](uint64_t h) { return h; },
    [](uint64_t, Buffer arguments, Buffer* out, Status*) { *out = arguments; },  // hands its buffer back
};

void check(Status& s, const char* what) {
  if (s.code != 0) {
    release(s.error_buf);
    throw std::runtime_error(std::string(what) + " failed");
  }
}

void InvokeRoundTrip_ours(benchmark::State& state) {
  korva_connect_fn_init_callback_vtable_transport(&kTransports);
  korva_connect_fn_init_callback_vtable_toolhandler(&kTools);
  const auto dialer_seed = seed_of(3), server_seed = seed_of(200);
  const auto dialer_key = key_of(dialer_seed), server_key = key_of(server_seed);
  const std::string dialer_id = core::derive_peer_id_from_ed25519_pubkey(dialer_key);
  const std::string server_id = core::derive_peer_id_from_ed25519_pubkey(server_key);

  Status s = ok();
  const uint64_t pair = korva_connect_fn_func_loopback_transport_pair(&s);
  const uint64_t client =
      korva_connect_fn_method_loopbacktransportpair_client(korva_connect_fn_clone_loopbacktransportpair(pair, &s), &s);
  const uint64_t server = korva_connect_fn_method_loopbacktransportpair_server(pair, &s);
  std::string keys;
  be32(keys, 1);
  be32(keys, static_cast<std::uint32_t>(dialer_id.size()));
  keys += dialer_id;
  be32(keys, 32);
  keys.append(reinterpret_cast<const char*>(dialer_key.data()), 32);
  const uint64_t responder = korva_connect_fn_func_connect_responder_ffi(
      server, byte_string(server_seed.data(), 32), text(manifest_text("server")), one_text(dialer_id), text(keys),
      absent(), absent(), &s);
  check(s, "connect_responder_ffi");
  korva_connect_fn_method_connectresponderffi_register_tool_handler(
      korva_connect_fn_clone_connectresponderffi(responder, &s), text(kTool), 1, &s);
  check(s, "register_tool_handler");
  const uint64_t adapter = korva_connect_fn_func_connect_remote_adapter_ffi(
      client, byte_string(dialer_seed.data(), 32), text(manifest_text("dialer")), byte_string(server_key.data(), 32),
      one_text(server_id), absent(), &s);
  check(s, "connect_remote_adapter_ffi");

  const korva::bench::ProcessCounters counters;
  for (auto _ : state) {
    Buffer r = korva_connect_fn_method_remoteadapterffi_invoke_tool(korva_connect_fn_clone_remoteadapterffi(adapter, &s),
                                                                    text(kTool), text(kArguments), &s);
    check(s, "invoke_tool");
    benchmark::DoNotOptimize(r.data);
    release(r);
  }
  counters.report(state, static_cast<double>(state.iterations()));
  korva_connect_fn_method_remoteadapterffi_close(adapter, &s);
  korva_connect_fn_method_connectresponderffi_close(responder, &s);
}

// ----- through the C++ endpoints ---------------------------------------------------

rt::Async<korva::operations::KorvaResult<json::Value>> echo(json::Value arguments) { co_return arguments; }

void InvokeRoundTrip_cpp(benchmark::State& state) {
  rt::runtime();
  const auto dialer_seed = seed_of(3), server_seed = seed_of(200);
  const std::string dialer_id = core::derive_peer_id_from_ed25519_pubkey(key_of(dialer_seed));
  const std::string server_id = core::derive_peer_id_from_ed25519_pubkey(key_of(server_seed));
  auto manifest = [](const char* host) {
    return korva::schemas::from_text<korva::schemas::HostCapabilityManifest>(manifest_text(host)).value();
  };
  auto [client, server] = remote::loopback_transport_pair();
  auto responder = remote::connect_responder(server, server_seed, manifest("server"), {dialer_id},
                                             {{dialer_id, key_of(dialer_seed)}}, nullptr, std::nullopt);
  (void)responder->register_tool_handler(kTool, remote::ToolHandler([](json::Value a) { return echo(std::move(a)); }));
  auto adapter = rt::block_on(remote::connect_remote_adapter(client, dialer_seed, manifest("dialer"),
                                                             key_of(server_seed), {server_id}, std::nullopt,
                                                             std::nullopt))
                     .value();
  const korva::bench::ProcessCounters counters;
  for (auto _ : state) {
    // The arguments are read from text on each call, as the exported call does.
    auto r = rt::block_on(adapter->invoke_tool(kTool, json::parse(kArguments).value()));
    if (!r.ok()) throw std::runtime_error("invoke failed");
    benchmark::DoNotOptimize(json::to_compact(*r));
  }
  counters.report(state, static_cast<double>(state.iterations()));
  adapter->close_session("local shutdown");
  responder->close_session("local shutdown");
}

BENCHMARK(InvokeRoundTrip_ours)->Name("InvokeRoundTrip/ours")->UseRealTime()->MinTime(1.0);
BENCHMARK(InvokeRoundTrip_cpp)->Name("InvokeRoundTrip/cpp")->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) { return korva::bench::run_with_ratios(argc, argv); }
