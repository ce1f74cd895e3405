// One tool call, dialer to responder and back, both hosts in one process.
// Each stem's "ours" is the call through the shared library's C interface,
// as a host program makes it (the arguments as JSON text, the host's tool
// handler answering on a pool thread, the result as JSON text), beside:
//   crypto_floor: two signatures and two verifications of the request's and
//     the response's sizes, the work that no call can skip. Goal: ours at
//     most 2x this with 8 workers (ratio at least 0.5);
//   cpp: the same call through the C++ endpoints over the in-memory
//     loopback pair, the tool a C++ handler.
// Stems: c_round_trip_memory, the host's transports being in-memory queues
// of its own; c_round_trip_loopback, the host's transports forwarding to the
// exported loopback ends. Each reports context switches, wake-ups and
// threads started per call (steady state: no thread per call).
//   c_throughput: 8 sessions with 4 host threads calling each, beside one
//     session with one caller, the same number of calls. Goal: at least 5x
//     with 8 workers (KORVA_RT_WORKERS).
//   c_register_unregister: a host registering an established adapter with a
//     router and unregistering it again, each pair of calls one iteration
//     (no floor beside it: its figure is for comparing builds).
#include <benchmark/benchmark.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "connect/core/ed25519.hpp"
#include "connect/core/envelope_auth.hpp"
#include "connect/core/peer_id.hpp"
#include "connect/dial/handshake.hpp"
#include "connect/transport/loopback.hpp"
#include "connect/serve/responder.hpp"
#include "connect/runtime/block_on.hpp"
#include "connect/runtime/runtime.hpp"
#include "json/canonical.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"
#include "korva_connect.h"
#include "ratio_reporter.hpp"
#include "round_trip_floor.hpp"
#include "run_counts.hpp"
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

// A host's own in-memory transports: a queue per direction (the callback
// handle is the end's index; ends live as long as the program).
struct MemoryQueue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> messages;  // each as the library encoded it
  bool closed = false;
};
struct MemoryEnd {
  std::shared_ptr<MemoryQueue> in, out;
};
std::mutex g_ends_mutex;
std::vector<MemoryEnd> g_ends;
MemoryEnd end_at(uint64_t h) {
  std::lock_guard lock(g_ends_mutex);
  return g_ends.at(h);
}
std::pair<uint64_t, uint64_t> memory_pair() {
  auto a = std::make_shared<MemoryQueue>(), b = std::make_shared<MemoryQueue>();
  std::lock_guard lock(g_ends_mutex);
  g_ends.push_back(MemoryEnd{a, b});
  g_ends.push_back(MemoryEnd{b, a});
  return {g_ends.size() - 2, g_ends.size() - 1};
}
void close_queue(MemoryQueue& q) {
  std::lock_guard lock(q.mutex);
  q.closed = true;
  q.cv.notify_all();
}
const KorvaConnectTransportVTable kMemoryTransports{
    [](uint64_t) {},
    [](uint64_t h) { return h; },
    [](uint64_t h, Buffer envelope, void*, Status*) {
      const MemoryEnd e = end_at(h);
      {
        std::lock_guard lock(e.out->mutex);
        e.out->messages.emplace_back(reinterpret_cast<const char*>(envelope.data), static_cast<std::size_t>(envelope.len));
        e.out->cv.notify_one();
      }
      release(envelope);
    },
    [](uint64_t h, Buffer* out, Status* st) {
      const MemoryEnd e = end_at(h);
      std::unique_lock lock(e.in->mutex);
      e.in->cv.wait(lock, [&] { return !e.in->messages.empty() || e.in->closed; });
      if (e.in->messages.empty()) {
        st->code = 2;  // closed: the receive fails
        return;
      }
      std::string m = std::move(e.in->messages.front());
      e.in->messages.pop_front();
      lock.unlock();
      *out = text(m);
    },
    [](uint64_t h, void*, Status*) {
      const MemoryEnd e = end_at(h);
      close_queue(*e.in);
      close_queue(*e.out);
    },
};

// Installs the transport table of `memory` transports or of forwarding ones.
void use_transports(bool memory) {
  korva_connect_fn_init_callback_vtable_transport(memory ? &kMemoryTransports : &kTransports);
}

struct CSession {
  uint64_t adapter = 0;
  uint64_t responder = 0;
  void call() const {
    Status s = ok();
    Buffer r = korva_connect_fn_method_remoteadapterffi_invoke_tool(korva_connect_fn_clone_remoteadapterffi(adapter, &s),
                                                                    text(kTool), text(kArguments), &s);
    check(s, "invoke_tool");
    benchmark::DoNotOptimize(r.data);
    release(r);
  }
  void close() const {
    Status s = ok();
    korva_connect_fn_method_remoteadapterffi_close(adapter, &s);
    korva_connect_fn_method_connectresponderffi_close(responder, &s);
  }
};

// A session through the C interface over the installed transports: the host
// handles of the two ends (memory) or the exported loopback ends.
CSession open_c_session(bool memory) {
  korva_connect_fn_init_callback_vtable_toolhandler(&kTools);
  const auto dialer_seed = seed_of(3), server_seed = seed_of(200);
  const auto dialer_key = key_of(dialer_seed), server_key = key_of(server_seed);
  const std::string dialer_id = core::derive_peer_id_from_ed25519_pubkey(dialer_key);
  const std::string server_id = core::derive_peer_id_from_ed25519_pubkey(server_key);

  Status s = ok();
  uint64_t client = 0, server = 0;
  if (memory) {
    std::tie(client, server) = memory_pair();
  } else {
    const uint64_t pair = korva_connect_fn_func_loopback_transport_pair(&s);
    client = korva_connect_fn_method_loopbacktransportpair_client(korva_connect_fn_clone_loopbacktransportpair(pair, &s),
                                                                  &s);
    server = korva_connect_fn_method_loopbacktransportpair_server(pair, &s);
  }
  std::string keys;
  be32(keys, 1);
  be32(keys, static_cast<std::uint32_t>(dialer_id.size()));
  keys += dialer_id;
  be32(keys, 32);
  keys.append(reinterpret_cast<const char*>(dialer_key.data()), 32);
  CSession c;
  c.responder = korva_connect_fn_func_connect_responder_ffi(server, byte_string(server_seed.data(), 32),
                                                            text(manifest_text("server")), one_text(dialer_id),
                                                            text(keys), absent(), absent(), &s);
  check(s, "connect_responder_ffi");
  korva_connect_fn_method_connectresponderffi_register_tool_handler(
      korva_connect_fn_clone_connectresponderffi(c.responder, &s), text(kTool), 1, &s);
  check(s, "register_tool_handler");
  c.adapter = korva_connect_fn_func_connect_remote_adapter_ffi(client, byte_string(dialer_seed.data(), 32),
                                                               text(manifest_text("dialer")),
                                                               byte_string(server_key.data(), 32), one_text(server_id),
                                                               absent(), &s);
  check(s, "connect_remote_adapter_ffi");
  return c;
}

void c_round_trip(benchmark::State& state, bool memory) {
  use_transports(memory);
  const CSession c = open_c_session(memory);
  for (int i = 0; i < 16; ++i) c.call();  // pool threads started, receives armed
  const korva::bench::RunCounts start = korva::bench::RunCounts::now();
  for (auto _ : state) c.call();
  korva::bench::RunCounts::report(state, start, static_cast<double>(state.iterations()));
  c.close();
}

// ----- the floor ----------------------------------------------------------------

// Two signatures and two verifications over the canonical bytes of a
// request and a response of this call's sizes.
void crypto_floor(benchmark::State& state) {
  const auto dialer = core::SigningKey::from_seed(seed_of(3)).value();
  const auto server = core::SigningKey::from_seed(seed_of(200)).value();
  korva::bench::round_trip_floor(state, dialer, server, core::derive_peer_id_from_ed25519_pubkey(dialer.public_key()),
                                 kTool, json::parse(kArguments).value());
}

// ----- through the C++ endpoints ---------------------------------------------------

rt::Async<korva::operations::KorvaResult<json::Value>> echo(json::Value arguments) { co_return arguments; }

void cpp_round_trip(benchmark::State& state) {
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
  const korva::bench::RunCounts start = korva::bench::RunCounts::now();
  for (auto _ : state) {
    // The arguments are read from text on each call, as the exported call
    // does; the caller is a host thread blocking on the call.
    auto r = rt::block_on(adapter->invoke_tool(kTool, json::parse(kArguments).value()));
    if (!r.ok()) throw std::runtime_error("invoke failed");
    benchmark::DoNotOptimize(json::to_compact(*r));
  }
  korva::bench::RunCounts::report(state, start, static_cast<double>(state.iterations()));
  adapter->close_session("local shutdown");
  responder->close_session("local shutdown");
}

// ----- throughput through the C interface ---------------------------------------

constexpr int kCallsPerIteration = 256;

void c_throughput(benchmark::State& state, int sessions, int in_flight) {
  use_transports(true);
  std::vector<CSession> open;
  for (int i = 0; i < sessions; ++i) open.push_back(open_c_session(true));
  const int per_caller = kCallsPerIteration / (sessions * in_flight);
  const korva::bench::RunCounts start = korva::bench::RunCounts::now();
  for (auto _ : state) {
    std::vector<std::thread> callers;
    for (const CSession& c : open) {
      for (int k = 0; k < in_flight; ++k) {
        callers.emplace_back([&c, per_caller] {
          for (int i = 0; i < per_caller; ++i) c.call();
        });
      }
    }
    for (auto& t : callers) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kCallsPerIteration);
  state.counters["workers"] = static_cast<double>(rt::runtime().worker_count());
  korva::bench::RunCounts::report(state, start, static_cast<double>(state.iterations() * kCallsPerIteration));
  state.counters["threads_per_call"] =
      state.counters["threads_per_call"] -
      static_cast<double>(sessions * in_flight) / static_cast<double>(kCallsPerIteration);
  for (const CSession& c : open) c.close();
}

// ----- registering with a router through the C interface -------------------------

void c_register_unregister(benchmark::State& state) {
  use_transports(true);
  const CSession c = open_c_session(true);
  Status s = ok();
  const uint64_t router = korva_connect_fn_func_new_multi_peer_router_ffi(&s);
  check(s, "new_multi_peer_router_ffi");
  std::string peer_id;
  for (auto _ : state) {
    Buffer id = korva_connect_fn_method_multipeerrouterffi_register_peer(
        korva_connect_fn_clone_multipeerrouterffi(router, &s), korva_connect_fn_clone_remoteadapterffi(c.adapter, &s),
        &s);
    check(s, "register_peer");
    if (peer_id.empty()) peer_id.assign(reinterpret_cast<const char*>(id.data), static_cast<std::size_t>(id.len));
    release(id);
    korva_connect_fn_method_multipeerrouterffi_unregister_peer(korva_connect_fn_clone_multipeerrouterffi(router, &s),
                                                                text(peer_id), &s);
    check(s, "unregister_peer");
  }
  korva_connect_fn_free_multipeerrouterffi(router, &s);
  c.close();
}

void register_all() {
  for (bool memory : {true, false}) {
    const std::string stem = memory ? "c_round_trip_memory" : "c_round_trip_loopback";
    benchmark::RegisterBenchmark((stem + "/ours").c_str(), [memory](benchmark::State& s) { c_round_trip(s, memory); })
        ->UseRealTime()
        ->MinTime(1.0);
    benchmark::RegisterBenchmark((stem + "/crypto_floor").c_str(), crypto_floor)->UseRealTime()->MinTime(0.5);
    benchmark::RegisterBenchmark((stem + "/cpp").c_str(), cpp_round_trip)->UseRealTime()->MinTime(1.0);
  }
  benchmark::RegisterBenchmark("c_throughput/ours", [](benchmark::State& s) { c_throughput(s, 8, 4); })->UseRealTime();
  benchmark::RegisterBenchmark("c_throughput/one_session_one_call", [](benchmark::State& s) { c_throughput(s, 1, 1); })
      ->UseRealTime();
  benchmark::RegisterBenchmark("c_register_unregister/ours", c_register_unregister)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  return korva::bench::run_with_ratios(argc, argv);
}
