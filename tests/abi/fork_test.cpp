// A host may fork after it has used the library (a pool of worker
// processes). The child has copies of the parent's connection objects but
// none of the parent's threads, so every connection made before the fork is
// closed for the child: it reads "Closed", refuses every call at once, never
// reaches the parent's session, and when the child lets go of it, the child's
// copies of its host objects are released there and nothing else happens.
// The parent's session goes on as if there had been no child.
//
// Each case forks a parent whose session is in use (a thread of the parent
// keeps calling through it, so the child's copies include locks and counters
// that are held) and lets the child do one thing with what it inherited. The
// child answers with its exit status and a line of detail on a pipe; it runs
// under an alarm, and the parent kills it if it outlives its limit anyway.
//
// The host objects here are not those of host.hpp: a child must never take a
// lock that a thread of the parent may have held at the fork, and that
// registry keeps one. Each object records the process that made it, its
// releases and its running calls in atomics, and every callback entered in a
// process other than its maker's ends that process with a status of its own
// before it touches anything (a queue's lock, a socket).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session.hpp"
#include "socket_io.hpp"

#if defined(__SANITIZE_THREAD__)
#define KORVA_ABI_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVA_ABI_TSAN 1
#endif
#endif

namespace korva::abi_test {
namespace {

// ----- what a child reports -------------------------------------------------

enum Exit : int {
  kEnteredSend = 71,  // a callback of a host object made in the parent, entered in the child
  kEnteredRecv,
  kEnteredClose,
  kEnteredClone,
  kEnteredTool,
  kEnteredPorts,
  kNotClosed,    // an inherited end reads a state other than "Closed", or still has a session identity
  kNotRefused,   // a call on an inherited end did other than fail at once as a closed session
  kReleases,     // a host object released other than as expected in the child
  kOwnSession,   // the child's own new session failed
  kRouter,       // a router answered other than expected in the child
  kViolation,    // a host object called after its release, released twice, or released during a call
  kObject,       // another object made in the parent, or one made in the child, answered other than expected
};
constexpr int kHung = 128 + SIGALRM;  // the child's own alarm ended it
constexpr int kKilled = -1;           // it outlived even that, and the parent killed it

std::string meaning(int status) {
  switch (status) {
    case 0: return "passed";
    case kEnteredSend: return "the library called send of the parent's transport in the child";
    case kEnteredRecv: return "the library called recv of the parent's transport in the child";
    case kEnteredClose: return "the library called close of the parent's transport in the child";
    case kEnteredClone: return "the library called clone of a host object of the parent in the child";
    case kEnteredTool: return "the library called a tool handler of the parent in the child";
    case kEnteredPorts: return "the library called the parent's ports handler in the child";
    case kNotClosed: return "an inherited end is not closed for the child";
    case kNotRefused: return "a call on an inherited end was not refused at once as a closed session";
    case kReleases: return "host objects were not released as expected in the child";
    case kOwnSession: return "the child's own session failed";
    case kRouter: return "the router answered other than expected in the child";
    case kViolation: return "the child's host objects saw a call after release, a second release or a release "
                            "during a call";
    case kObject: return "an object answered other than expected in the child";
    case kHung: return "the child hung until its alarm";
    case kKilled: return "the child did not end, and was killed";
    default: return "the child ended otherwise";
  }
}

int g_report = -1;  // the child's end of the pipe to the parent

// Ends the child with `status`, telling the parent why.
[[noreturn]] void die(int status, const std::string& why) {
  if (g_report >= 0) {
    const char* p = why.data();
    std::size_t n = why.size();
    while (n > 0) {
      const ssize_t w = ::write(g_report, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  _exit(status);
}

// ----- host objects that a child can tell from its own ----------------------

std::atomic<int> g_called_after_release{0}, g_released_twice{0}, g_released_during_call{0};

struct HostObj {
  explicit HostObj(const char* w) : what(w) {}
  virtual ~HostObj() = default;
  const char* what;
  const pid_t maker = getpid();
  std::atomic<int> frees{0};
  std::atomic<int> running{0};  // calls inside the object now
  // While set, the object's release in its maker's process waits (bounded)
  // after counting itself: a release under way when the process forks.
  std::atomic<bool> hold_release{false};
};

// Host objects live as long as the test process (a call after release must
// still find one to count); only the thread that runs the test makes them.
template <class T>
T& make(const char* what) {
  static auto* kept = new std::vector<std::unique_ptr<HostObj>>;
  kept->push_back(std::make_unique<T>(what));
  return static_cast<T&>(*kept->back());
}
uint64_t handle(const HostObj& o) { return reinterpret_cast<uint64_t>(&o); }
HostObj* object(uint64_t h) { return reinterpret_cast<HostObj*>(h); }

// One call into a host object.
template <class T>
class Entered {
 public:
  Entered(uint64_t h, int if_inherited) : o_(static_cast<T*>(object(h))) {
    if (o_->maker != getpid()) die(if_inherited, std::string("the ") + o_->what + ", made in the parent");
    ++o_->running;
    if (o_->frees.load() != 0) ++g_called_after_release;
  }
  ~Entered() { --o_->running; }
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;
  T* operator->() const { return o_; }

 private:
  T* o_;
};

void release(uint64_t h) {
  HostObj* o = object(h);
  // A call of the parent's that was running at the fork is not running here.
  if (o->maker == getpid() && o->running.load() != 0) ++g_released_during_call;
  if (o->frees.fetch_add(1) != 0) ++g_released_twice;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (o->maker == getpid() && o->hold_release.load() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
uint64_t clone_host(uint64_t h) {
  Entered<HostObj> e(h, kEnteredClone);
  return h;
}

// A transport over the in-test queues of host.hpp, or over one end of a
// socketpair, framed with a 4-byte big-endian length.
struct Transport : HostObj {
  using HostObj::HostObj;
  std::shared_ptr<Link> link;
  int side = 0;
  int fd = -1;
  std::mutex send_mutex;  // one whole frame at a time
};

void transport_send_(uint64_t h, Buffer envelope, void*, Status* st) {
  Entered<Transport> t(h, kEnteredSend);
  const std::string message = Dec(take(envelope)).text();
  if (t->fd >= 0) {
    const std::string frame = Enc().text(message).str();
    std::lock_guard lock(t->send_mutex);
    if (!write_all(t->fd, frame.data(), frame.size())) answer_error(st, Enc().i32(1).str());
    return;
  }
  std::lock_guard lock(t->link->mutex);
  if (t->link->closed) return answer_error(st, Enc().i32(1).str());
  t->link->queues[1 - t->side].push_back(message);
  t->link->cv.notify_all();
}

void transport_recv_(uint64_t h, Buffer* out, Status* st) {
  Entered<Transport> t(h, kEnteredRecv);
  std::string message;
  if (t->fd >= 0) {
    char prefix[4];
    if (!read_all(t->fd, prefix, 4)) return answer_error(st, Enc().i32(1).str());
    message.resize(static_cast<std::size_t>(Dec(std::string(prefix, 4)).i32()));
    if (!read_all(t->fd, message.data(), message.size())) return answer_error(st, Enc().i32(1).str());
  } else {
    std::unique_lock lock(t->link->mutex);
    auto& q = t->link->queues[t->side];
    t->link->cv.wait(lock, [&] { return t->link->closed || !q.empty(); });
    if (t->link->closed) return answer_error(st, Enc().i32(1).str());
    message = std::move(q.front());
    q.pop_front();
  }
  *out = Enc().text(message).buffer();
}

void transport_close_(uint64_t h, void*, Status*) {
  Entered<Transport> t(h, kEnteredClose);
  if (t->fd >= 0) {
    ::shutdown(t->fd, SHUT_RDWR);  // a waiting recv here, and the peer's, see the end
    return;
  }
  std::lock_guard lock(t->link->mutex);
  t->link->closed = true;
  t->link->cv.notify_all();
}

struct Tool : HostObj {
  using HostObj::HostObj;
  std::function<void(const std::string& arguments, Buffer* out, Status* st)> answer;
};

void tool_handle_(uint64_t h, Buffer arguments, Buffer* out, Status* st) {
  Entered<Tool> t(h, kEnteredTool);
  t->answer(take(arguments), out, st);
}

const std::string kEntry =
    R"({"body":{},"canonical_name":"c","entry_id":"e1","entry_type":"t","extensions":{},"schema_version":1,"status":"active"})";

// Serves get_knowledge_entry (always kEntry) and declines every other port.
struct Ports : HostObj {
  using HostObj::HostObj;
};
void ports_declined(Status* st) {
  answer_error(st, ffi_rejected("CAPABILITY_PORT_MISSING", "not served here"));
}
void ports_get_entry(uint64_t h, Buffer id, Buffer* out, Status*) {
  Entered<Ports> p(h, kEnteredPorts);
  take(id);
  answer_text(out, kEntry);
}
void ports_0(uint64_t h, Buffer*, Status* st) {
  Entered<Ports> p(h, kEnteredPorts);
  ports_declined(st);
}
void ports_1(uint64_t h, Buffer a, Buffer*, Status* st) {
  Entered<Ports> p(h, kEnteredPorts);
  take(a);
  ports_declined(st);
}
void ports_2(uint64_t h, Buffer a, Buffer b, Buffer*, Status* st) {
  Entered<Ports> p(h, kEnteredPorts);
  take(a);
  take(b);
  ports_declined(st);
}

const KorvaConnectTransportVTable kTransports{release, clone_host, transport_send_, transport_recv_,
                                              transport_close_};
const KorvaConnectToolHandlerVTable kTools{release, clone_host, tool_handle_};
const KorvaConnectPortsHandlerVTable kPorts{release, clone_host, ports_get_entry, ports_2, ports_1,
                                            ports_2, ports_1,    ports_1,         ports_1, ports_1,
                                            ports_0, ports_1,    ports_1,         ports_1, ports_1};

void install_fork_tables() {
  KC(korva_connect_fn_init_callback_vtable_transport)(&kTransports);
  KC(korva_connect_fn_init_callback_vtable_toolhandler)(&kTools);
  KC(korva_connect_fn_init_callback_vtable_portshandler)(&kPorts);
}

Tool& make_tool(const char* what, std::function<void(const std::string&, Buffer*, Status*)> answer) {
  Tool& t = make<Tool>(what);
  t.answer = std::move(answer);
  return t;
}

// ----- answers read without gtest (the child reports by exit status) --------

struct Answer {
  int status = 0;
  std::string text;  // the result (status 0) or the fault (status 2)
  FfiErr error;      // status 1
};
Answer answer_of(Buffer b, Status& st) {
  Answer a;
  a.status = st.code;
  if (st.code == 0) {
    a.text = take(b);
  } else if (st.code == 1) {
    a.error = read_ffi_error(st);
  } else {
    a.text = take_error(st);
  }
  return a;
}
// The same for a call without a result.
Answer answer_of(Status& st) {
  if (st.code == 0) return Answer{};
  return answer_of(Buffer{0, 0, nullptr}, st);
}
std::string show(const Answer& a) {
  if (a.status == 0) return "succeeded with " + a.text;
  if (a.status != 1) return "status " + std::to_string(a.status) + ": " + a.text;
  const FfiErr& e = a.error;
  return "FfiError variant " + std::to_string(e.variant) + " " + e.a + " \"" + e.message + "\" kind " +
         e.kind.value_or("(absent)") + " wire_code " + e.wire_code.value_or("(absent)");
}
// Empty when `a` is the refusal of a connection made in the parent.
std::string closed_mismatch(const Answer& a) {
  const FfiErr& e = a.error;
  const bool ok = a.status == 1 && e.variant == 2 && e.a == "INTERNAL_ERROR" && e.kind == "session_closed" &&
                  !e.wire_code && e.message == "connect session closed: the connection was made in the parent process";
  return ok ? "" : show(a);
}

Answer invoke_adapter(const Obj& a, const char* id, const std::string& args) {
  Status st = ok_status();
  Buffer b = KC(korva_connect_fn_method_remoteadapterffi_invoke_tool)(a.use(), make_buffer(id), make_buffer(args), &st);
  return answer_of(b, st);
}
Answer invoke_responder(const Obj& r, const char* id, const std::string& args) {
  Status st = ok_status();
  Buffer b =
      KC(korva_connect_fn_method_connectresponderffi_invoke_tool)(r.use(), make_buffer(id), make_buffer(args), &st);
  return answer_of(b, st);
}
Answer get_entry(const Obj& a) {
  Status st = ok_status();
  Buffer b = KC(korva_connect_fn_method_remoteadapterffi_get_knowledge_entry)(a.use(), make_buffer("e1"), &st);
  return answer_of(b, st);
}
Answer register_tool(const Obj& o, bool responder, const char* id, const Tool& t) {
  Status st = ok_status();
  if (responder) {
    KC(korva_connect_fn_method_connectresponderffi_register_tool_handler)(o.use(), make_buffer(id), handle(t), &st);
  } else {
    KC(korva_connect_fn_method_remoteadapterffi_register_tool_handler)(o.use(), make_buffer(id), handle(t), &st);
  }
  return answer_of(st);
}

// ----- one session, both ends in this process --------------------------------

enum class Carrier { Queues, Socket };

const Identity& dialer_identity() {
  static const Identity id = identity(11);
  return id;
}
const Identity& server_identity() {
  static const Identity id = identity(97);
  return id;
}

// Long enough that a call which went out waits for the child's alarm
// instead of failing with a time-out of its own.
constexpr uint64_t kInvokeTimeoutMs = 120000;

struct Pair {
  Transport* dialer_transport = nullptr;
  Transport* server_transport = nullptr;
  Tool* echo = nullptr;  // served by the responder
  Tool* ping = nullptr;  // served by the dialer
  Ports* ports = nullptr;
  Obj responder, adapter;
  int fds[2] = {-1, -1};

  Pair() = default;
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  ~Pair() { close_fds(); }

  std::vector<HostObj*> dialer_end() const { return {dialer_transport, ping}; }
  std::vector<HostObj*> server_end() const { return {server_transport, echo, ports}; }

  // Opens the session and makes one call through it: empty, or what failed.
  std::string open(Carrier carrier) {
    install_fork_tables();
    dialer_transport = &make<Transport>("dialer's transport");
    server_transport = &make<Transport>("responder's transport");
    if (carrier == Carrier::Socket) {
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return "socketpair failed";
      dialer_transport->fd = fds[0];
      server_transport->fd = fds[1];
    } else {
      auto link = std::make_shared<Link>();
      dialer_transport->link = server_transport->link = link;
      server_transport->side = 1;
    }
    echo = &make_tool("responder's echo tool", [](const std::string& args, Buffer* out, Status*) {
      answer_text(out, "{\"echo\":" + args + "}");
    });
    ping = &make_tool("dialer's ping tool", [](const std::string& args, Buffer* out, Status*) {
      answer_text(out, "{\"pong\":" + args + "}");
    });
    ports = &make<Ports>("responder's ports handler");

    const Identity& dialer = dialer_identity();
    const Identity& server = server_identity();
    Status st = ok_status();
    Enc keys;
    keys.i32(1).text(dialer.peer_id).text(dialer.public_key);
    const uint64_t r = KC(korva_connect_fn_func_connect_responder_ffi)(
        handle(*server_transport), Enc().text(server.seed).buffer(),
        make_buffer(manifest_json("server", all_capabilities())), text_list({dialer.peer_id}), keys.buffer(),
        Enc().u8(1).u64(handle(*ports)).buffer(), some_u64(kInvokeTimeoutMs), &st);
    if (st.code != 0) return "the responder: " + show(answer_of(st));
    responder = responder_obj(r);
    if (auto a = register_tool(responder, true, kEcho, *echo); a.status != 0) return "register echo: " + show(a);
    const uint64_t d = KC(korva_connect_fn_func_connect_remote_adapter_ffi)(
        handle(*dialer_transport), Enc().text(dialer.seed).buffer(),
        make_buffer(manifest_json("dialer", all_capabilities())), Enc().text(server.public_key).buffer(),
        text_list({server.peer_id}), some_u64(kInvokeTimeoutMs), &st);
    if (st.code != 0) return "the dial: " + show(answer_of(st));
    adapter = adapter_obj(d);
    if (auto a = register_tool(adapter, false, kPing, *ping); a.status != 0) return "register ping: " + show(a);
    if (!becomes([&] { return responder_state(responder); }, "Established")) return "the responder never established";
    if (auto a = invoke_adapter(adapter, kEcho, "{}"); a.text != R"({"echo":{}})") return "the first call " + show(a);
    return "";
  }

  // One call of each kind through the session: empty, or what failed.
  std::string three_calls() const {
    if (auto a = invoke_adapter(adapter, kEcho, R"({"n":1})"); a.text != R"({"echo":{"n":1}})") {
      return "the dialer's call " + show(a);
    }
    if (auto a = invoke_responder(responder, kPing, R"({"n":2})"); a.text != R"({"pong":{"n":2}})") {
      return "the responder's call " + show(a);
    }
    if (auto a = get_entry(adapter); a.text != kEntry) return "the port call " + show(a);
    const std::string states = adapter_state(adapter) + "/" + responder_state(responder);
    if (states != "Established/Established") return "the ends read " + states;
    return "";
  }

  // Closes and frees both ends: empty when every host object of the session
  // has then been released exactly once.
  std::string close_all() {
    Status st = ok_status();
    KC(korva_connect_fn_method_remoteadapterffi_close)(adapter.use(), &st);
    KC(korva_connect_fn_method_connectresponderffi_close)(responder.use(), &st);
    adapter.reset();
    responder.reset();
    close_fds();
    std::string out;
    for (const auto& end : {dialer_end(), server_end()}) {
      for (const HostObj* o : end) {
        if (o->frees.load() != 1) {
          out += std::string("the ") + o->what + " released " + std::to_string(o->frees.load()) + " times; ";
        }
      }
    }
    return out;
  }

  void close_fds() {
    for (int& fd : fds) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
};

std::string violations() {
  const int a = g_called_after_release.load(), b = g_released_twice.load(), c = g_released_during_call.load();
  if (a + b + c == 0) return "";
  return std::to_string(a) + " calls after release, " + std::to_string(b) + " second releases, " +
         std::to_string(c) + " releases during a call";
}

// ----- the parent's load ------------------------------------------------------

enum class Through { Nothing, Dialer, Responder };

// A thread of the parent calling through one end of the session, back to
// back, so that a fork lands while the library's threads are inside the
// session's host calls.
class Load {
 public:
  Load(const Pair& s, Through through) : s_(s), through_(through) {
    if (through_ != Through::Nothing) thread_ = std::thread([this] { run(); });
  }
  ~Load() { (void)stop(); }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  // Waits (bounded) until a few calls have been made.
  bool busy() const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (through_ != Through::Nothing && calls_.load() < 3) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Ends the calls: empty when every call succeeded.
  std::string stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return failures_ == 0 ? "" : std::to_string(failures_) + " failed calls, the first " + first_failure_;
  }
 private:
  void run() {
    while (!stop_.load()) {
      in_call_ = true;
      const Answer a = through_ == Through::Dialer ? invoke_adapter(s_.adapter, kEcho, R"({"load":1})")
                                                   : invoke_responder(s_.responder, kPing, R"({"load":1})");
      in_call_ = false;
      const char* want = through_ == Through::Dialer ? R"({"echo":{"load":1}})" : R"({"pong":{"load":1}})";
      if (a.text != want && failures_++ == 0) first_failure_ = show(a);
      ++calls_;
    }
  }
  const Pair& s_;
  const Through through_;
  std::thread thread_;
  std::atomic<bool> stop_{false}, in_call_{false};
  std::atomic<int> calls_{0};
  int failures_ = 0;  // the thread's own until it is joined
  std::string first_failure_;
};

// Closes both ends of the parent's session if its checks have not ended by
// the deadline: every call still waiting on the session then ends, and the
// test fails with a message instead of waiting out the calls' time-out.
class Watchdog {
 public:
  Watchdog(const Pair& s, std::chrono::seconds limit)
      : thread_([this, &s, limit] {
          std::unique_lock lock(mutex_);
          if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
          fired_ = true;
          Status st = ok_status();
          KC(korva_connect_fn_method_remoteadapterffi_close)(s.adapter.use(), &st);
          KC(korva_connect_fn_method_connectresponderffi_close)(s.responder.use(), &st);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  bool fired() const { return fired_.load(); }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;  // last: starts once the members above exist
};

// ----- the child ---------------------------------------------------------------

enum class Does { Nothing, Reads, Calls, Closes, Frees, ClosesThenFrees, OwnSession, Routes };

struct Case {
  Does does;
  const char* name;
};
const Case kCases[] = {
    {Does::Nothing, "does nothing"},
    {Does::Reads, "reads the state and identity of both ends"},
    {Does::Calls, "calls methods of both ends"},
    {Does::Closes, "closes both ends"},
    {Does::Frees, "frees every handle of both ends"},
    {Does::ClosesThenFrees, "closes both ends, then frees them"},
    {Does::OwnSession, "opens a session of its own beside them"},
    {Does::Routes, "uses and frees the parent's router, and registers the dialer with its own"},
};

void expect_closed(const Pair& s) {
  if (const auto st = adapter_state(s.adapter); st != "Closed") die(kNotClosed, "the adapter reads " + st);
  if (const auto st = responder_state(s.responder); st != "Closed") die(kNotClosed, "the responder reads " + st);
  using Getter = KorvaConnectByteBuffer(uint64_t, KorvaConnectCallStatus*);
  struct Field {
    const char* name;
    Getter* get;
    const Obj& end;
  };
  const Field identities[] = {
      {"the adapter's session_id", KC(korva_connect_fn_method_remoteadapterffi_session_id), s.adapter},
      {"the adapter's remote_peer_id", KC(korva_connect_fn_method_remoteadapterffi_remote_peer_id), s.adapter},
      {"the adapter's remote_manifest", KC(korva_connect_fn_method_remoteadapterffi_remote_manifest), s.adapter},
      {"the responder's session_id", KC(korva_connect_fn_method_connectresponderffi_session_id), s.responder},
      {"the responder's remote_peer_id", KC(korva_connect_fn_method_connectresponderffi_remote_peer_id), s.responder},
      {"the responder's remote_manifest", KC(korva_connect_fn_method_connectresponderffi_remote_manifest),
       s.responder},
  };
  for (const auto& i : identities) {
    Status st = ok_status();
    const Answer a = answer_of(i.get(i.end.use(), &st), st);
    if (a.status != 0 || a.text != std::string(1, '\0')) die(kNotClosed, std::string(i.name) + " " + show(a));
  }
}

void expect_refused(const Pair& s) {
  // A handler made here: a refused registration releases it at once, and it
  // is never called.
  auto register_refused = [](const Obj& end, bool responder) {
    Tool* t = &make_tool("child's refused tool",
                         [](const std::string&, Buffer*, Status*) { die(kNotRefused, "a refused handler was called"); });
    Answer a = register_tool(end, responder, "tools.child.added", *t);
    if (t->frees.load() != 1) {
      die(kReleases, std::string(responder ? "the responder" : "the adapter") + " kept a refused handler");
    }
    return a;
  };
  struct Refused {
    const char* name;
    std::function<Answer()> call;
  };
  const Refused calls[] = {
      {"the adapter's invoke_tool", [&] { return invoke_adapter(s.adapter, kEcho, "{}"); }},
      {"the responder's invoke_tool", [&] { return invoke_responder(s.responder, kPing, "{}"); }},
      {"the adapter's get_knowledge_entry", [&] { return get_entry(s.adapter); }},
      {"the adapter's register_tool_handler", [&] { return register_refused(s.adapter, false); }},
      {"the responder's register_tool_handler", [&] { return register_refused(s.responder, true); }},
  };
  for (const auto& c : calls) {
    if (const auto m = closed_mismatch(c.call()); !m.empty()) die(kNotRefused, std::string(c.name) + ": " + m);
  }
}

void close_both(const Pair& s) {
  Status st = ok_status();
  KC(korva_connect_fn_method_remoteadapterffi_close)(s.adapter.use(), &st);
  KC(korva_connect_fn_method_connectresponderffi_close)(s.responder.use(), &st);
}

// Both ends have been closed or freed: each host object of an end is
// released exactly once, here, also when a thread of the parent was calling
// through that end at the fork (its reference stays in the child's copy,
// held by a thread that is not there, so the child's frees are not the last).
void expect_released(const Pair& s) {
  for (bool dialer : {true, false}) {
    for (const HostObj* o : dialer ? s.dialer_end() : s.server_end()) {
      const int n = o->frees.load();
      if (n != 1) {
        die(kReleases, std::string("the ") + o->what + " released " + std::to_string(n) + " times in the child");
      }
    }
  }
}

// Empty when `a` is a list of strings with no item.
std::string empty_list_mismatch(const Answer& a) {
  if (a.status == 0 && a.text == std::string(4, '\0')) return "";
  return show(a);
}

// The router made in the parent is closed for the child, as its
// connections are: no peers, every call refused, unregistering does nothing,
// and its free lets go of the host objects of the connection it held a
// share of (the dialer's), though the child still holds the adapter.
void route(Pair& s, Obj& router) {
  Status st = ok_status();
  const Answer peers = answer_of(KC(korva_connect_fn_method_multipeerrouterffi_list_peers)(router.use(), &st), st);
  if (const auto m = empty_list_mismatch(peers); !m.empty()) die(kRouter, "the parent's router lists " + m);
  st = ok_status();
  const Answer routed = answer_of(KC(korva_connect_fn_method_multipeerrouterffi_invoke_tool)(
                                      router.use(), make_buffer(kEcho), make_buffer("{}"), &st),
                                  st);
  if (const auto m = closed_mismatch(routed); !m.empty()) die(kRouter, "the parent's router routed: " + m);
  st = ok_status();
  const Answer manifests = answer_of(
      KC(korva_connect_fn_method_multipeerrouterffi_list_peer_host_capability_manifests)(router.use(), &st), st);
  if (const auto m = closed_mismatch(manifests); !m.empty()) die(kRouter, "the parent's router's manifests: " + m);
  st = ok_status();
  KC(korva_connect_fn_method_multipeerrouterffi_unregister_peer)(router.use(),
                                                                  make_buffer(server_identity().peer_id), &st);
  if (st.code != 0) die(kRouter, "unregister_peer on the parent's router " + show(answer_of(st)));
  Status made = ok_status();
  Obj own = router_obj(KC(korva_connect_fn_func_new_multi_peer_router_ffi)(&made));
  if (made.code != 0) die(kRouter, "no router of the child's own");
  Status reg = ok_status();
  const Answer registered =
      answer_of(KC(korva_connect_fn_method_multipeerrouterffi_register_peer)(own.use(), s.adapter.use(), &reg), reg);
  if (const auto m = closed_mismatch(registered); !m.empty()) die(kRouter, "registering the inherited adapter: " + m);
  own.reset();
  router.reset();
  for (const HostObj* o : s.dialer_end()) {
    if (const int n = o->frees.load(); n != 1) {
      die(kReleases, std::string("after the router's free, the ") + o->what + " released " + std::to_string(n) +
                         " times in the child");
    }
  }
}

[[noreturn]] void child(Does does, Carrier carrier, Pair& s, Obj& router) {
  switch (does) {
    case Does::Nothing:
      break;
    case Does::Reads:
      expect_closed(s);
      break;
    case Does::Calls:
      expect_refused(s);
      break;
    case Does::Closes:
      close_both(s);
      expect_released(s);
      break;
    case Does::ClosesThenFrees:
      close_both(s);
      [[fallthrough]];
    case Does::Frees:
      s.adapter.reset();
      s.responder.reset();
      expect_released(s);
      break;
    case Does::OwnSession: {
      Pair own;
      if (auto e = own.open(carrier); !e.empty()) die(kOwnSession, e);
      if (auto e = own.close_all(); !e.empty()) die(kOwnSession, e);
      break;
    }
    case Does::Routes:
      route(s, router);
      s.adapter.reset();
      s.responder.reset();
      expect_released(s);
      break;
  }
  for (const auto& end : {s.dialer_end(), s.server_end()}) {
    for (const HostObj* o : end) {
      if (o->frees.load() > 1) die(kReleases, std::string("the ") + o->what + " released twice in the child");
    }
  }
  if (const auto v = violations(); !v.empty()) die(kViolation, v);
  _exit(0);
}

#ifdef KORVA_ABI_SANITIZED
constexpr int kRuns = 3;
constexpr unsigned kChildAlarm = 30;
#else
constexpr int kRuns = 6;
constexpr unsigned kChildAlarm = 10;
#endif
constexpr auto kChildLimit = std::chrono::seconds(kChildAlarm + 20);  // the parent's, beyond the child's alarm

struct ChildEnd {
  int status = 0;
  std::string detail;
};

// Forks; the child runs `body` (which ends it) under its alarm. The parent
// waits (bounded) for the child's pipe to close, then for the child.
ChildEnd fork_child(const std::function<void()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {kKilled, "pipe failed"};
  const pid_t pid = ::fork();
  if (pid < 0) return {kKilled, "fork failed"};
  if (pid == 0) {
    ::close(pipe_fds[0]);
    g_report = pipe_fds[1];
    alarm(kChildAlarm);
    body();
    _exit(0);
  }
  ::close(pipe_fds[1]);
  ChildEnd end;
  const auto deadline = std::chrono::steady_clock::now() + kChildLimit;
  bool ended = false;
  while (!ended) {
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{pipe_fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[512];
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ended = true;  // every copy of the write end is closed: the child has ended
    if (n > 0) end.detail.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!ended) {
    end.status = kKilled;
  } else {
    end.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return end;
}

void run_cases(Carrier carrier) {
  // The runs differ in what the parent's load thread calls through while it
  // forks: nothing, the dialer, the responder. A sanitized build forks an
  // idle parent only: the sanitizer's allocator of this toolchain takes no
  // lock around fork, so a child forked while another thread allocates can
  // find that allocator locked for good (seen once in CI: a child that
  // opened its own session hung). The release runs fork under load.
#ifdef KORVA_ABI_SANITIZED
  const Through loads[] = {Through::Nothing};
#else
  const Through loads[] = {Through::Nothing, Through::Dialer, Through::Responder};
#endif
  for (const Case& c : kCases) {
    for (int run = 0; run < kRuns; ++run) {
      const Through through = loads[run % std::size(loads)];
      const std::string where = std::string("the child ") + c.name + " (run " + std::to_string(run) + ", the load " +
                                (through == Through::Nothing  ? "idle"
                                 : through == Through::Dialer ? "calling through the dialer"
                                                              : "calling through the responder") +
                                ")";
      SCOPED_TRACE(where);
      Pair s;
      ASSERT_EQ(s.open(carrier), "");
      Obj router;
      if (c.does == Does::Routes) {
        Status st = ok_status();
        router = router_obj(KC(korva_connect_fn_func_new_multi_peer_router_ffi)(&st));
        const Answer id =
            answer_of(KC(korva_connect_fn_method_multipeerrouterffi_register_peer)(router.use(), s.adapter.use(), &st),
                      st);
        ASSERT_EQ(id.text, server_identity().peer_id) << show(id);
      }
      Load load(s, through);
      ASSERT_TRUE(load.busy()) << "the load thread made no calls";

      const ChildEnd end = fork_child([&] { child(c.does, carrier, s, router); });

      std::string load_calls, parent_calls;
      bool stopped_answering = false;
      {
        Watchdog dog(s, std::chrono::seconds(60));
        load_calls = load.stop();
        router.reset();
        parent_calls = s.three_calls();
        stopped_answering = dog.fired();
      }
      const std::string releases = s.close_all();
      EXPECT_EQ(end.status, 0) << "exit " << end.status << ": " << meaning(end.status)
                               << (end.detail.empty() ? "" : ": " + end.detail);
      EXPECT_EQ(load_calls, "") << "the parent's load calls, during and after the child";
      EXPECT_EQ(parent_calls, "") << "the parent's session after the child";
      EXPECT_FALSE(stopped_answering) << "the parent's session stopped answering; it was closed to end the test";
      EXPECT_EQ(releases, "") << "the parent's releases";
      EXPECT_EQ(violations(), "") << "in the parent";
      // One failing run tells it; the others would fail (and wait) alike.
      if (end.status != 0 || !load_calls.empty() || !parent_calls.empty() || !releases.empty()) break;
    }
  }
}

#ifdef KORVA_ABI_TSAN
#define KORVA_SKIP_UNDER_TSAN() GTEST_SKIP() << "ThreadSanitizer does not support fork with threads running"
#else
#define KORVA_SKIP_UNDER_TSAN() (void)0
#endif

TEST(Fork, InheritedConnectionsAreClosedForTheChildOverQueues) {
  KORVA_SKIP_UNDER_TSAN();
  run_cases(Carrier::Queues);
}

TEST(Fork, InheritedConnectionsAreClosedForTheChildOverASocketpair) {
  KORVA_SKIP_UNDER_TSAN();
  run_cases(Carrier::Socket);
}

// ----- a release under way at the fork --------------------------------------

// Replacing a tool handler releases the one it replaces, on the thread that
// replaced it. A child forked while that release runs must not release the
// object again (for a C host: a double free); the child's copy of it is
// simply never released.
TEST(Fork, AReleaseUnderWayAtTheForkIsNotRepeatedInTheChild) {
  KORVA_SKIP_UNDER_TSAN();
  constexpr const char* kReplaced = "tools.child.replaced";
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Pair s;
    ASSERT_EQ(s.open(Carrier::Queues), "");
    const auto answer = [](const std::string&, Buffer* out, Status*) { answer_text(out, "{}"); };
    Tool& replaced = make_tool("replaced tool", answer);
    Tool& replacing = make_tool("replacing tool", answer);
    ASSERT_EQ(register_tool(s.adapter, false, kReplaced, replaced).status, 0);
    replaced.hold_release = true;
    Answer replacing_answer;
    std::thread replacer([&] { replacing_answer = register_tool(s.adapter, false, kReplaced, replacing); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (replaced.frees.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ChildEnd end;
    const bool under_way = replaced.frees.load() == 1;
    if (under_way) {
      end = fork_child([&] {
        close_both(s);
        if (const int n = replaced.frees.load(); n != 1) {
          die(kReleases, "the replaced tool, released in the parent at the fork, has " + std::to_string(n) +
                             " releases in the child");
        }
        if (const int n = replacing.frees.load(); n != 1) {
          die(kReleases, "the replacing tool released " + std::to_string(n) + " times in the child");
        }
        expect_released(s);
        if (const auto v = violations(); !v.empty()) die(kViolation, v);
        _exit(0);
      });
    }
    replaced.hold_release = false;
    replacer.join();
    ASSERT_TRUE(under_way) << "the replaced tool's release did not start within 10 s";
    EXPECT_EQ(end.status, 0) << "exit " << end.status << ": " << meaning(end.status)
                             << (end.detail.empty() ? "" : ": " + end.detail);
    EXPECT_EQ(replacing_answer.status, 0) << show(replacing_answer);
    EXPECT_EQ(s.close_all(), "") << "the parent's releases";
    EXPECT_EQ(replaced.frees.load(), 1);
    EXPECT_EQ(replacing.frees.load(), 1);
    EXPECT_EQ(violations(), "") << "in the parent";
    if (end.status != 0) break;
  }
}

// ----- other objects made before the fork -------------------------------------

#ifdef KORVA_ABI_SANITIZED
constexpr int kChildren = 3;
#else
constexpr int kChildren = 20;
#endif

// Forks kChildren children, one after the other, while a thread of the
// parent calls `use` back to back (a sanitized build forks an idle parent:
// see run_cases), so that the fork lands while that thread is inside the
// object's calls and holds its locks. Each child runs `in_child` under its
// alarm. Empty, or the first failure.
std::string fork_while_used(const std::function<bool()>& use, const std::function<void()>& in_child) {
  if (!use()) return "the parent's first call failed";
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread load;
#ifndef KORVA_ABI_SANITIZED
  std::atomic<int> calls{0};
  load = std::thread([&] {
    while (!stop.load()) {
      if (!use()) ++failures;
      ++calls;
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (calls.load() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
#endif
  std::string out;
  for (int i = 0; i < kChildren && out.empty(); ++i) {
    const ChildEnd end = fork_child([&] {
      in_child();
      if (const auto v = violations(); !v.empty()) die(kViolation, v);
      _exit(0);
    });
    if (end.status != 0) {
      out = "child " + std::to_string(i) + ": exit " + std::to_string(end.status) + ": " + meaning(end.status) +
            (end.detail.empty() ? "" : ": " + end.detail);
    }
  }
  stop = true;
  if (load.joinable()) load.join();
  if (out.empty() && failures.load() != 0) out = std::to_string(failures.load()) + " of the parent's calls failed";
  if (out.empty() && !use()) out = "the parent's call after the children failed";
  return out;
}

// A thread of the parent routes through the router while it forks; each
// child finds the router closed (see route).
TEST(Fork, ARouterMadeInTheParentIsClosedForTheChildWhateverTheParentDoesWithIt) {
  KORVA_SKIP_UNDER_TSAN();
  Pair s;
  ASSERT_EQ(s.open(Carrier::Queues), "");
  Status st = ok_status();
  Obj router = router_obj(KC(korva_connect_fn_func_new_multi_peer_router_ffi)(&st));
  const Answer id =
      answer_of(KC(korva_connect_fn_method_multipeerrouterffi_register_peer)(router.use(), s.adapter.use(), &st), st);
  ASSERT_EQ(id.text, server_identity().peer_id) << show(id);
  std::atomic<int> turn{0};
  const auto use = [&] {
    Status call = ok_status();
    if (turn++ % 2 == 0) {
      return answer_of(KC(korva_connect_fn_method_multipeerrouterffi_invoke_tool)(
                           router.use(), make_buffer(kEcho), make_buffer("{}"), &call),
                       call)
                 .text == R"({"echo":{}})";
    }
    return answer_of(KC(korva_connect_fn_method_multipeerrouterffi_list_peers)(router.use(), &call), call).status == 0;
  };
  EXPECT_EQ(fork_while_used(use, [&] { route(s, router); }), "");
  router.reset();
  EXPECT_EQ(s.three_calls(), "");
  EXPECT_EQ(s.close_all(), "");
}

const char* const kMadeInParent = " was made in the parent process: a forked child cannot use it";

// Ends the child unless `a` is the refusal of an object made in the parent
// that has no closed form of its own: status 2, with a text that says so.
void expect_refused_as(const Answer& a, const std::string& object, const char* call) {
  if (a.status != 2 || a.text != object + kMadeInParent) die(kObject, std::string(call) + ": " + show(a));
}

Answer loopback_send(const Obj& end, const std::string& message) {
  Status st = ok_status();
  KC(korva_connect_fn_method_loopbacktransport_send)(end.use(), Enc().text(message).buffer(), &st);
  return answer_of(st);
}
Answer loopback_recv(const Obj& end) {
  Status st = ok_status();
  Buffer b = KC(korva_connect_fn_method_loopbacktransport_recv)(end.use(), &st);
  return answer_of(b, st);
}
Obj loopback_end(uint64_t h) {
  return Obj(h, KC(korva_connect_fn_clone_loopbacktransport), KC(korva_connect_fn_free_loopbacktransport));
}
struct Loopback {
  Obj pair, client, server;
  Loopback() {
    Status st = ok_status();
    pair = Obj(KC(korva_connect_fn_func_loopback_transport_pair)(&st), KC(korva_connect_fn_clone_loopbacktransportpair),
               KC(korva_connect_fn_free_loopbacktransportpair));
    client = loopback_end(KC(korva_connect_fn_method_loopbacktransportpair_client)(pair.use(), &st));
    server = loopback_end(KC(korva_connect_fn_method_loopbacktransportpair_server)(pair.use(), &st));
  }
  // One message from the client to the server.
  bool carries() const {
    return loopback_send(client, "m").status == 0 && loopback_recv(server).text == Enc().text("m").str();
  }
};

TEST(Fork, ALoopbackPairMadeInTheParentFailsAtOnceInTheChild) {
  KORVA_SKIP_UNDER_TSAN();
  Loopback parent;
  EXPECT_EQ(fork_while_used([&] { return parent.carries(); },
                            [&] {
                              expect_refused_as(loopback_send(parent.client, "m"), "LoopbackTransport", "send");
                              expect_refused_as(loopback_recv(parent.server), "LoopbackTransport", "recv");
                              Status st = ok_status();
                              KC(korva_connect_fn_method_loopbacktransport_close)(parent.client.use(), &st);
                              expect_refused_as(answer_of(st), "LoopbackTransport", "close");
                              st = ok_status();
                              const uint64_t end =
                                  KC(korva_connect_fn_method_loopbacktransportpair_client)(parent.pair.use(), &st);
                              expect_refused_as(answer_of(st), "LoopbackTransportPair", "client");
                              if (end != 0) die(kObject, "client returned a handle");
                              parent.client.reset();
                              parent.server.reset();
                              parent.pair.reset();
                              if (!Loopback().carries()) die(kObject, "a pair made in the child carries nothing");
                            }),
            "");
}

Answer check_and_record(const Obj& store, const std::string& nonce) {
  Status st = ok_status();
  const int8_t fresh =
      KC(korva_connect_fn_method_noncestore_check_and_record)(store.use(), make_buffer("peer"), make_buffer(nonce), &st);
  Answer a = answer_of(st);
  if (a.status == 0) a.text = fresh ? "fresh" : "replayed";
  return a;
}
Obj nonce_store() {
  Status st = ok_status();
  return Obj(KC(korva_connect_fn_constructor_noncestore_new)(&st), KC(korva_connect_fn_clone_noncestore),
             KC(korva_connect_fn_free_noncestore));
}
Answer u64_answer(uint64_t v, Status& st) {
  Answer a = answer_of(st);
  if (a.status == 0) a.text = std::to_string(v);
  return a;
}
Answer advance(const Obj& seq, int64_t n) {
  Status st = ok_status();
  const uint64_t next = KC(korva_connect_fn_method_inboundsequence_advance)(seq.use(), n, &st);
  return u64_answer(next, st);
}
Obj inbound_sequence() {
  Status st = ok_status();
  return Obj(KC(korva_connect_fn_constructor_inboundsequence_new)(&st), KC(korva_connect_fn_clone_inboundsequence),
             KC(korva_connect_fn_free_inboundsequence));
}
Answer allocate(const Obj& seq) {
  Status st = ok_status();
  const uint64_t taken = KC(korva_connect_fn_method_outboundsequence_allocate)(seq.use(), &st);
  return u64_answer(taken, st);
}
Obj outbound_sequence() {
  Status st = ok_status();
  return Obj(KC(korva_connect_fn_constructor_outboundsequence_new)(&st), KC(korva_connect_fn_clone_outboundsequence),
             KC(korva_connect_fn_free_outboundsequence));
}

// Each store or counter made in the parent is refused at once in the child;
// one the child makes works there.
TEST(Fork, ANonceStoreAndSequencesMadeInTheParentFailAtOnceInTheChild) {
  KORVA_SKIP_UNDER_TSAN();
  {
    SCOPED_TRACE("NonceStore");
    Obj store = nonce_store();
    std::atomic<int> n{0};
    EXPECT_EQ(fork_while_used([&] { return check_and_record(store, "n" + std::to_string(n++)).text == "fresh"; },
                              [&] {
                                expect_refused_as(check_and_record(store, "child"), "NonceStore", "check_and_record");
                                store.reset();
                                Obj own = nonce_store();
                                std::string seen = check_and_record(own, "x").text;
                                seen += "/" + check_and_record(own, "x").text;
                                if (seen != "fresh/replayed") die(kObject, "the child's own store answered " + seen);
                              }),
              "");
  }
  {
    SCOPED_TRACE("InboundSequence");
    Obj seq = inbound_sequence();
    std::atomic<int64_t> next{0};
    EXPECT_EQ(fork_while_used(
                  [&] {
                    const int64_t n = next++;
                    return advance(seq, n).text == std::to_string(n + 1);
                  },
                  [&] {
                    expect_refused_as(advance(seq, 0), "InboundSequence", "advance");
                    seq.reset();
                    if (const Answer a = advance(inbound_sequence(), 0); a.text != "1") {
                      die(kObject, "the child's own sequence " + show(a));
                    }
                  }),
              "");
  }
  {
    SCOPED_TRACE("OutboundSequence");
    Obj seq = outbound_sequence();
    EXPECT_EQ(fork_while_used([&] { return allocate(seq).status == 0; },
                              [&] {
                                expect_refused_as(allocate(seq), "OutboundSequence", "allocate");
                                seq.reset();
                                if (const Answer a = allocate(outbound_sequence()); a.text != "0") {
                                  die(kObject, "the child's own sequence " + show(a));
                                }
                              }),
              "");
  }
}

}  // namespace
}  // namespace korva::abi_test
