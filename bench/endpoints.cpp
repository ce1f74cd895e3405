// Two hosts in one process over the loopback pair (a dialing RemoteAdapter
// and a serving ConnectResponder):
//  - round_trip: one tool call, dialer -> responder's tool handler -> result,
//    beside its cryptographic floor measured in the same run: two
//    signatures and two verifications of messages of the same sizes (the
//    request and the response). Goal: at most 1.3x the floor.
//  - throughput: the same number of calls over 8 sessions with 4 calls in
//    flight each, beside one session with one call in flight. Goal: at
//    least 5x with 8 workers (the worker count is reported).
//  - idle_sessions: 1,000 established idle sessions: resident memory growth
//    per session and the thread count before and after. Goals: at most
//    32 KiB per session; the thread count does not grow with the sessions.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "connect/core/envelope_auth.hpp"
#include "connect/core/hello_crypto.hpp"
#include "connect/dial/handshake.hpp"
#include "connect/transport/loopback.hpp"
#include "connect/dial/remote_adapter.hpp"
#include "connect/serve/responder.hpp"
#include "connect/runtime/rt.hpp"
#include "json/canonical.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"
#include "ratio_reporter.hpp"
#include "round_trip_floor.hpp"
#include "run_counts.hpp"

namespace {

using namespace korva;
using namespace korva::connect;
using remote::ConnectResponder;
using remote::RemoteAdapter;

remote::Seed seed_of(std::uint8_t fill) {
  remote::Seed s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(fill + i * 7);
  return s;
}

struct Identity {
  explicit Identity(std::uint8_t fill) : seed(seed_of(fill)), signer(core::HelloSigner::from_seed(seed).value()) {}
  remote::Seed seed;
  core::HelloSigner signer;
};

const Identity& dialer() {
  static const Identity id(1);
  return id;
}
const Identity& server() {
  static const Identity id(100);
  return id;
}

schemas::HostCapabilityManifest manifest(std::string_view host) {
  return schemas::from_text<schemas::HostCapabilityManifest>(
             R"({"capabilities":["korva-baseline","tools.bench.echo"],"extensions":{},"host_id":")" +
             std::string(host) + R"(","namespaces":[],"roles":[],"schema_version":1})")
      .value();
}

remote::ToolHandler echo() {
  return remote::ToolHandler([](json::Value args) -> rt::Async<remote::ToolHandler::Outcome> {
    return [](json::Value a) -> rt::Async<remote::ToolHandler::Outcome> { co_return a; }(std::move(args));
  });
}

struct Session {
  std::shared_ptr<ConnectResponder> responder;
  std::shared_ptr<RemoteAdapter> adapter;
  void close() {
    adapter->close_session("local shutdown");
    responder->close_session("local shutdown");
  }
};

Session open_session() {
  auto [client, server_end] = remote::loopback_transport_pair();
  Session s;
  s.responder = remote::connect_responder(server_end, server().seed, manifest("server"), {dialer().signer.peer_id()},
                                          {{dialer().signer.peer_id(), dialer().signer.key().public_key()}}, nullptr,
                                          std::nullopt);
  (void)s.responder->register_tool_handler("tools.bench.echo", echo());
  auto dialed = rt::block_on(remote::connect_remote_adapter(client, dialer().seed, manifest("dialer"),
                                                            server().signer.key().public_key(),
                                                            {server().signer.peer_id()}, std::nullopt, std::nullopt));
  if (!dialed.ok()) throw std::runtime_error("dial failed: " + dialed.error().message);
  s.adapter = std::move(dialed).value();
  while (s.responder->state() != remote::RemoteAdapterState::Established) std::this_thread::yield();
  return s;
}

// About 250 bytes of arguments: a small but realistic tool call.
json::Value arguments() {
  return json::parse(R"({"query":"knowledge entries about the item in question","limit":25,"filters":)"
                     R"({"entry_types":["person","place","event"],"since":"2024-01-01T00:00:00Z"},)"
                     R"("include_relations":true,"page_token":null})")
      .value();
}

rt::Async<void> call_once(std::shared_ptr<RemoteAdapter> adapter, json::Value args) {
  auto r = co_await adapter->invoke_tool("tools.bench.echo", std::move(args));
  if (!r.ok()) throw std::runtime_error("call failed: " + r.error().message);
}

rt::Async<void> call_many(std::shared_ptr<RemoteAdapter> adapter, json::Value args, int n);

// The caller is a task on the runtime (as the router or another endpoint
// calls) that runs the benchmark's loop itself: one iteration is one call.
// The CPU column is that of the whole process (both hosts) per call.
rt::Async<void> call_per_iteration(std::shared_ptr<RemoteAdapter> adapter, json::Value args,
                                   benchmark::State* state) {
  for (auto _ : *state) co_await call_once(adapter, args);
}

void round_trip_ours(benchmark::State& state) {
  Session s = open_session();
  const json::Value args = arguments();
  const bench::RunCounts start = bench::RunCounts::now();
  auto task = rt::spawn(call_per_iteration(s.adapter, args, &state));
  if (!rt::block_on(task.join()).ok()) throw std::runtime_error("caller failed");
  bench::RunCounts::report(state, start, static_cast<double>(state.iterations()));
  s.close();
}

// The caller is a host thread that blocks on each call (as every exported
// call does): adds the wake-up of that thread to each round trip.
void round_trip_from_host_thread(benchmark::State& state) {
  Session s = open_session();
  const json::Value args = arguments();
  const bench::RunCounts start = bench::RunCounts::now();
  for (auto _ : state) rt::block_on(call_once(s.adapter, args));
  bench::RunCounts::report(state, start, static_cast<double>(state.iterations()));
  s.close();
}

// The same run's cost of the round trip's signatures: the request and the
// response, each signed once and verified once, over the canonical bytes of
// messages of the sizes the round trip sends.
void round_trip_crypto_floor(benchmark::State& state) {
  bench::round_trip_floor(state, dialer().signer.key(), server().signer.key(), dialer().signer.peer_id(),
                          "tools.bench.echo", arguments());
}

BENCHMARK(round_trip_ours)->Name("round_trip/ours")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(round_trip_from_host_thread)->Name("round_trip/from_host_thread")->UseRealTime();
BENCHMARK(round_trip_crypto_floor)->Name("round_trip/crypto_floor")->UseRealTime();

// ---- throughput ----------------------------------------------------------

constexpr int kCallsPerIteration = 256;

rt::Async<void> call_many(std::shared_ptr<RemoteAdapter> adapter, json::Value args, int n) {
  for (int i = 0; i < n; ++i) co_await call_once(adapter, args);
}

// `sessions` sessions, each with `in_flight` sequential callers; the
// iteration makes kCallsPerIteration calls in all.
void throughput(benchmark::State& state, int sessions, int in_flight) {
  std::vector<Session> open;
  for (int i = 0; i < sessions; ++i) open.push_back(open_session());
  const json::Value args = arguments();
  const int per_caller = kCallsPerIteration / (sessions * in_flight);
  const bench::RunCounts start = bench::RunCounts::now();
  for (auto _ : state) {
    std::vector<rt::Task<void>> callers;
    for (Session& s : open) {
      for (int c = 0; c < in_flight; ++c) callers.push_back(rt::spawn(call_many(s.adapter, args, per_caller)));
    }
    for (auto& t : callers) {
      if (!rt::block_on(t.join()).ok()) throw std::runtime_error("caller failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kCallsPerIteration);
  bench::RunCounts::report(state, start, static_cast<double>(state.iterations() * kCallsPerIteration));
  state.counters["workers"] = static_cast<double>(rt::runtime().worker_count());
  for (Session& s : open) s.close();
}

BENCHMARK_CAPTURE(throughput, eight_sessions, 8, 4)->Name("throughput/ours")->UseRealTime();
BENCHMARK_CAPTURE(throughput, one_session_one_call, 1, 1)->Name("throughput/one_session_one_call")->UseRealTime();

// ---- idle sessions -------------------------------------------------------

long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

void idle_sessions(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  open_session().close();  // the runtime and every lazily made table exist before measuring
  for (auto _ : state) {
    const long rss_before = resident_bytes();
    const int threads_before = thread_count();
    std::vector<Session> open;
    open.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) open.push_back(open_session());
    const long rss_after = resident_bytes();
    state.counters["bytes_per_session"] = static_cast<double>(rss_after - rss_before) / n;
    state.counters["threads_before"] = threads_before;
    state.counters["threads_after"] = thread_count();
    for (Session& s : open) s.close();
  }
}

BENCHMARK(idle_sessions)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return korva::bench::run_with_ratios(argc, argv); }
