// A dialer driven by hand over one loopback end, for the responder tests: it
// sends a signed hello, reads the reply hello and the session snapshot, and
// then sends whatever requests the test builds (well formed or spoiled),
// reading the responder's answers as JSON values.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "connect/core/envelope_auth.hpp"
#include "connect/core/hello_crypto.hpp"
#include "connect/core/peer_id.hpp"
#include "connect/core/random.hpp"
#include "connect/transport/loopback.hpp"
#include "connect/serve/responder.hpp"
#include "connect/runtime/testing.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"
#include "memory_ports.hpp"
#include <gtest/gtest.h>
#include "schemas/connect/connect_hello.hpp"
#include "schemas/connect/connect_invoke_request.hpp"
#include "schemas/connect/connect_invoke_response.hpp"

namespace korva::connect::remote::testing {

using namespace std::chrono_literals;

inline Seed seed_of(std::uint8_t fill) {
  Seed s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(fill + i * 7);
  return s;
}

struct Identity {
  explicit Identity(std::uint8_t fill) : seed(seed_of(fill)), signer(core::HelloSigner::from_seed(seed).value()) {}
  Seed seed;
  core::HelloSigner signer;
  const core::PublicKeyBytes& public_key() const { return signer.key().public_key(); }
  const std::string& peer_id() const { return signer.peer_id(); }
};

inline const Identity& dialer_identity() {
  static const Identity id(1);
  return id;
}
inline const Identity& responder_identity() {
  static const Identity id(100);
  return id;
}

// Polls `done` until it holds; fails the test (by throwing) after the limit.
template <class F>
void eventually(F done, std::chrono::milliseconds limit = std::chrono::duration_cast<std::chrono::milliseconds>(
                            rt::testing::kHangLimit)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("condition never held");
    std::this_thread::sleep_for(1ms);
  }
}

inline rt::Async<std::optional<Bytes>> recv_within(std::shared_ptr<Transport> end, std::chrono::milliseconds limit) {
  auto r = co_await rt::with_timeout(limit, end->recv());
  if (!r.ok() || !r->ok()) co_return std::nullopt;
  co_return std::move(**r);
}

class RawDialer {
 public:
  explicit RawDialer(std::shared_ptr<Transport> end, const Identity& id = dialer_identity()) : end_(std::move(end)), id_(id) {}

  // A signed hello with this manifest (and a fresh nonce unless given).
  std::string hello_text(const schemas::HostCapabilityManifest& host, std::optional<std::string> nonce = {}) {
    nonce_ = nonce ? *nonce : core::generate_nonce().value();
    return schemas::to_compact(core::sign_hello_ed25519(id_.signer, nonce_, host, std::nullopt).value());
  }

  void send(Bytes bytes) {
    auto r = rt::testing::run(end_->send(std::move(bytes)));
    if (!r.ok()) throw std::runtime_error("send failed: " + r.error().display());
  }
  void send(const json::Value& v) { send(json::to_compact(v)); }

  // The next message, or none when nothing arrives within `limit` (or the
  // transport closed); by default the hang limit, since a message of the
  // limit's size takes seconds to write under a sanitizer on a loaded
  // machine.
  std::optional<json::Value> recv(std::chrono::milliseconds limit = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      rt::testing::kHangLimit)) {
    auto bytes = rt::testing::run(recv_within(end_, limit));
    if (!bytes) return std::nullopt;
    auto v = json::parse(*bytes);
    if (!v.ok()) throw std::runtime_error("responder sent bad JSON");
    return std::move(v).value();
  }
  json::Value must_recv() {
    auto v = recv();
    if (!v) throw std::runtime_error("nothing received");
    return std::move(*v);
  }

  // Sends the hello and reads the reply hello and the snapshot.
  void handshake(const schemas::HostCapabilityManifest& host) {
    send(hello_text(host));
    json::Value hello = must_recv();
    reply_hello = schemas::from_value<schemas::ConnectHello>(hello).value();
    snapshot = must_recv();
    session_id = snapshot.get("session_id")->as_string();
  }

  // A correctly signed request value for the next sequence (or `sequence`).
  json::Value request(std::string op, json::Value payload, std::optional<std::int64_t> sequence = {},
                      std::string request_id = {}) {
    core::InvokeRequestSignInput in;
    in.session_id = session_id;
    in.request_id = request_id.empty() ? core::generate_request_id().value() : request_id;
    in.op = std::move(op);
    in.payload = std::move(payload);
    in.sequence = sequence ? *sequence : next_sequence++;
    return schemas::to_value(core::authenticate_invoke_request(id_.signer.key(), std::move(in), {}));
  }

  // Sends a request and returns the response that echoes its request id.
  json::Value call(std::string op, json::Value payload) {
    json::Value req = request(std::move(op), std::move(payload));
    const std::string id(req.get("request_id")->as_string());
    send(req);
    for (;;) {
      json::Value v = must_recv();
      if (v.get("request_id") && v.get("request_id")->is_string() && v.get("request_id")->as_string() == id &&
          !v.get("op")) {
        return v;
      }
      unexpected_messages.push_back(std::move(v));
    }
  }

  // Answers a reverse request with a signed response carrying `payload`, or
  // `error` when given.
  json::Value response_to(const json::Value& request, json::Value payload,
                          std::optional<schemas::ErrorEnvelope> error = {}) {
    core::InvokeResponseSignInput in;
    in.session_id = request.get("session_id")->as_string();
    in.request_id = request.get("request_id")->as_string();
    const json::Value& seq = *request.get("sequence");
    in.sequence = seq.kind() == json::Kind::i64 ? seq.as_i64() : static_cast<std::int64_t>(seq.as_u64());
    if (error) {
      in.body = *error;
    } else {
      in.body = std::move(payload);
    }
    return schemas::to_value(core::authenticate_invoke_response(id_.signer.key(), std::move(in), {}));
  }

  const std::string& nonce() const { return nonce_; }
  const std::shared_ptr<Transport>& end() const { return end_; }

  std::optional<schemas::ConnectHello> reply_hello;
  json::Value snapshot;
  std::string session_id;
  std::int64_t next_sequence = 0;
  std::vector<json::Value> unexpected_messages;

 private:
  std::shared_ptr<Transport> end_;
  const Identity& id_;
  std::string nonce_;
};

// Closes the responder when the test lets go of it, as a host must: an open
// responder's serve loop waits on its transport for ever.
class ClosingResponder {
 public:
  explicit ClosingResponder(std::shared_ptr<ConnectResponder> r) : r_(std::move(r)) {}
  ClosingResponder(ClosingResponder&&) noexcept = default;
  ClosingResponder& operator=(ClosingResponder&&) noexcept = default;
  ~ClosingResponder() {
    if (r_) r_->close_session("test finished");
  }
  ConnectResponder* operator->() const noexcept { return r_.get(); }
  operator const std::shared_ptr<ConnectResponder>&() const noexcept { return r_; }  // NOLINT

 private:
  std::shared_ptr<ConnectResponder> r_;
};

// A responder with the fixed identities over a fresh loopback pair.
struct Served {
  ClosingResponder responder;
  RawDialer dialer;
};

struct ServeOptions {
  std::vector<std::string> local_capabilities{"korva-baseline"};
  std::shared_ptr<RemoteServePorts> ports = nullptr;
  std::optional<std::uint64_t> invoke_timeout_ms = std::nullopt;
  std::vector<std::string> allowlist{dialer_identity().peer_id()};
  bool with_key = true;
};

inline Served serve(const ServeOptions& o, std::shared_ptr<Transport> server_end = nullptr,
                    std::shared_ptr<Transport> client_end = nullptr) {
  if (!server_end) {
    auto [c, s] = loopback_transport_pair();
    server_end = s;
    client_end = c;
  }
  PeerKeys keys;
  if (o.with_key) keys.emplace(dialer_identity().peer_id(), dialer_identity().public_key());
  auto responder = connect_responder(server_end, responder_identity().seed, manifest(o.local_capabilities),
                                     o.allowlist, keys, o.ports, o.invoke_timeout_ms);
  return Served{ClosingResponder(responder), RawDialer(client_end)};
}

// A handler that answers its arguments.
inline ToolHandler echo_handler(std::atomic<int>* calls = nullptr) {
  return ToolHandler([calls](json::Value args) -> rt::Async<ToolHandler::Outcome> {
    if (calls) calls->fetch_add(1);
    return [](json::Value a) -> rt::Async<ToolHandler::Outcome> { co_return a; }(std::move(args));
  });
}

inline json::Value object(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Object o;
  for (auto& [k, v] : members) o.insert_or_assign(k, v);
  return o;
}

inline json::Value args_payload(json::Value args) { return object({{"arguments", std::move(args)}}); }

// The error envelope of a response, checked to echo `request`.
inline const json::Value& error_of(const json::Value& response) {
  const json::Value* e = response.get("error");
  if (!e) throw std::runtime_error("not an error response: " + json::to_compact(response));
  return *e;
}

inline void expect_error(const json::Value& response, std::string_view code, std::string_view message) {
  const json::Value& e = error_of(response);
  EXPECT_EQ(e.get("code")->as_string(), code) << json::to_compact(response);
  EXPECT_EQ(e.get("message")->as_string(), message) << json::to_compact(response);
}

inline Served established(ServeOptions o = {}, std::vector<std::string> dialer_caps = {"korva-baseline"}) {
  Served s = serve(o);
  s.dialer.handshake(manifest(dialer_caps, "dialer"));
  eventually([&] { return s.responder->state() == RemoteAdapterState::Established; });
  return s;
}

}  // namespace korva::connect::remote::testing
