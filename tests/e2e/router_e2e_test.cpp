// One dialing host routes over three serving hosts on loopback pairs: the
// lowest peer id takes the traffic, closing its connection moves the traffic
// to the next, and a call in flight on a peer that is unregistered finishes
// there.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connect/core/ed25519.hpp"
#include "connect/core/peer_id.hpp"
#include "connect/dial/handshake.hpp"
#include "connect/transport/loopback.hpp"
#include "connect/serve/memory_ports.hpp"
#include "connect/route/multi_peer_router.hpp"
#include "connect/serve/responder.hpp"
#include "connect/route/routed_remote_adapter.hpp"
#include "connect/runtime/testing.hpp"

namespace korva::connect::remote {
namespace {

namespace rtt = rt::testing;
using testing::MemoryPorts;

constexpr std::string_view kWhoAmI = "tools.e2e.whoami";
constexpr std::string_view kWait = "tools.e2e.wait";

// Byte i is fill + 3 * i, wrapped by the uint8 cast. For example, fill 40 gives 40, 43, 46 and so
// on, so different fills give different seeds and therefore different peers.
SigningSecret seed_of(std::uint8_t fill) {
  SigningSecret s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(fill + 3 * i);
  return s;
}

core::PublicKeyBytes public_key_of(const SigningSecret& seed) {
  return core::SigningKey::from_seed(seed).value().public_key();
}

// The peer id is derived from the public key of the seed, so sorting by peer id follows from the
// seeds.
std::string peer_id_of(const SigningSecret& seed) {
  return core::derive_peer_id_from_ed25519_pubkey(public_key_of(seed));
}

// Each host advertises both test tools along with the baseline.
schemas::HostCapabilityManifest manifest_of(std::string_view host_id) {
  return testing::manifest({"korva-baseline", std::string(kWhoAmI), std::string(kWait)}, host_id);
}

// A tool call that tells the test it has started and then waits until the
// test lets it go.
struct Hold {
  std::mutex mutex;
  std::optional<rt::OneshotSender<int>> started;
  std::optional<rt::OneshotReceiver<int>> release;
};

rt::Async<operations::KorvaResult<json::Value>> whoami(std::string name) { co_return json::Value(std::move(name)); }

rt::Async<operations::KorvaResult<json::Value>> wait_then_answer(std::shared_ptr<Hold> hold, std::string name) {
  std::optional<rt::OneshotReceiver<int>> release;
  {
    std::lock_guard lock(hold->mutex);
    // The result of the send is ignored, since the test may not be listening.
    if (hold->started) (void)hold->started->send(1);
    // A moved-from optional still holds a value, so the reset that follows is what makes only the
    // first call wait. Later calls find release empty and answer at once.
    release = std::move(hold->release);
    hold->release.reset();
  }
  // The result is ignored: a value that arrives and a sender that is dropped both let the call
  // finish.
  if (release) (void)co_await release->recv();
  co_return json::Value(std::move(name));
}

// One serving host and the dialing connection to it.
struct Host {
  std::string name;
  SigningSecret seed;
  std::string peer_id;
  std::shared_ptr<MemoryPorts> ports = std::make_shared<MemoryPorts>();
  std::shared_ptr<Hold> hold = std::make_shared<Hold>();
  std::shared_ptr<ConnectResponder> responder;
  std::shared_ptr<RemoteAdapter> adapter;
};

const SigningSecret kDialerSeed = seed_of(7);

// This connects one serving host to the dialer over its own loopback pair. The responder trusts
// only the dialer's key, and the dial expects the host's key and peer id.
void start(Host& host) {
  auto [client, server] = loopback_transport_pair();
  const std::string dialer = peer_id_of(kDialerSeed);
  host.responder =
      connect_responder(server, host.seed, manifest_of(host.name), {dialer}, {{dialer, public_key_of(kDialerSeed)}},
                        testing::serve_ports(host.ports), std::nullopt);
  const std::string name = host.name;
  // A failed ASSERT returns only from start, which is why SetUp checks HasFatalFailure afterwards.
  ASSERT_TRUE(
      host.responder->register_tool_handler(kWhoAmI, ToolHandler([name](json::Value) { return whoami(name); })).ok());
  std::shared_ptr<Hold> hold = host.hold;
  ASSERT_TRUE(host.responder
                  ->register_tool_handler(
                      kWait, ToolHandler([hold, name](json::Value) { return wait_then_answer(hold, name); }))
                  .ok());
  auto dialed = rtt::run(connect_remote_adapter(client, kDialerSeed, manifest_of("dialer"), public_key_of(host.seed),
                                                {host.peer_id}, std::nullopt, std::nullopt));
  ASSERT_TRUE(dialed.ok()) << dialed.error().message;
  host.adapter = std::move(dialed).value();
}

// This is true only when a value arrived, and false if the sender went away first.
rt::Async<bool> received(rt::OneshotReceiver<int> rx) { co_return (co_await rx.recv()).ok(); }

class RouterEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::uint8_t i = 0; i < 3; ++i) {
      Host h;
      h.name = "host-" + std::to_string(i);
      // The fills are 40, 90 and 140.
      h.seed = seed_of(static_cast<std::uint8_t>(40 + 50 * i));
      h.peer_id = peer_id_of(h.seed);
      hosts_.push_back(std::move(h));
    }
    // Lowest peer id first.
    std::sort(hosts_.begin(), hosts_.end(), [](const Host& a, const Host& b) { return a.peer_id < b.peer_id; });
    for (Host& h : hosts_) {
      start(h);
      if (HasFatalFailure()) return;
    }
    // Registered highest id first: the order of registration does not matter.
    for (auto it = hosts_.rbegin(); it != hosts_.rend(); ++it) {
      // Registering returns the peer id of the adapter, which must match the host's own.
      ASSERT_EQ(router_->register_peer(routed_remote_adapter(it->adapter)).value(), it->peer_id);
    }
  }
  // A host whose start failed part of the way through can have a null adapter or responder.
  void TearDown() override {
    for (Host& h : hosts_) {
      if (h.adapter) h.adapter->close_session("local shutdown");
      if (h.responder) h.responder->close_session("local shutdown");
    }
  }

  // A reject becomes text here, so both outcomes can be compared with EXPECT_EQ.
  std::string whoami_via_router() {
    auto r = rtt::run(router_->invoke_tool(std::string(kWhoAmI), json::Object{}));
    if (!r.ok()) return "reject: " + r.error().message;
    return std::string(r->as_string());
  }

  std::vector<Host> hosts_;
  std::shared_ptr<MultiPeerRouter> router_ = connect_multi_peer_router("hub");
};

TEST_F(RouterEndToEnd, TheLowestPeerIdServesAndClosingItMovesTraffic) {
  EXPECT_EQ(whoami_via_router(), hosts_[0].name);
  auto stored = rtt::run(router_->put_knowledge_entry(testing::entry("ke-1"), 3));
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  // The put reached only hosts_[0], with its revision of 3.
  EXPECT_EQ(hosts_[0].ports->last_revision, 3U);
  EXPECT_EQ(hosts_[1].ports->calls.load() + hosts_[2].ports->calls.load(), 0);
  // A reject of the serving host comes back as its adapter reports it.
  auto missing = rtt::run(router_->get_knowledge_entry("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, operations::KorvaRejectCode::KnowledgeEntryNotFound);
  EXPECT_EQ(missing.error().message, "no entry nope");

  auto own = rtt::run(router_->get_host_capability_manifest());
  ASSERT_TRUE(own.ok());
  json::Array ids;
  for (const Host& h : hosts_) ids.emplace_back(h.peer_id);
  // Registration ran in reverse, but the "peers" list follows peer id order, matching the sorted
  // ids.
  EXPECT_EQ(*own->extensions.begin()->second.find("peers"), json::Value(ids));

  hosts_[0].adapter->close_session("local shutdown");
  EXPECT_EQ(whoami_via_router(), hosts_[1].name);
  // A closed peer stays registered but no longer counts as connected.
  EXPECT_EQ(router_->list_peers().size(), 3U);
  EXPECT_EQ(router_->connected_peers().size(), 2U);
  hosts_[1].adapter->close_session("local shutdown");
  hosts_[2].adapter->close_session("local shutdown");
  // Once every adapter is closed, no established peer is left to take the call.
  EXPECT_EQ(whoami_via_router(), "reject: no capable peer for tools.e2e.whoami: no established peer registered");
}

TEST_F(RouterEndToEnd, UnregisteringDuringACallLetsTheCallFinish) {
  Host& first = hosts_[0];
  auto [started_tx, started_rx] = rt::oneshot<int>();
  auto [release_tx, release_rx] = rt::oneshot<int>();
  {
    // The lock is held because the handler reads these fields under the same mutex.
    std::lock_guard lock(first.hold->mutex);
    first.hold->started = std::move(started_tx);
    first.hold->release = std::move(release_rx);
  }
  auto call = rt::spawn(router_->invoke_tool(std::string(kWait), json::Object{}));
  // This blocks until the call is running on the first host, so the unregister below happens
  // during the call.
  ASSERT_TRUE(rtt::run(received(std::move(started_rx))));
  router_->unregister_peer(first.peer_id);
  // New calls already go to the next lowest peer.
  EXPECT_EQ(whoami_via_router(), hosts_[1].name);
  // The assertion expects an empty result from a send that was delivered.
  ASSERT_FALSE(release_tx.send(1).has_value());
  auto r = rtt::run(call.join());
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->ok()) << r->error().message;
  // The call that was in flight is answered by the host it started on.
  EXPECT_EQ(**r, json::Value(first.name));
  EXPECT_EQ(first.adapter->state(), RemoteAdapterState::Established);  // unregistering closes nothing
}

}  // namespace
}  // namespace korva::connect::remote
