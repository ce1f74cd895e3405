// The scripted peer: the serving end of a loopback pair driven by the test
// with the core's signing functions, so that every handshake step and every
// message can be forged, delayed, reordered or dropped. Plus a transport
// whose sends can be made to fail or to never end.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "connect/core/envelope_auth.hpp"
#include "connect/core/hello_crypto.hpp"
#include "connect/core/peer_id.hpp"
#include "connect/dial/handshake.hpp"
#include "connect/transport/loopback.hpp"
#include "connect/dial/remote_adapter.hpp"
#include "connect/session/wire_helpers.hpp"
#include "connect/runtime/testing.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"
#include "schemas/engine/codec.hpp"

namespace korva::connect::remote::test {

using namespace std::chrono_literals;
namespace testing = rt::testing;

inline SigningSecret seed_of(std::uint8_t fill) {
  SigningSecret s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(fill + i);
  return s;
}

inline const SigningSecret kDialerSeed = seed_of(1);
inline const SigningSecret kServerSeed = seed_of(100);

inline const core::SigningKey& dialer_key() {
  static const core::SigningKey k = core::SigningKey::from_seed(kDialerSeed).value();
  return k;
}
inline const core::SigningKey& server_key() {
  static const core::SigningKey k = core::SigningKey::from_seed(kServerSeed).value();
  return k;
}
inline std::string dialer_peer_id() { return core::derive_peer_id_from_ed25519_pubkey(dialer_key().public_key()); }
inline std::string server_peer_id() { return core::derive_peer_id_from_ed25519_pubkey(server_key().public_key()); }

inline schemas::HostCapabilityManifest manifest(std::string_view host_id, std::vector<std::string> capabilities) {
  std::string text = R"({"capabilities":[)";
  for (std::size_t i = 0; i < capabilities.size(); ++i) text += (i ? ",\"" : "\"") + capabilities[i] + "\"";
  text += R"(],"extensions":{},"host_id":")" + std::string(host_id) + R"(","namespaces":["korva"],"roles":[],"schema_version":1})";
  return schemas::from_text<schemas::HostCapabilityManifest>(text).value();
}

inline json::Value parse(std::string_view text) { return json::parse(text).value(); }

// A fresh nonce for each server hello of the test process (the dialing side
// remembers every accepted one).
inline std::string fresh_nonce() {
  static std::atomic<std::uint64_t> n{0};
  std::string s = "server-nonce-" + std::to_string(n.fetch_add(1));
  while (s.size() < 22) s += 'x';
  return s;
}

// What a test does to a transport's sends. Deferred passes each message on
// after one wait on the runtime's timers (as a host transport's send waits
// for its pool thread), so that a time limit around it is always set. Held
// passes it on only once the test calls release_held(): a send as slow as
// the test makes it.
// FailLater fails as Fail does, after a suspension: the failure then ends
// the send on a runtime thread while its caller waits on its own.
enum class SendMode { Pass, Fail, Stall, Deferred, Held, FailLater };

// A client end whose sends can fail or never end; counts closes.
class ScriptedTransport final : public Transport {
 public:
  explicit ScriptedTransport(std::shared_ptr<Transport> inner) : inner_(std::move(inner)) {}

  rt::Async<Result<void, TransportError>> send(Bytes message) override {
    return send_impl(inner_, mode.load(), stall_, std::move(message));
  }
  rt::Async<Result<Bytes, TransportError>> recv() override { return inner_->recv(); }
  rt::Async<Result<void, TransportError>> close() override {
    closes.fetch_add(1);
    return inner_->close();
  }

  // Lets every held send go on.
  void release_held() {
    std::vector<rt::OneshotSender<int>> held;
    {
      std::lock_guard lock(stall_->m);
      held.swap(stall_->held);
    }
    for (auto& h : held) (void)h.send(1);
  }

  std::atomic<SendMode> mode{SendMode::Pass};
  std::atomic<int> closes{0};

 private:
  // A stalled send waits on a channel whose sender is never used: only an
  // abort (a time-out around it) ends it. A held one waits until the test
  // releases it.
  struct Stall {
    std::mutex m;
    std::vector<rt::OneshotSender<int>> keep;
    std::vector<rt::OneshotSender<int>> held;
  };
  static rt::Async<Result<void, TransportError>> send_impl(std::shared_ptr<Transport> inner, SendMode mode,
                                                           std::shared_ptr<Stall> stall, Bytes message) {
    if (mode == SendMode::FailLater) co_await rt::sleep_for(0ns);
    if (mode == SendMode::Fail || mode == SendMode::FailLater) co_return korva::unexpected(TransportError::io("broken"));
    if (mode == SendMode::Stall || mode == SendMode::Held) {
      auto ch = rt::oneshot<int>();
      {
        std::lock_guard lock(stall->m);
        (mode == SendMode::Stall ? stall->keep : stall->held).push_back(std::move(ch.first));
      }
      (void)co_await ch.second.recv();
      if (mode == SendMode::Stall) co_return korva::unexpected(TransportError::io("stall released"));
    }
    if (mode == SendMode::Deferred) co_await rt::sleep_for(0ns);
    co_return co_await inner->send(std::move(message));
  }

  std::shared_ptr<Transport> inner_;
  std::shared_ptr<Stall> stall_ = std::make_shared<Stall>();
};

// The far end, driven by the test thread.
class ScriptedPeer {
 public:
  ScriptedPeer() {
    auto [c, s] = loopback_transport_pair();
    client = std::make_shared<ScriptedTransport>(c);
    server = s;
  }

  // The next message the dialer sent, or nullopt if none came within `limit`
  // (by default the hang limit: a message of the limit's size takes seconds
  // to write under a sanitizer on a loaded machine).
  std::optional<Bytes> recv_raw(std::chrono::milliseconds limit =
                                    std::chrono::duration_cast<std::chrono::milliseconds>(testing::kHangLimit)) {
    auto r = rt::block_on(rt::with_timeout(limit, server->recv()));
    if (!r.ok() || !r->ok()) return std::nullopt;
    return std::move(*r).value();
  }
  json::Value recv_json() {
    auto raw = recv_raw();
    if (!raw) throw std::runtime_error("the dialer sent nothing");
    return json::parse(*raw).value();
  }
  // True when the connection is closed (the server's receive fails with
  // Closed) within the hang limit.
  bool sees_closed() {
    auto r = rt::block_on(rt::with_timeout(testing::kHangLimit, server->recv()));
    return r.ok() && !r->ok() && r->error() == TransportError::closed();
  }
  void send_raw(Bytes bytes) {
    if (!testing::run(server->send(std::move(bytes))).ok()) throw std::runtime_error("server send failed");
  }
  void send_json(const json::Value& v) { send_raw(json::to_compact(v)); }

  schemas::ConnectHello server_hello(const std::string& dialer_nonce,
                                     const schemas::HostCapabilityManifest& host) const {
    return core::sign_hello_ed25519(kServerSeed, server_nonce, host, std::string_view(dialer_nonce)).value();
  }
  json::Value snapshot(std::string sid, std::uint64_t initial_sequence = 0) const {
    core::SessionSignInput in{std::move(sid), dialer_peer_id(), server_peer_id(), {"korva-baseline"},
                              initial_sequence, json::DateTime{2024, 1, 2, 3, 4, 5, 0}};
    return schemas::to_value(core::authenticate_session(server_key(), std::move(in), {}));
  }

  // A signed response to `request` (its echo fields) with a payload or an
  // error body.
  json::Value response_to(const json::Value& request, std::variant<json::Value, schemas::ErrorEnvelope> body) const {
    core::InvokeResponseSignInput in;
    in.session_id = request.get("session_id")->as_string();
    in.request_id = request.get("request_id")->as_string();
    in.sequence = integer_as_i64(*request.get("sequence")).value_or(-1);
    in.body = std::move(body);
    return schemas::to_value(core::authenticate_invoke_response(server_key(), std::move(in), {}));
  }
  json::Value payload_response(const json::Value& request, json::Value payload) const {
    return response_to(request, std::move(payload));
  }
  // A signed reverse request.
  json::Value reverse_request(std::int64_t sequence, std::string op, json::Value payload,
                              std::string request_id = "rev-1") const {
    core::InvokeRequestSignInput in{session_id, std::move(request_id), std::move(op), std::move(payload), sequence,
                                    std::nullopt};
    return schemas::to_value(core::authenticate_invoke_request(server_key(), std::move(in), {}));
  }

  // Plays the server's side of a correct handshake.
  void accept(const schemas::HostCapabilityManifest& host) {
    const json::Value hello = recv_json();
    send_raw(schemas::to_compact(server_hello(std::string(hello.get("nonce")->as_string()), host)));
    send_json(snapshot(session_id));
  }

  std::shared_ptr<ScriptedTransport> client;
  std::shared_ptr<Transport> server;
  std::string server_nonce = fresh_nonce();
  std::string session_id = "session-1";
};

using DialResult = Result<std::shared_ptr<RemoteAdapter>, RemoteAdapterError>;

// Starts the dial on the runtime; join() waits for its outcome.
struct Dial {
  rt::Task<DialResult> task;
  DialResult join() {
    auto r = testing::run(task.join());
    if (!r.ok()) throw std::runtime_error("dial task failed: " + r.error().message);
    return std::move(r).value();
  }
};

inline Dial start_dial(ScriptedPeer& peer, schemas::HostCapabilityManifest local,
                       std::optional<std::uint64_t> timeout_ms = 5000,
                       std::vector<std::string> allowlist = {server_peer_id()}) {
  return Dial{rt::spawn(connect_remote_adapter(peer.client, kDialerSeed, std::move(local),
                                               server_key().public_key(), std::move(allowlist), timeout_ms,
                                               std::nullopt))};
}

// An established adapter over a scripted peer. Both manifests list
// `capabilities`.
inline std::shared_ptr<RemoteAdapter> establish(ScriptedPeer& peer, std::vector<std::string> capabilities = {"korva-baseline"},
                                                std::uint64_t timeout_ms = 5000) {
  Dial dial = start_dial(peer, manifest("dialer", capabilities), timeout_ms);
  peer.accept(manifest("server", capabilities));
  DialResult r = dial.join();
  if (!r.ok()) throw std::runtime_error("dial failed: " + r.error().message);
  return std::move(r).value();
}

// An adapter established without a handshake (for time-outs too short for
// one): the peer's session id, both sides granted `capabilities`.
inline std::shared_ptr<RemoteAdapter> establish_directly(ScriptedPeer& peer, std::uint64_t timeout_ms,
                                                         std::vector<std::string> capabilities = {"korva-baseline"}) {
  auto adapter = RemoteAdapter::create(peer.client, server_key().public_key(), timeout_ms, std::nullopt);
  adapter->begin_handshake();
  adapter->establish(std::make_unique<EstablishedSession>(peer.session_id, server_peer_id(), capabilities, kDialerSeed),
                     manifest("server", capabilities));
  return adapter;
}

}  // namespace korva::connect::remote::test
