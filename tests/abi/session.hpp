// A dialing and a serving host in one process, both through the exported C
// interface, over host transports backed by in-test queues.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host.hpp"

namespace korva::abi_test {

inline constexpr const char* kEcho = "tools.demo.echo";
inline constexpr const char* kPing = "tools.dialer.ping";

inline std::vector<std::string> all_capabilities() {
  return {"korva-baseline", "l2-computable", "ke-extraction", "l5-fork", kEcho, kPing, "tools.dialer.done"};
}

// One reference to an exported object; every call takes a clone.
class Obj {
 public:
  using CloneFn = uint64_t(uint64_t, Status*);
  using FreeFn = void(uint64_t, Status*);
  Obj() = default;
  Obj(uint64_t h, CloneFn* clone, FreeFn* free) : h_(h), clone_(clone), free_(free) {}
  Obj(Obj&& o) noexcept : h_(std::exchange(o.h_, 0)), clone_(o.clone_), free_(o.free_) {}
  Obj& operator=(Obj&& o) noexcept {
    reset();
    h_ = std::exchange(o.h_, 0);
    clone_ = o.clone_;
    free_ = o.free_;
    return *this;
  }
  ~Obj() { reset(); }
  void reset() {
    if (h_ != 0) {
      Status st = ok_status();
      free_(h_, &st);
      h_ = 0;
    }
  }
  // A new reference for one call (which consumes it).
  uint64_t use() const {
    Status st = ok_status();
    return clone_(h_, &st);
  }
  uint64_t raw() const { return h_; }
  explicit operator bool() const { return h_ != 0; }

 private:
  uint64_t h_ = 0;
  CloneFn* clone_ = nullptr;
  FreeFn* free_ = nullptr;
};

inline Obj adapter_obj(uint64_t h) {
  return Obj(h, KC(korva_connect_fn_clone_remoteadapterffi), KC(korva_connect_fn_free_remoteadapterffi));
}
inline Obj responder_obj(uint64_t h) {
  return Obj(h, KC(korva_connect_fn_clone_connectresponderffi), KC(korva_connect_fn_free_connectresponderffi));
}
inline Obj router_obj(uint64_t h) {
  return Obj(h, KC(korva_connect_fn_clone_multipeerrouterffi), KC(korva_connect_fn_free_multipeerrouterffi));
}

// An optional text result.
inline std::optional<std::string> opt_text(Buffer b) {
  Dec d(take(b));
  if (d.u8() == 0) return std::nullopt;
  return d.text();
}

// A text result of a method that reports FfiError: the text, or the error.
struct TextOutcome {
  std::optional<std::string> text;
  FfiErr error;
};
inline TextOutcome text_outcome(Buffer b, Status& st) {
  TextOutcome o;
  if (st.code == 0) {
    o.text = take(b);
  } else {
    EXPECT_EQ(st.code, 1) << (st.code == 2 ? take_error(st) : "");
    if (st.code == 1) o.error = read_ffi_error(st);
  }
  return o;
}

inline std::string adapter_state(const Obj& a) {
  Status st = ok_status();
  return take(KC(korva_connect_fn_method_remoteadapterffi_state)(a.use(), &st));
}
inline std::string responder_state(const Obj& r) {
  Status st = ok_status();
  return take(KC(korva_connect_fn_method_connectresponderffi_state)(r.use(), &st));
}

// Polls `state` until it reads `want` or the deadline passes.
template <class F>
bool becomes(F state, const std::string& want, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (state() == want) return true;
    std::this_thread::sleep_for(2ms);
  }
  return state() == want;
}

inline TextOutcome invoke_on_adapter(const Obj& a, const std::string& id, const std::string& args) {
  Status st = ok_status();
  Buffer b = KC(korva_connect_fn_method_remoteadapterffi_invoke_tool)(a.use(), make_buffer(id), make_buffer(args), &st);
  return text_outcome(b, st);
}
inline TextOutcome invoke_on_responder(const Obj& r, const std::string& id, const std::string& args) {
  Status st = ok_status();
  Buffer b =
      KC(korva_connect_fn_method_connectresponderffi_invoke_tool)(r.use(), make_buffer(id), make_buffer(args), &st);
  return text_outcome(b, st);
}

// 0 on success, else the status code (an error buffer is released).
inline int register_on(const Obj& o, bool responder, const std::string& id, uint64_t handler, FfiErr* err = nullptr) {
  Status st = ok_status();
  if (responder) {
    KC(korva_connect_fn_method_connectresponderffi_register_tool_handler)(o.use(), make_buffer(id), handler, &st);
  } else {
    KC(korva_connect_fn_method_remoteadapterffi_register_tool_handler)(o.use(), make_buffer(id), handler, &st);
  }
  if (st.code == 1) {
    FfiErr e = read_ffi_error(st);
    if (err) *err = e;
  } else if (st.code != 0) {
    take_error(st);
  }
  return st.code;
}

// Both sides of one established session.
struct Session {
  Identity dialer = identity(11);
  Identity server = identity(97);
  TransportPair transports = transport_pair();
  Obj responder, adapter;
  uint64_t ports_handle = 0;

  // Starts the responder (with `ports` when given) and dials it. The
  // responder's tools are registered by `before_dial`.
  void open(std::optional<uint64_t> ports = std::nullopt,
            const std::function<void(const Obj&)>& before_dial = nullptr) {
    install_tables();
    Status st = ok_status();
    Enc keys;
    keys.i32(1).text(dialer.peer_id).text(dialer.public_key);
    Enc p;
    if (ports) {
      ports_handle = *ports;
      p.u8(1).u64(*ports);
    } else {
      p.u8(0);
    }
    const uint64_t r = KC(korva_connect_fn_func_connect_responder_ffi)(
        transports.hb, Enc().text(server.seed).buffer(), make_buffer(manifest_json("server", all_capabilities())),
        text_list({dialer.peer_id}), keys.buffer(), p.buffer(), none(), &st);
    ASSERT_EQ(st.code, 0) << (st.code != 0 ? take_error(st) : "");
    responder = responder_obj(r);
    if (before_dial) before_dial(responder);
    const uint64_t a = KC(korva_connect_fn_func_connect_remote_adapter_ffi)(
        transports.ha, Enc().text(dialer.seed).buffer(), make_buffer(manifest_json("dialer", all_capabilities())),
        Enc().text(server.public_key).buffer(), text_list({server.peer_id}), none(), &st);
    ASSERT_EQ(st.code, 0) << (st.code == 1 ? read_ffi_error(st).message : st.code == 2 ? take_error(st) : "") << ::testing::PrintToString(Hosts::get().violations()) << transports.ha << " " << transports.hb;
    adapter = adapter_obj(a);
    ASSERT_TRUE(becomes([&] { return responder_state(responder); }, "Established"));
  }

  // Closes both sides and frees both objects: every host object handed in
  // has been released when the frees return.
  void close_all() {
    Status st = ok_status();
    if (adapter) KC(korva_connect_fn_method_remoteadapterffi_close)(adapter.use(), &st);
    if (responder) KC(korva_connect_fn_method_connectresponderffi_close)(responder.use(), &st);
    adapter.reset();
    responder.reset();
    EXPECT_EQ(Hosts::get().frees(transports.ha), 1);
    EXPECT_EQ(Hosts::get().frees(transports.hb), 1);
    if (ports_handle != 0) {
      EXPECT_EQ(Hosts::get().frees(ports_handle), 1);
    }
  }
};

}  // namespace korva::abi_test
