// The C boundary as a host program pays for it, through the shared library:
//   ExportCall/ours: is_allowlisted with a ten-entry list, the host building
//     its argument buffers through the buffer functions as a binding does;
//     beside ExportCall/direct, the same check called in C++ (the floor: what
//     the boundary adds is the difference);
//   LoopbackSendRecv: a send on one exported loopback end and the recv of it
//     on the other, each a blocking export call on the calling thread.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "connect/core/dispatch.hpp"
#include "korva_connect.h"
#include "ratio_reporter.hpp"

namespace {

std::vector<std::string> ids() {
  std::vector<std::string> out;
  for (int i = 0; i < 10; ++i) out.push_back("12D3KooWpeer-id-number-" + std::to_string(i) + "-padding-padding-pad");
  return out;
}

std::string encoded_list(const std::vector<std::string>& list) {
  std::string s;
  auto i32 = [&](std::uint32_t v) {
    for (int b = 3; b >= 0; --b) s.push_back(static_cast<char>((v >> (8 * b)) & 0xff));
  };
  i32(static_cast<std::uint32_t>(list.size()));
  for (const auto& e : list) {
    i32(static_cast<std::uint32_t>(e.size()));
    s += e;
  }
  return s;
}

KorvaConnectByteBuffer buffer(const std::string& bytes) {
  KorvaConnectCallStatus st{0, {0, 0, nullptr}};
  return ffi_korva_connect_buffer_from_bytes(
      KorvaConnectBorrowedBytes{static_cast<int32_t>(bytes.size()), reinterpret_cast<const uint8_t*>(bytes.data())},
      &st);
}

void BM_ExportCall_ours(benchmark::State& state) {
  const auto list = ids();
  const std::string encoded = encoded_list(list);
  const std::string peer = list.back();
  for (auto _ : state) {
    KorvaConnectCallStatus st{0, {0, 0, nullptr}};
    const int8_t r = korva_connect_fn_func_is_allowlisted(buffer(encoded), buffer(peer), &st);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ExportCall_ours)->Name("ExportCall/ours");

void BM_ExportCall_direct(benchmark::State& state) {
  const auto list = ids();
  const std::string peer = list.back();
  for (auto _ : state) benchmark::DoNotOptimize(korva::connect::core::is_allowlisted(peer, list));
}
BENCHMARK(BM_ExportCall_direct)->Name("ExportCall/direct");

void BM_LoopbackSendRecv(benchmark::State& state) {
  KorvaConnectCallStatus st{0, {0, 0, nullptr}};
  const uint64_t pair = korva_connect_fn_func_loopback_transport_pair(&st);
  // Each method call consumes one reference: one for client, one for
  // server, and the one freed at the end.
  korva_connect_fn_clone_loopbacktransportpair(pair, &st);
  korva_connect_fn_clone_loopbacktransportpair(pair, &st);
  const uint64_t client = korva_connect_fn_method_loopbacktransportpair_client(pair, &st);
  const uint64_t server = korva_connect_fn_method_loopbacktransportpair_server(pair, &st);
  const std::string envelope = std::string("\0\0\0\xcc", 4) + std::string(204, 'x');
  for (auto _ : state) {
    korva_connect_fn_clone_loopbacktransport(client, &st);
    korva_connect_fn_method_loopbacktransport_send(client, buffer(envelope), &st);
    korva_connect_fn_clone_loopbacktransport(server, &st);
    KorvaConnectByteBuffer got = korva_connect_fn_method_loopbacktransport_recv(server, &st);
    ffi_korva_connect_buffer_free(got, &st);
  }
  if (st.code != 0) state.SkipWithError("a loopback call failed");
  korva_connect_fn_free_loopbacktransport(client, &st);
  korva_connect_fn_free_loopbacktransport(server, &st);
  korva_connect_fn_free_loopbacktransportpair(pair, &st);
}
BENCHMARK(BM_LoopbackSendRecv)->Name("LoopbackSendRecv");

}  // namespace

int main(int argc, char** argv) { return korva::bench::run_with_ratios(argc, argv); }
