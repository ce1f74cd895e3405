// A host program's side of the callback interfaces, as a binding would write
// it: one installed table per interface, host objects looked up by the
// handle the host chose, every argument buffer released through the
// library's buffer functions, every answer written into buffers the library
// allocated.
//
// The registry checks the library's side of the contract on every call: no
// call into an object after its release, no release while a call into it is
// running, no second release. Tests read the violations at the end.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connect/core/ed25519.hpp"
#include "library.hpp"

namespace korva::abi_test {

using namespace std::chrono_literals;

// ----- the registry of host objects -------------------------------------------

struct HostObject {
  virtual ~HostObject() = default;
};

class Hosts {
 public:
  // Never destroyed: the library may release a host object on one of its
  // threads while the process exits.
  static Hosts& get() {
    static Hosts* h = new Hosts;
    return *h;
  }

  template <class T>
  uint64_t add(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    const uint64_t handle = next_++;
    live_[handle] = Entry{std::move(object), 0};
    return handle;
  }

  // One call into the object: the object, or null (and a violation) when it
  // was released already. Pair with leave().
  template <class T>
  std::shared_ptr<T> enter(uint64_t handle) {
    std::lock_guard lock(mutex_);
    auto it = live_.find(handle);
    if (it == live_.end()) {
      violations_.push_back("call into released or unknown object " + std::to_string(handle));
      return nullptr;
    }
    ++it->second.in_flight;
    return std::dynamic_pointer_cast<T>(it->second.object);
  }
  void leave(uint64_t handle) {
    std::lock_guard lock(mutex_);
    if (auto it = live_.find(handle); it != live_.end()) --it->second.in_flight;
  }

  void release(uint64_t handle) {
    std::lock_guard lock(mutex_);
    ++frees_[handle];
    auto it = live_.find(handle);
    if (it == live_.end()) {
      violations_.push_back("second release of " + std::to_string(handle));
    } else {
      if (it->second.in_flight != 0) violations_.push_back("release during a call of " + std::to_string(handle));
      live_.erase(it);
    }
    cv_.notify_all();
  }

  // Calls into the object running now.
  int in_flight(uint64_t handle) const {
    std::lock_guard lock(mutex_);
    auto it = live_.find(handle);
    return it == live_.end() ? 0 : it->second.in_flight;
  }
  int frees(uint64_t handle) const {
    std::lock_guard lock(mutex_);
    auto it = frees_.find(handle);
    return it == frees_.end() ? 0 : it->second;
  }
  // Waits (bounded) until the object has been released.
  bool wait_released(uint64_t handle, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return frees_.count(handle) != 0; });
  }
  // A host object that a library task let go of while its connection is
  // held (a replaced tool handler whose last call ended) is released by a
  // pool job: the releases counted once the first has come (bounded; 0 when
  // none came).
  int frees_once_released(uint64_t handle, std::chrono::milliseconds limit = 10s) {
    wait_released(handle, limit);
    return frees(handle);
  }
  std::vector<std::string> violations() const {
    std::lock_guard lock(mutex_);
    return violations_;
  }

 private:
  struct Entry {
    std::shared_ptr<HostObject> object;
    int in_flight = 0;
  };
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t next_ = 1000;
  std::map<uint64_t, Entry> live_;
  std::map<uint64_t, int> frees_;
  std::vector<std::string> violations_;
};

template <class T>
class Call {
 public:
  explicit Call(uint64_t handle) : handle_(handle), object_(Hosts::get().enter<T>(handle)) {}
  ~Call() { Hosts::get().leave(handle_); }
  T* operator->() const { return object_.get(); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  uint64_t handle_;
  std::shared_ptr<T> object_;
};

// ----- answering the library ----------------------------------------------------

inline std::string take_arg(Buffer b) { return take(b); }
inline void answer_text(Buffer* out, std::string_view text) { *out = make_buffer(text); }
inline void answer_error(Status* st, const std::string& encoded) {
  st->code = 1;
  st->error_buf = make_buffer(encoded);
}
inline void answer_fault(Status* st, std::string_view text) {
  st->code = 2;
  st->error_buf = make_buffer(text);
}

// FfiError, encoded as the host writes it.
inline std::string ffi_dial(std::string_view kind, std::string_view message) {
  return Enc().i32(1).text(kind).text(message).str();
}
inline std::string ffi_rejected(std::string_view code, std::string_view message,
                                std::optional<std::string> kind = std::nullopt,
                                std::optional<std::string> wire_code = std::nullopt) {
  Enc e;
  e.i32(2).text(code).text(message);
  for (const auto& o : {kind, wire_code}) {
    e.u8(o ? 1 : 0);
    if (o) e.text(*o);
  }
  return e.str();
}

// An FfiError read back from a status (code 1); the buffer is released.
struct FfiErr {
  int variant = 0;  // 1 Dial, 2 Rejected
  std::string a;    // kind (Dial) or code (Rejected)
  std::string message;
  std::optional<std::string> kind, wire_code;
};
inline FfiErr read_ffi_error(Status& st) {
  Dec d(take_error(st));
  FfiErr e;
  e.variant = d.i32();
  e.a = d.text();
  e.message = d.text();
  if (e.variant == 2) {
    if (d.u8() == 1) e.kind = d.text();
    if (d.u8() == 1) e.wire_code = d.text();
  }
  return e;
}

// ----- host transports over in-test queues ----------------------------------------

// One connection: two one-way queues and a closed flag.
struct Link {
  std::mutex mutex;
  std::condition_variable cv;
  std::array<std::deque<std::string>, 2> queues;  // [i]: what end i receives
  bool closed = false;
};

struct QueueTransport : HostObject {
  QueueTransport(std::shared_ptr<Link> l, int s) : link(std::move(l)), side(s) {}
  std::shared_ptr<Link> link;
  int side;
  std::atomic<int> sends{0}, recvs{0}, closes{0};
};

inline void transport_free(uint64_t h) { Hosts::get().release(h); }
inline uint64_t host_clone(uint64_t h) { return h; }

inline void transport_send(uint64_t h, Buffer envelope, void*, Status* st) {
  const std::string bytes = Dec(take_arg(envelope)).text();
  Call<QueueTransport> t(h);
  if (!t) return answer_fault(st, "released");
  ++t->sends;
  std::lock_guard lock(t->link->mutex);
  if (t->link->closed) return answer_error(st, Enc().i32(1).str());
  t->link->queues[1 - t->side].push_back(bytes);
  t->link->cv.notify_all();
}

inline void transport_recv(uint64_t h, Buffer* out, Status* st) {
  Call<QueueTransport> t(h);
  if (!t) return answer_fault(st, "released");
  ++t->recvs;
  std::unique_lock lock(t->link->mutex);
  auto& q = t->link->queues[t->side];
  t->link->cv.wait(lock, [&] { return t->link->closed || !q.empty(); });
  if (t->link->closed) return answer_error(st, Enc().i32(1).str());
  std::string m = std::move(q.front());
  q.pop_front();
  lock.unlock();
  *out = Enc().text(m).buffer();
}

inline void transport_close(uint64_t h, void*, Status*) {
  Call<QueueTransport> t(h);
  if (!t) return;
  ++t->closes;
  std::lock_guard lock(t->link->mutex);
  t->link->closed = true;
  t->link->cv.notify_all();
}

inline const KorvaConnectTransportVTable kTransportTable{transport_free, host_clone, transport_send, transport_recv,
                                                         transport_close};

// Two connected host transports: (dialer end, responder end).
struct TransportPair {
  std::shared_ptr<QueueTransport> a, b;
  uint64_t ha = 0, hb = 0;
};
inline TransportPair transport_pair() {
  auto link = std::make_shared<Link>();
  TransportPair p;
  p.a = std::make_shared<QueueTransport>(link, 0);
  p.b = std::make_shared<QueueTransport>(link, 1);
  p.ha = Hosts::get().add(p.a);
  p.hb = Hosts::get().add(p.b);
  return p;
}

// ----- host tool handlers -------------------------------------------------------------

struct ToolHost : HostObject {
  // Answers one call: writes the result or sets the status.
  std::function<void(const std::string& arguments, Buffer* out, Status* st)> handle;
  std::atomic<int> calls{0};
};

inline void tool_free(uint64_t h) { Hosts::get().release(h); }
inline void tool_handle(uint64_t h, Buffer arguments, Buffer* out, Status* st) {
  const std::string args = take_arg(arguments);
  Call<ToolHost> t(h);
  if (!t) return answer_fault(st, "released");
  ++t->calls;
  t->handle(args, out, st);
}
inline const KorvaConnectToolHandlerVTable kToolTable{tool_free, host_clone, tool_handle};

inline uint64_t tool(std::function<void(const std::string&, Buffer*, Status*)> f,
                     std::shared_ptr<ToolHost>* keep = nullptr) {
  auto t = std::make_shared<ToolHost>();
  t->handle = std::move(f);
  if (keep) *keep = t;
  return Hosts::get().add(t);
}
// A tool that answers its arguments wrapped: {"echo": arguments}.
inline uint64_t echo_tool(std::shared_ptr<ToolHost>* keep = nullptr) {
  return tool([](const std::string& args, Buffer* out, Status*) { answer_text(out, "{\"echo\":" + args + "}"); },
              keep);
}

// ----- host ports handlers ---------------------------------------------------------------

struct PortsHost : HostObject {
  // Per method name: the raw argument buffers in, the answer out.
  std::map<std::string, std::function<void(const std::vector<std::string>& args, Buffer*, Status*)>> methods;
  std::mutex mutex;
  std::map<std::string, std::vector<std::vector<std::string>>> seen;  // method -> calls -> raw args
};

inline void ports_free(uint64_t h) { Hosts::get().release(h); }
template <std::size_t N>
void ports_call(const char* method, uint64_t h, std::array<Buffer, N> args, Buffer* out, Status* st) {
  std::vector<std::string> raw;
  for (Buffer b : args) raw.push_back(take_arg(b));
  Call<PortsHost> p(h);
  if (!p) return answer_fault(st, "released");
  std::function<void(const std::vector<std::string>&, Buffer*, Status*)> f;
  {
    std::lock_guard lock(p->mutex);
    p->seen[method].push_back(raw);
    if (auto it = p->methods.find(method); it != p->methods.end()) f = it->second;
  }
  if (!f) return answer_error(st, ffi_rejected("CAPABILITY_PORT_MISSING", std::string(method) + " not served"));
  f(raw, out, st);
}

#define KORVA_PORTS_1(name) \
  [](uint64_t h, Buffer a, Buffer* out, Status* st) { ports_call<1>(#name, h, {a}, out, st); }
#define KORVA_PORTS_2(name) \
  [](uint64_t h, Buffer a, Buffer b, Buffer* out, Status* st) { ports_call<2>(#name, h, {a, b}, out, st); }

inline const KorvaConnectPortsHandlerVTable kPortsTable{
    ports_free,
    host_clone,
    KORVA_PORTS_1(get_knowledge_entry),
    KORVA_PORTS_2(put_knowledge_entry),
    KORVA_PORTS_1(get_relation),
    KORVA_PORTS_2(put_relation),
    KORVA_PORTS_1(list_knowledge_entries),
    KORVA_PORTS_1(list_timeline_events),
    KORVA_PORTS_1(put_findings),
    KORVA_PORTS_1(list_rules),
    [](uint64_t h, Buffer* out, Status* st) {
      ports_call<0>("list_peer_host_capability_manifests", h, {}, out, st);
    },
    KORVA_PORTS_1(project),
    KORVA_PORTS_1(compute),
    KORVA_PORTS_1(list_fork_timeline_events),
    KORVA_PORTS_1(extract),
};

#undef KORVA_PORTS_1
#undef KORVA_PORTS_2

// Installs the three tables (once is enough; installing again is harmless).
inline void install_tables() {
  KC(korva_connect_fn_init_callback_vtable_transport)(&kTransportTable);
  KC(korva_connect_fn_init_callback_vtable_toolhandler)(&kToolTable);
  KC(korva_connect_fn_init_callback_vtable_portshandler)(&kPortsTable);
}

// ----- identities and manifests --------------------------------------------------------

struct Identity {
  std::string seed;  // 32 bytes
  std::string public_key;
  std::string peer_id;
};

inline std::string derive_peer_id(const std::string& public_key) {
  Status st = ok_status();
  Buffer b = KC(korva_connect_fn_func_derive_peer_id_from_ed25519_pubkey)(Enc().text(public_key).buffer(), &st);
  EXPECT_EQ(st.code, 0);
  return take(b);
}

inline Identity identity(uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(fill + 7 * i);
  // The public key of a seed, computed outside the library under test.
  const auto pk = connect::core::SigningKey::from_seed(seed).value().public_key();
  Identity id;
  id.seed.assign(seed.begin(), seed.end());
  id.public_key.assign(pk.begin(), pk.end());
  id.peer_id = derive_peer_id(id.public_key);
  return id;
}

inline std::string manifest_json(std::string_view host_id, const std::vector<std::string>& capabilities) {
  std::string caps;
  for (const auto& c : capabilities) caps += (caps.empty() ? "\"" : ",\"") + c + "\"";
  return "{\"capabilities\":[" + caps + "],\"extensions\":{},\"host_id\":\"" + std::string(host_id) +
         "\",\"namespaces\":[],\"roles\":[],\"schema_version\":1}";
}

inline Buffer text_list(const std::vector<std::string>& items) {
  Enc e;
  e.i32(static_cast<int32_t>(items.size()));
  for (const auto& i : items) e.text(i);
  return e.buffer();
}
inline Buffer none() { return Enc().u8(0).buffer(); }
inline Buffer some_u64(uint64_t v) { return Enc().u8(1).u64(v).buffer(); }

}  // namespace korva::abi_test
