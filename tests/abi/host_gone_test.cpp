// A host may be gone the moment its last call returns (an interpreter that
// shuts down right after its last statement). Each program below runs in a
// process of its own, as such a host: once its last call has returned, every
// callback it installed ends the process with a status of its own when the
// library enters it, and the host checks that every object it handed in has
// been released by then. The programs are the shapes real hosts end with;
// each runs many times, several processes at once, because the window in
// which a late library thread enters the host is short.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "session.hpp"

extern char** environ;

namespace korva::abi_test {
namespace {

// ----- the host, in the child process ----------------------------------------

enum Exit : int {
  kEnteredSend = 71,
  kEnteredRecv,
  kEnteredClose,
  kEnteredTransportFree,
  kEnteredToolHandle,
  kEnteredToolFree,
  kNotReleased,
  kViolation,
  kSetUpFailed,
  kThreadStarted,
};

std::atomic<bool> g_gone{false};     // the host's last call has returned
std::atomic<bool> g_no_wake{false};  // the host's close does not wake its recv

void entered(int status) {
  if (g_gone.load()) _exit(status);
}

void gone_send(uint64_t h, Buffer e, void* r, Status* st) {
  entered(kEnteredSend);
  transport_send(h, e, r, st);
}
void gone_recv(uint64_t h, Buffer* out, Status* st) {
  entered(kEnteredRecv);
  transport_recv(h, out, st);
}
void gone_close(uint64_t h, void* r, Status* st) {
  entered(kEnteredClose);
  if (!g_no_wake.load()) transport_close(h, r, st);
}
void gone_transport_free(uint64_t h) {
  entered(kEnteredTransportFree);
  transport_free(h);
}
void gone_handle(uint64_t h, Buffer a, Buffer* out, Status* st) {
  entered(kEnteredToolHandle);
  tool_handle(h, a, out, st);
}
void gone_tool_free(uint64_t h) {
  entered(kEnteredToolFree);
  tool_free(h);
}
const KorvaConnectTransportVTable kGoneTransport{gone_transport_free, host_clone, gone_send, gone_recv, gone_close};
const KorvaConnectToolHandlerVTable kGoneTool{gone_tool_free, host_clone, gone_handle};

void install_gone_tables() {
  install_tables();
  KC(korva_connect_fn_init_callback_vtable_transport)(&kGoneTransport);
  KC(korva_connect_fn_init_callback_vtable_toolhandler)(&kGoneTool);
}

// The host's end: nothing of the library may enter it from here on, and
// every object it handed in has been released.
[[noreturn]] void host_ends(const std::vector<uint64_t>& handed_in) {
  g_gone = true;
  if (::testing::Test::HasFailure()) _exit(kSetUpFailed);
  for (uint64_t h : handed_in) {
    if (Hosts::get().frees(h) != 1) _exit(kNotReleased);
  }
  if (!Hosts::get().violations().empty()) _exit(kViolation);
  std::this_thread::sleep_for(5ms);  // the window in which a late library thread would enter
  _exit(0);
}

uint64_t start_responder(const TransportPair& t, const std::vector<std::string>& allowlist) {
  const Identity server = identity(97);
  Status st = ok_status();
  const uint64_t r = KC(korva_connect_fn_func_connect_responder_ffi)(
      t.hb, Enc().text(server.seed).buffer(), make_buffer(manifest_json("server", all_capabilities())),
      text_list(allowlist), Enc().i32(0).buffer(), none(), none(), &st);
  if (st.code != 0 || r == 0) _exit(kSetUpFailed);
  return r;
}

// A responder whose handshake has not finished is dropped (freed without
// close).
[[noreturn]] void drop_handshaking_responder() {
  install_gone_tables();
  TransportPair t = transport_pair();
  Obj responder = responder_obj(start_responder(t, {}));
  responder.reset();
  host_ends({t.hb});
}

// The same responder is closed, then dropped.
[[noreturn]] void close_handshaking_responder() {
  install_gone_tables();
  TransportPair t = transport_pair();
  Obj responder = responder_obj(start_responder(t, {}));
  Status st = ok_status();
  KC(korva_connect_fn_method_connectresponderffi_close)(responder.use(), &st);
  responder.reset();
  host_ends({t.hb});
}

// A full session (dial, one tool call), dropped on both ends, closed first
// or not.
[[noreturn]] void full_session(bool close_first) {
  install_gone_tables();
  Session s;
  const uint64_t echo = echo_tool();
  s.open(std::nullopt, [&](const Obj& r) { register_on(r, true, kEcho, echo); });
  if (!invoke_on_adapter(s.adapter, kEcho, "{}").text) _exit(kSetUpFailed);
  if (close_first) {
    Status st = ok_status();
    KC(korva_connect_fn_method_remoteadapterffi_close)(s.adapter.use(), &st);
    KC(korva_connect_fn_method_connectresponderffi_close)(s.responder.use(), &st);
  }
  s.adapter.reset();
  s.responder.reset();
  host_ends({s.transports.ha, s.transports.hb, echo});
}

std::size_t threads_now() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A constructor whose argument cannot be read releases the transport it
// was handed without starting the runtime (or any thread).
[[noreturn]] void argument_failure() {
  install_gone_tables();
  TransportPair t = transport_pair();
  const std::size_t before = threads_now();
  Status st = ok_status();
  KC(korva_connect_fn_func_connect_responder_ffi)(t.hb, Enc().text(std::string(32, 's')).buffer(),
                                                   make_buffer(manifest_json("h", {})),
                                                   Enc().i32(1).i32(10).raw("abcd").buffer(),  // unreadable
                                                   Enc().i32(0).buffer(), none(), none(), &st);
  if (st.code != 2) _exit(kSetUpFailed);
  take_error(st);
  if (threads_now() != before) _exit(kThreadStarted);
  host_ends({t.hb});
}

// A host whose close does not wake its recv: the handshake fails on a
// message that is not a hello, and the library asks for no further message,
// so dropping the responder releases the transport at once.
[[noreturn]] void failed_handshake_close_does_not_wake() {
  install_gone_tables();
  g_no_wake = true;
  alarm(30);  // a free that waits for a recv that never returns ends here
  TransportPair t = transport_pair();
  Obj responder = responder_obj(start_responder(t, {}));
  {
    std::lock_guard lock(t.b->link->mutex);
    t.b->link->queues[1].push_back("not a hello");
    t.b->link->cv.notify_all();
  }
  if (!becomes([&] { return responder_state(responder); }, "Closed")) _exit(kSetUpFailed);
  responder.reset();
  host_ends({t.hb});
}

// A host transport whose `close` lets go of its own connection: it closes a
// clone of the connection, or frees the last handle of it, which the host
// kept in its transport object. The close it runs inside must not wait for
// that call, nor that call for the close.
std::atomic<uint64_t> g_letting_go_transport{0};  // the transport whose close lets go
std::atomic<uint64_t> g_close_inside{0};          // a clone of the adapter, closed there
std::atomic<uint64_t> g_free_inside{0};           // the adapter's last handle, freed there
std::atomic<bool> g_let_go_inside{false};         // that close or free has returned

void letting_go_close(uint64_t h, void* r, Status* st) {
  if (h == g_letting_go_transport.load()) {
    Status inner = ok_status();
    if (const uint64_t a = g_close_inside.exchange(0)) {
      KC(korva_connect_fn_method_remoteadapterffi_close)(a, &inner);
      g_let_go_inside = true;
    }
    if (const uint64_t a = g_free_inside.exchange(0)) {
      KC(korva_connect_fn_free_remoteadapterffi)(a, &inner);
      g_let_go_inside = true;
    }
  }
  transport_close(h, r, st);
}
const KorvaConnectTransportVTable kLettingGoTransport{transport_free, host_clone, transport_send, transport_recv,
                                                      letting_go_close};

// The host closes its adapter; the transport's close closes a clone of it.
[[noreturn]] void close_inside_transport_close() {
  install_tables();
  alarm(30);  // a close that waits for itself ends here
  Session s;
  s.open();
  KC(korva_connect_fn_init_callback_vtable_transport)(&kLettingGoTransport);  // open installs the plain one
  g_letting_go_transport = s.transports.ha;
  g_close_inside = s.adapter.use();
  Status st = ok_status();
  KC(korva_connect_fn_method_remoteadapterffi_close)(s.adapter.use(), &st);
  if (!g_let_go_inside.load()) _exit(kSetUpFailed);
  s.adapter.reset();
  s.responder.reset();
  host_ends({s.transports.ha, s.transports.hb});
}

// The host keeps its adapter's only handle in its transport object, and
// frees it in the transport's close; the peer closing the connection is all
// it takes for the library to call that close.
[[noreturn]] void free_inside_transport_close() {
  install_tables();
  alarm(30);  // a free that waits for the close it runs inside ends here
  Session s;
  s.open();
  KC(korva_connect_fn_init_callback_vtable_transport)(&kLettingGoTransport);
  g_letting_go_transport = s.transports.ha;
  g_free_inside = s.adapter.use();
  s.adapter.reset();  // the transport object's handle is the last one now
  Status st = ok_status();
  KC(korva_connect_fn_method_connectresponderffi_close)(s.responder.use(), &st);
  while (!g_let_go_inside.load()) std::this_thread::sleep_for(1ms);
  if (!Hosts::get().wait_released(s.transports.ha, 20s)) _exit(kNotReleased);
  s.responder.reset();
  host_ends({s.transports.ha, s.transports.hb});
}

// The child's entry: runs only when the parent started this process for a
// program.
TEST(HostGone, Program) {
  const char* program = std::getenv("KORVA_ABI_HOST_PROGRAM");
  if (program == nullptr) GTEST_SKIP() << "runs only as one of the host programs";
  switch (std::atoi(program)) {
    case 1: drop_handshaking_responder();
    case 2: close_handshaking_responder();
    case 3: full_session(false);
    case 4: full_session(true);
    case 5: argument_failure();
    case 6: failed_handshake_close_does_not_wake();
    case 7: close_inside_transport_close();
    case 8: free_inside_transport_close();
    default: _exit(kSetUpFailed);
  }
}

// ----- the parent -------------------------------------------------------------------

pid_t spawn_program(int program) {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return -1;
  exe[n] = '\0';
  std::string filter = "--gtest_filter=HostGone.Program";
  char* argv[] = {exe, filter.data(), nullptr};
  std::string program_env = "KORVA_ABI_HOST_PROGRAM=" + std::to_string(program);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(program_env.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);  // the test's chatter
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe, &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Exit statuses of `runs` runs of `program`, several at a time, each
// bounded: a child that has not ended after `limit` is killed (status -1).
std::map<int, int> run_program(int program, int runs, std::chrono::seconds limit = 60s) {
  std::map<int, int> statuses;
  const int parallel = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  std::map<pid_t, std::chrono::steady_clock::time_point> running;
  int started = 0;
  while (started < runs || !running.empty()) {
    while (started < runs && static_cast<int>(running.size()) < parallel) {
      const pid_t pid = spawn_program(program);
      ++started;
      if (pid <= 0) {
        ++statuses[-2];
        continue;
      }
      running[pid] = std::chrono::steady_clock::now() + limit;
    }
    int status = 0;
    const pid_t done = waitpid(-1, &status, WNOHANG);
    if (done > 0 && running.erase(done) == 1) {
      ++statuses[WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)];
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    for (auto it = running.begin(); it != running.end();) {
      if (now < it->second) {
        ++it;
        continue;
      }
      kill(it->first, SIGKILL);
      waitpid(it->first, &status, 0);
      ++statuses[-1];
      it = running.erase(it);
    }
    std::this_thread::sleep_for(1ms);
  }
  return statuses;
}

std::string describe(const std::map<int, int>& statuses) {
  std::string out;
  for (const auto& [status, count] : statuses) {
    out += "exit " + std::to_string(status) + ": " + std::to_string(count) + " runs; ";
  }
  return out + "(71-76: send, recv, close, transport free, tool handle, tool free entered after the host's last "
               "call; 77: an object not released by then; -1: did not end)";
}

#ifdef KORVA_ABI_SANITIZED
constexpr int kRuns = 40;  // each process costs the sanitizer's start-up
#else
constexpr int kRuns = 200;
#endif

struct ProgramCase {
  int program;
  const char* name;
};

TEST(HostGone, NothingOfTheLibraryEntersAHostAfterItsLastCallAndEveryObjectIsReleasedByThen) {
  if (std::getenv("KORVA_ABI_HOST_PROGRAM") != nullptr) GTEST_SKIP();
  const ProgramCase cases[] = {
      {1, "drops a responder whose handshake has not finished"},
      {2, "closes such a responder, then drops it"},
      {3, "a full session (dial, one tool call) dropped open"},
      {4, "the same, both ends closed first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto statuses = run_program(c.program, kRuns);
    EXPECT_EQ(statuses, (std::map<int, int>{{0, kRuns}})) << describe(statuses);
  }
}

TEST(HostGone, AnArgumentFailureReleasesWithoutStartingAThread) {
  if (std::getenv("KORVA_ABI_HOST_PROGRAM") != nullptr) GTEST_SKIP();
  const auto statuses = run_program(5, 1);
  EXPECT_EQ(statuses, (std::map<int, int>{{0, 1}})) << describe(statuses) << " (80: a thread was started)";
}

TEST(HostGone, AFailedHandshakeReleasesATransportWhoseCloseDoesNotWakeItsRecv) {
  if (std::getenv("KORVA_ABI_HOST_PROGRAM") != nullptr) GTEST_SKIP();
  const auto statuses = run_program(6, 3);
  EXPECT_EQ(statuses, (std::map<int, int>{{0, 3}})) << describe(statuses) << " (142: the free never returned)";
}

TEST(HostGone, ATransportCloseThatLetsGoOfItsOwnConnectionDoesNotWaitForItself) {
  if (std::getenv("KORVA_ABI_HOST_PROGRAM") != nullptr) GTEST_SKIP();
  const ProgramCase cases[] = {
      {7, "the transport's close closes a clone of its connection"},
      {8, "the transport's close frees the connection's last handle, after the peer closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto statuses = run_program(c.program, 10);
    EXPECT_EQ(statuses, (std::map<int, int>{{0, 10}})) << describe(statuses) << " (142: it waited for itself)";
  }
}

}  // namespace
}  // namespace korva::abi_test
