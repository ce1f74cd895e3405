// Two host processes, each loading the shared library, over a Unix
// socketpair: each host's transport frames every message with a 4-byte
// big-endian length. The dialer calls a tool of the responder, the responder
// calls a tool of the dialer, and the dialer's close is seen by the
// responder. This is how a real host uses the library; none of the framing
// is the library's.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "session.hpp"
#include "socket_io.hpp"

extern char** environ;

namespace korva::abi_test {
namespace {

constexpr const char* kDone = "tools.dialer.done";

// ----- the host's transport over one socket ---------------------------------

struct SocketTransport : HostObject {
  explicit SocketTransport(int f) : fd(f) {}
  int fd;
  std::mutex send_mutex;  // one whole frame at a time
};

void socket_send(uint64_t h, Buffer envelope, void*, Status* st) {
  const std::string message = Dec(take_arg(envelope)).text();
  Call<SocketTransport> t(h);
  if (!t) return answer_fault(st, "released");
  const std::string frame = Enc().text(message).str();  // length prefix, then the bytes
  std::lock_guard lock(t->send_mutex);
  if (!write_all(t->fd, frame.data(), frame.size())) answer_error(st, Enc().i32(1).str());
}

void socket_recv(uint64_t h, Buffer* out, Status* st) {
  Call<SocketTransport> t(h);
  if (!t) return answer_fault(st, "released");
  char prefix[4];
  if (!read_all(t->fd, prefix, 4)) return answer_error(st, Enc().i32(1).str());
  const auto n = static_cast<std::size_t>(Dec(std::string(prefix, 4)).i32());
  std::string message(n, '\0');
  if (!read_all(t->fd, message.data(), n)) return answer_error(st, Enc().i32(1).str());
  *out = Enc().text(message).buffer();
}

void socket_close(uint64_t h, void*, Status*) {
  Call<SocketTransport> t(h);
  if (t) ::shutdown(t->fd, SHUT_RDWR);  // a waiting recv here, and the peer's, see the end
}

const KorvaConnectTransportVTable kSocketTable{transport_free, host_clone, socket_send, socket_recv, socket_close};

// ----- the two roles, each in a process of its own --------------------------

// Set once a host's tool has been called.
struct Pinged {
  std::mutex m;
  std::condition_variable cv;
  bool yes = false;
};

void run_dialer(int fd, const Identity& me, const Identity& peer) {
  KC(korva_connect_fn_init_callback_vtable_transport)(&kSocketTable);
  KC(korva_connect_fn_init_callback_vtable_toolhandler)(&kToolTable);
  auto pinged = std::make_shared<Pinged>();
  const uint64_t transport = Hosts::get().add(std::make_shared<SocketTransport>(fd));
  Status st = ok_status();
  Obj adapter = adapter_obj(KC(korva_connect_fn_func_connect_remote_adapter_ffi)(
      transport, Enc().text(me.seed).buffer(), make_buffer(manifest_json("dialer", all_capabilities())),
      Enc().text(peer.public_key).buffer(), text_list({peer.peer_id}), some_u64(10000), &st));
  ASSERT_EQ(st.code, 0) << (st.code == 1 ? read_ffi_error(st).message : take_error(st));
  ASSERT_EQ(register_on(adapter, false, kPing,
                        tool([](const std::string& args, Buffer* out, Status*) {
                          answer_text(out, "{\"pong\":" + args + "}");
                        })),
            0);
  // The responder calls this once it has the ping's answer.
  ASSERT_EQ(register_on(adapter, false, kDone, tool([pinged](const std::string&, Buffer* out, Status*) {
                                                   answer_text(out, "null");
                                                   std::lock_guard lock(pinged->m);
                                                   pinged->yes = true;
                                                   pinged->cv.notify_all();
                                                 })),
            0);

  auto r = invoke_on_adapter(adapter, kEcho, R"({"from":"dialer"})");
  ASSERT_TRUE(r.text) << r.error.message;
  EXPECT_EQ(*r.text, R"({"echo":{"from":"dialer"}})");

  // The responder calls back; then this side closes.
  std::unique_lock lock(pinged->m);
  ASSERT_TRUE(pinged->cv.wait_for(lock, 30s, [&] { return pinged->yes; })) << "the responder never finished";
  lock.unlock();
  KC(korva_connect_fn_method_remoteadapterffi_close)(adapter.use(), &st);
  EXPECT_EQ(adapter_state(adapter), "Closed");
  adapter.reset();
  EXPECT_EQ(Hosts::get().frees(transport), 1);  // released by the free
  EXPECT_EQ(Hosts::get().violations(), std::vector<std::string>{});
}

void run_responder(int fd, const Identity& me, const Identity& peer) {
  KC(korva_connect_fn_init_callback_vtable_transport)(&kSocketTable);
  KC(korva_connect_fn_init_callback_vtable_toolhandler)(&kToolTable);
  const uint64_t transport = Hosts::get().add(std::make_shared<SocketTransport>(fd));
  Status st = ok_status();
  Enc keys;
  keys.i32(1).text(peer.peer_id).text(peer.public_key);
  Obj responder = responder_obj(KC(korva_connect_fn_func_connect_responder_ffi)(
      transport, Enc().text(me.seed).buffer(), make_buffer(manifest_json("responder", all_capabilities())),
      text_list({peer.peer_id}), keys.buffer(), none(), some_u64(10000), &st));
  ASSERT_EQ(st.code, 0) << (st.code == 1 ? read_ffi_error(st).message : take_error(st));
  // The dialer registers its tool before it calls ours: once our tool has
  // been called, the dialer's can be.
  auto called = std::make_shared<Pinged>();
  ASSERT_EQ(register_on(responder, true, kEcho, tool([called](const std::string& args, Buffer* out, Status*) {
                                                  answer_text(out, "{\"echo\":" + args + "}");
                                                  std::lock_guard lock(called->m);
                                                  called->yes = true;
                                                  called->cv.notify_all();
                                                })),
            0);
  {
    std::unique_lock lock(called->m);
    ASSERT_TRUE(called->cv.wait_for(lock, 30s, [&] { return called->yes; })) << "the dialer never called";
  }
  EXPECT_EQ(responder_state(responder), "Established");

  auto back = invoke_on_responder(responder, kPing, R"({"from":"responder"})");
  ASSERT_TRUE(back.text) << back.error.message;
  EXPECT_EQ(*back.text, R"({"pong":{"from":"responder"}})");

  // The dialer closes once told so: the end of its stream closes us. The
  // answer to this last call may or may not arrive before the close.
  auto done = invoke_on_responder(responder, kDone, "{}");
  EXPECT_TRUE(done.text || done.error.kind == "session_closed" || done.error.kind == "transport") << done.error.message;
  EXPECT_TRUE(becomes([&] { return responder_state(responder); }, "Closed", 30s));
  KC(korva_connect_fn_method_connectresponderffi_close)(responder.use(), &st);
  responder.reset();
  EXPECT_EQ(Hosts::get().frees(transport), 1);  // released by the free
  EXPECT_EQ(Hosts::get().violations(), std::vector<std::string>{});
}

// The child's entry: runs only when the parent started this process for a role.
TEST(SocketHosts, Role) {
  const char* role = std::getenv("KORVA_ABI_SOCKET_ROLE");
  const char* fd = std::getenv("KORVA_ABI_SOCKET_FD");
  if (role == nullptr || fd == nullptr) GTEST_SKIP() << "runs only as one of the two host processes";
  const Identity dialer = identity(11), responder = identity(97);
  if (std::string(role) == "dialer") {
    run_dialer(std::atoi(fd), dialer, responder);
  } else {
    run_responder(std::atoi(fd), responder, dialer);
  }
}

// Starts this test program again for `role` on `fd`; the child does not
// keep `other` (the peer's end), so the peer's end closing is its end.
pid_t spawn_role(const char* role, int fd, int other) {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return -1;
  exe[n] = '\0';
  std::string filter = "--gtest_filter=SocketHosts.Role";
  char* argv[] = {exe, filter.data(), nullptr};
  std::vector<std::string> env_strings = {std::string("KORVA_ABI_SOCKET_ROLE=") + role,
                                          "KORVA_ABI_SOCKET_FD=" + std::to_string(fd)};
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (auto& s : env_strings) env.push_back(s.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, other);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe, &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The exit status of `pid`, waiting at most `limit`; -1 (and the child
// killed) when it does not end in time.
int wait_for(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

TEST(SocketHosts, TwoProcessesCallEachOtherOverAFramedSocketpair) {
  if (std::getenv("KORVA_ABI_SOCKET_ROLE") != nullptr) GTEST_SKIP();
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);  // inherited by the children
  const pid_t dialer = spawn_role("dialer", fds[0], fds[1]);
  const pid_t responder = spawn_role("responder", fds[1], fds[0]);
  close(fds[0]);
  close(fds[1]);
  ASSERT_GT(dialer, 0);
  ASSERT_GT(responder, 0);
  EXPECT_EQ(wait_for(dialer, 60s), 0) << "the dialing process failed (its output is above)";
  EXPECT_EQ(wait_for(responder, 60s), 0) << "the serving process failed (its output is above)";
}

}  // namespace
}  // namespace korva::abi_test
