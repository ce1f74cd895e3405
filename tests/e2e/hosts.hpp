// Two hosts in one process, talking over a loopback pair: a dialing host
// (RemoteAdapter) and a serving host (ConnectResponder) with in-memory
// served ports.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "connect/dial/handshake.hpp"
#include "connect/transport/loopback.hpp"
#include "connect/dial/remote_adapter.hpp"
#include "connect/serve/responder.hpp"
#include "connect/serve/raw_dialer.hpp"

namespace korva::connect::remote::e2e {

using namespace testing;

// Both sides advertise "korva-baseline" unless a test overrides it. The optional limits are passed
// to the responder and the dialer as given.
struct HostOptions {
  std::vector<std::string> serving_capabilities{"korva-baseline"};
  std::vector<std::string> dialing_capabilities{"korva-baseline"};
  std::optional<std::uint64_t> serve_budget_ms = std::nullopt;
  std::optional<std::uint64_t> dial_timeout_ms = std::nullopt;
  // When this is false, the responder gets nullptr in place of the served ports.
  bool with_ports = true;
  // Wraps the dialer's end (to record or spoil what it sends).
  std::function<std::shared_ptr<Transport>(std::shared_ptr<Transport>)> wrap_client = nullptr;
};

// Closes both ends when the test lets go of them, as hosts must.
struct Hosts {
  Hosts() = default;
  Hosts(Hosts&&) noexcept = default;
  Hosts& operator=(Hosts&&) noexcept = default;
  // A moved-from Hosts holds null pointers, so each close is guarded.
  ~Hosts() {
    if (adapter) adapter->close_session("test finished");
    if (responder) responder->close_session("test finished");
  }

  std::shared_ptr<ConnectResponder> responder;
  std::shared_ptr<RemoteAdapter> adapter;
  std::shared_ptr<MemoryPorts> ports;

  // Unlike the destructor, this assumes both pointers are set.
  void close_both() {
    adapter->close_session("local shutdown");
    responder->close_session("local shutdown");
  }
};

// The responder is built on the server end before the dial runs. The dial is run to completion
// right here, so it can only finish if the responder answers its handshake.
inline Hosts connect_hosts(const HostOptions& o = {}) {
  auto [client, server] = loopback_transport_pair();
  std::shared_ptr<Transport> client_end = client;
  if (o.wrap_client) client_end = o.wrap_client(client_end);
  Hosts h;
  h.ports = std::make_shared<MemoryPorts>();
  // The responder accepts only the dialer's peer id, and this maps that id to the dialer's public
  // key.
  PeerKeys keys{{dialer_identity().peer_id(), dialer_identity().public_key()}};
  h.responder = connect_responder(server, responder_identity().seed, manifest(o.serving_capabilities, "server"),
                                  {dialer_identity().peer_id()}, keys,
                                  o.with_ports ? serve_ports(h.ports) : nullptr, o.serve_budget_ms);
  auto dialed = rt::testing::run(connect_remote_adapter(client_end, dialer_identity().seed,
                                                        manifest(o.dialing_capabilities, "dialer"),
                                                        responder_identity().public_key(),
                                                        {responder_identity().peer_id()}, o.dial_timeout_ms,
                                                        std::nullopt));
  // The failure is thrown with the dial's message, so the test that called this shows why the
  // connection failed.
  if (!dialed.ok()) throw std::runtime_error("dial failed: " + dialed.error().message);
  h.adapter = std::move(dialed).value();
  // The dialer can reach Established before the responder records it, so this waits for the
  // serving side too.
  eventually([&] { return h.responder->state() == RemoteAdapterState::Established; });
  return h;
}

// A tool handler that answers {"echo": arguments, "by": who} after `delay`,
// counting in `entered` (when given) every call it has received.
inline ToolHandler echo_tool(std::string who, std::chrono::milliseconds delay = {},
                             std::shared_ptr<std::atomic<int>> entered = nullptr) {
  // The call is counted when it arrives, before any delay.
  return ToolHandler([who, delay, entered](json::Value args) -> rt::Async<ToolHandler::Outcome> {
    if (entered) entered->fetch_add(1);
    // A coroutine lambda that captured values would refer to its closure, and this temporary
    // closure is destroyed after the call. The values are therefore passed as parameters, which
    // copies them into the coroutine frame.
    return [](std::string by, std::chrono::milliseconds d, json::Value a) -> rt::Async<ToolHandler::Outcome> {
      // A zero delay answers without sleeping.
      if (d.count() > 0) co_await rt::sleep_for(d);
      json::Object o;
      o.insert_or_assign("by", json::Value(std::move(by)));
      o.insert_or_assign("echo", std::move(a));
      co_return json::Value(std::move(o));
    }(who, delay, std::move(args));
  });
}

// This returns "" when there are no details or when "kind" is absent or not a string.
inline std::string kind_of(const operations::KorvaReject& r) {
  if (!r.details) return "";
  const json::Value* k = r.details->find("kind");
  return std::string(k && k->is_string() ? k->as_string() : "");
}

}  // namespace korva::connect::remote::e2e
