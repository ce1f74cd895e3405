// A fault during a blocking export never reaches the host as a crash: it
// comes back as the call's declared error. Provoked here the one way a host
// can: the runtime cannot be built (no address space left for its threads'
// stacks), in a fresh process whose runtime does not exist yet. A later call
// builds it.
// A host that ends a library thread inside one of its callbacks (as an
// interpreter that shuts down ends every foreign thread that enters it),
// its release callbacks included, does not bring the process down either.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "session.hpp"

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

// ----- a host that ends the library's threads inside its callbacks ----------------------

// The host transports whose `recv` ends the calling thread (pthread_exit)
// once the message is taken, and how many threads it has ended: a thread is
// counted once its unwinding is through (thread-specific data is destroyed
// last).
std::atomic<uint64_t> g_ending[2];
std::atomic<int> g_threads_ended{0};
pthread_key_t g_ended_key;

void ending_recv(uint64_t h, Buffer* out, Status* st) {
  transport_recv(h, out, st);
  if (h != g_ending[0].load() && h != g_ending[1].load()) return;
  if (st->code == 0) {
    free_buffer(*out);
  } else {
    take_error(*st);
  }
  pthread_setspecific(g_ended_key, &g_ended_key);
  pthread_exit(nullptr);
}
const KorvaConnectTransportVTable kEndingTransportTable{transport_free, host_clone, transport_send, ending_recv,
                                                        transport_close};

bool threads_ended(int n) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (g_threads_ended.load() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
  return g_threads_ended.load() >= n;
}

void count_ended_threads() {
  if (pthread_key_create(&g_ended_key, [](void*) { g_threads_ended.fetch_add(1); }) != 0) fail("pthread_key_create");
}

// An established session with the echo tool; every receive after the first
// request goes through kEndingTransportTable.
void open_ending_session(Session& s) {
  count_ended_threads();
  s.open(std::nullopt, [](const Obj& r) { register_on(r, true, kEcho, echo_tool()); });
  if (responder_state(s.responder) != "Established") fail("no session");
  KC(korva_connect_fn_init_callback_vtable_transport)(&kEndingTransportTable);
  // Served: the receive that waited when the table changed was called through the old one.
  if (!invoke_on_adapter(s.adapter, kEcho, "{}").text) fail("first call not answered");
}

void host_ends_the_thread_of_a_receive() {
  Session s;
  open_ending_session(s);
  g_ending[0] = s.transports.hb;
  // The responder's receive takes the request and never returns: the
  // responder loses its transport, and the call fails instead of waiting.
  TextOutcome lost = invoke_on_adapter(s.adapter, kEcho, "{}");
  if (lost.text) fail("a call whose request was lost was answered");
  if (!threads_ended(1)) fail("the thread did not end");
  if (!becomes([&] { return responder_state(s.responder); }, "Closed")) fail("the responder did not close");
  // The runtime and its pool carry on.
  Session next;
  next.open(std::nullopt, [](const Obj& r) { register_on(r, true, kEcho, echo_tool()); });
  TextOutcome served = invoke_on_adapter(next.adapter, kEcho, "{\"n\":2}");
  if (served.text != "{\"echo\":{\"n\":2}}") fail("a later session was not served");
  next.close_all();
  s.close_all();
  std::exit(0);
}

void host_ends_receiving_threads_after_close() {
  Session s;
  open_ending_session(s);
  g_ending[0] = s.transports.ha;
  g_ending[1] = s.transports.hb;
  // Both loops wait in the host's recv (it is called only for a waiting
  // receive) when the closes come.
  const auto waiting = [&] {
    return Hosts::get().in_flight(s.transports.ha) == 1 && Hosts::get().in_flight(s.transports.hb) == 1 ? "yes"
                                                                                                        : "no";
  };
  if (!becomes(waiting, "yes")) fail("the receive loops are not waiting");
  Status st = ok_status();
  KC(korva_connect_fn_method_remoteadapterffi_close)(s.adapter.use(), &st);
  KC(korva_connect_fn_method_connectresponderffi_close)(s.responder.use(), &st);
  if (!threads_ended(2)) fail("the receiving threads did not end");
  s.adapter.reset();
  s.responder.reset();
  // The ended receiving threads held the transports: the frees released
  // them all the same before returning.
  for (uint64_t h : {s.transports.ha, s.transports.hb}) {
    if (Hosts::get().frees(h) != 1) fail("transport " + std::to_string(h) + " not released by the free");
  }
  std::exit(0);
}

// Host objects whose release (free) ends the calling thread once it has
// released the object.
std::atomic<uint64_t> g_ending_release[3];

void end_thread_if_chosen(uint64_t h) {
  for (const auto& chosen : g_ending_release) {
    if (h == chosen.load()) {
      pthread_setspecific(g_ended_key, &g_ended_key);
      pthread_exit(nullptr);
    }
  }
}
void ending_transport_free(uint64_t h) {
  transport_free(h);
  end_thread_if_chosen(h);
}
void ending_tool_free(uint64_t h) {
  tool_free(h);
  end_thread_if_chosen(h);
}
const KorvaConnectTransportVTable kEndingReleaseTransportTable{ending_transport_free, host_clone, transport_send,
                                                               transport_recv, transport_close};
const KorvaConnectToolHandlerVTable kEndingReleaseToolTable{ending_tool_free, host_clone, tool_handle};

void host_ends_the_threads_of_releases() {
  count_ended_threads();
  Session s;
  const uint64_t handler = echo_tool();
  s.open(std::nullopt, [&](const Obj& r) { register_on(r, true, kEcho, handler); });
  if (responder_state(s.responder) != "Established") fail("no session");
  KC(korva_connect_fn_init_callback_vtable_transport)(&kEndingReleaseTransportTable);
  KC(korva_connect_fn_init_callback_vtable_toolhandler)(&kEndingReleaseToolTable);
  g_ending_release[0] = s.transports.ha;
  g_ending_release[1] = s.transports.hb;
  g_ending_release[2] = handler;
  if (!invoke_on_adapter(s.adapter, kEcho, "{}").text) fail("the call was not answered");
  Status st = ok_status();
  KC(korva_connect_fn_method_remoteadapterffi_close)(s.adapter.use(), &st);
  KC(korva_connect_fn_method_connectresponderffi_close)(s.responder.use(), &st);
  // Each free releases the connection's host objects on the thread that
  // calls it, so each runs on a thread of its own that the host ends.
  for (Obj* o : {&s.adapter, &s.responder}) {
    pthread_t thread;
    if (pthread_create(
            &thread, nullptr,
            [](void* obj) -> void* {
              static_cast<Obj*>(obj)->reset();
              return nullptr;
            },
            o) != 0) {
      fail("pthread_create");
    }
    pthread_join(thread, nullptr);
  }
  for (uint64_t h : {s.transports.ha, s.transports.hb, handler}) {
    if (Hosts::get().frees_once_released(h) != 1) fail("host object " + std::to_string(h) + " not released once");
  }
  if (!threads_ended(3)) fail("the releasing threads did not end");
  // The runtime and its pool carry on, and release what the next session
  // used (through the same tables) as before.
  Session next;
  next.open(std::nullopt, [](const Obj& r) { register_on(r, true, kEcho, echo_tool()); });
  TextOutcome served = invoke_on_adapter(next.adapter, kEcho, "{\"n\":3}");
  if (served.text != "{\"echo\":{\"n\":3}}") fail("a later session was not served");
  next.close_all();
  if (!Hosts::get().violations().empty()) fail("host violations: " + Hosts::get().violations().front());
  std::exit(0);
}

TEST(Faults, AHostThatEndsALibraryThreadInsideItsCallbackDoesNotAbortTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(host_ends_the_thread_of_a_receive(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(host_ends_receiving_threads_after_close(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(host_ends_the_threads_of_releases(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korva::abi_test
