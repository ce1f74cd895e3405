// A fault during a blocking export never reaches the host as a crash: it
// comes back as the call's declared error. Provoked here the one way a host
// can: the runtime cannot be built (no address space left for its threads'
// stacks), in a fresh process whose runtime does not exist yet. A later call
// builds it.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "session.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KORVA_ABI_SANITIZED 1
#endif
#endif

namespace korva::abi_test {
namespace {

// The process's current address-space size in bytes.
rlim_t address_space_in_use() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return static_cast<rlim_t>(std::stoull(line.substr(7))) * 1024;
  }
  return 0;
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::_Exit(1);
}

// Runs in the child process; exits 0 when every expectation holds.
void runtime_build_failure_then_recovery() {
  install_tables();
  Status st = ok_status();
  const uint64_t router = KC(korva_connect_fn_func_new_multi_peer_router_ffi)(&st);  // needs no runtime
  if (router == 0) fail("no router");
  const uint64_t pair = KC(korva_connect_fn_func_loopback_transport_pair)(&st);
  const uint64_t end = KC(korva_connect_fn_method_loopbacktransportpair_client)(pair, &st);

  rlimit saved{};
  getrlimit(RLIMIT_AS, &saved);
  rlimit tight = saved;
  tight.rlim_cur = address_space_in_use() + (1 << 20);  // no room for a 2 MiB thread stack
  if (setrlimit(RLIMIT_AS, &tight) != 0) fail("setrlimit failed");

  // A blocking method: "INTERNAL_ERROR" with kind "panic" and the fault's text.
  KC(korva_connect_fn_clone_multipeerrouterffi)(router, &st);
  KC(korva_connect_fn_method_multipeerrouterffi_get_host_capability_manifest)(router, &st);
  if (st.code != 1) fail("manifest: status " + std::to_string(st.code));
  FfiErr e = read_ffi_error(st);
  if (e.a != "INTERNAL_ERROR" || e.kind != "panic" || e.wire_code ||
      e.message.rfind("building the runtime failed: ", 0) != 0)
    fail("manifest: " + e.a + " " + e.message);

  // A constructor: the same, and the host transport is released.
  TransportPair t = transport_pair();
  st = ok_status();
  KC(korva_connect_fn_func_connect_responder_ffi)(t.hb, Enc().text(std::string(32, 's')).buffer(),
                                                   make_buffer(manifest_json("h", {})), text_list({}),
                                                   Enc().i32(0).buffer(), none(), none(), &st);
  if (st.code != 1) fail("responder: status " + std::to_string(st.code));
  e = read_ffi_error(st);
  if (e.a != "INTERNAL_ERROR" || e.kind != "panic") fail("responder: " + e.a + " " + e.message);
  if (Hosts::get().frees(t.hb) != 1) fail("responder: transport not released once");

  // A loopback end: TransportError::Io "internal panic: ...".
  st = ok_status();
  KC(korva_connect_fn_method_loopbacktransport_send)(end, Enc().text("m").buffer(), &st);
  if (st.code != 1) fail("send: status " + std::to_string(st.code));
  Dec d(take_error(st));
  if (d.i32() != 2 || d.text().rfind("internal panic: building the runtime failed", 0) != 0) fail("send: text");

  // With room again, the next blocking call builds the runtime.
  if (setrlimit(RLIMIT_AS, &saved) != 0) fail("restoring the limit failed");
  st = ok_status();
  TextOutcome m = text_outcome(KC(korva_connect_fn_method_multipeerrouterffi_get_host_capability_manifest)(router, &st), st);
  if (!m.text || m.text->find("multi-peer-router") == std::string::npos) fail("no manifest after recovery");
  std::_Exit(0);
}

TEST(Faults, ARuntimeThatCannotBeBuiltIsAnInternalErrorAndALaterCallBuildsIt) {
#ifdef KORVA_ABI_SANITIZED
  GTEST_SKIP() << "a sanitizer's own reservations defeat the address-space limit";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: its runtime is not built yet
  EXPECT_EXIT(runtime_build_failure_then_recovery(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korva::abi_test
