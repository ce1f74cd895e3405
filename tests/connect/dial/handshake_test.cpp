/*
 * Drives the dialer's connect handshake against a ScriptedPeer that plays the server. The dialer
 * sends its hello, the server answers with a hello bound to the dialer's nonce and then a signed
 * session snapshot, and join yields an established adapter or a typed error. The tests cover
 * success and the default invoke time-out, allowlist refusal before anything is sent, each refusal
 * gate after the hello, send failures and stalls, a failing random source, and replay of a server
 * hello across dialers. Failed dials are checked to close the transport exactly once.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "connect/core/random.hpp"
#include "connect/transport/limits.hpp"
#include "scripted_peer.hpp"

namespace korva::connect::remote {
namespace {

using namespace test;

TEST(Handshake, EstablishesWithGrantedCapabilitiesAndARunningLoop) {
  ScriptedPeer peer;
  // The capability list keeps its duplicate; the hello's host manifest is later compared with this
  // same list, duplicate included.
  Dial dial = start_dial(peer, manifest("dialer", {"korva-baseline", "ke-extraction", "korva-baseline"}));
  const json::Value hello = peer.recv_json();
  // The dialer's hello is signed by its key and carries no peer nonce.
  auto read = schemas::from_value<schemas::ConnectHello>(hello);
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read->peer_nonce.has_value());
  // No peer nonce is expected: the dialer speaks first, so its hello has nothing to echo.
  EXPECT_TRUE(core::verify_hello_ed25519(dialer_key().public_key(), dialer_peer_id(), *read, std::nullopt).ok());
  // 22 characters is the length generate_nonce produces.
  EXPECT_EQ(hello.get("nonce")->as_string().size(), 22u);
  EXPECT_EQ(read->host, manifest("dialer", {"korva-baseline", "ke-extraction", "korva-baseline"}));

  const auto remote = manifest("server", {"korva-baseline", "l2-computable"});
  // The server hello echoes the dialer's nonce as its peer nonce, which binds it to this dial.
  peer.send_raw(schemas::to_compact(peer.server_hello(std::string(hello.get("nonce")->as_string()), remote)));
  peer.send_json(peer.snapshot("sess-42"));
  // join waits for the dial to finish; the snapshot's session id becomes the adapter's.
  DialResult r = dial.join();
  ASSERT_TRUE(r.ok()) << r.error().message;
  const auto& adapter = *r;
  EXPECT_EQ(adapter->state(), RemoteAdapterState::Established);
  EXPECT_EQ(adapter->session_id(), "sess-42");
  EXPECT_EQ(adapter->remote_peer_id(), server_peer_id());
  EXPECT_EQ(adapter->remote_manifest(), remote);
  EXPECT_TRUE(adapter->receive_loop_running_for_testing());
  EXPECT_EQ(adapter->invoke_timeout_ms(), 5000u);
  adapter->close_session("local shutdown");
}

TEST(Handshake, DefaultTimeoutIs5000) {
  ScriptedPeer peer;
  // Passing no time-out gives the same 5000 ms as leaving the argument out.
  Dial dial = start_dial(peer, manifest("dialer", {}), std::nullopt);
  peer.accept(manifest("server", {}));
  DialResult r = dial.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->invoke_timeout_ms(), 5000u);
  (*r)->close_session("local shutdown");
}

TEST(Handshake, AllowlistRefusalSendsNothingAndLeavesTheTransportOpen) {
  std::string upper = server_peer_id();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Three lists that refuse: empty, the server id in upper case (matching is case-sensitive), and
  // only the dialer's own id.
  const std::vector<std::vector<std::string>> lists = {{}, {upper}, {dialer_peer_id()}};
  for (const auto& list : lists) {
    ScriptedPeer peer;
    DialResult r = start_dial(peer, manifest("dialer", {}), 5000, list).join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, RemoteAdapterError::Config);
    EXPECT_EQ(r.error().message, "remote peer " + server_peer_id() + " is not on the allowlist (fail-closed)");
    // The refusal happens before the hello is written: nothing reaches the peer within 20 ms and
    // the transport is not closed.
    EXPECT_FALSE(peer.recv_raw(20ms).has_value());
    EXPECT_EQ(peer.client->closes.load(), 0);
  }
}

// One refusal after the hello was sent: how the server answers, and what the
// dialer reports. Each case spoils exactly one thing.
struct Gate {
  const char* name;
  // Receives the nonce from the dialer's hello so a scripted server hello can echo or spoil it.
  std::function<void(ScriptedPeer&, const std::string& dialer_nonce)> play;
  RemoteAdapterError::Kind kind;
  std::string message;  // exact, or a prefix when `prefix`
  bool prefix = false;
  // Each handshake step's time-out. A refusal must come well within it
  // (writing and reading a message of the limit's size takes seconds under a
  // sanitizer on a loaded machine); only the time-out cases wait for theirs.
  std::uint64_t timeout_ms = 120'000;
};

// A server hello meant to pass, with the given nonce, the server key and a baseline-only manifest;
// each gate changes one thing on top of it.
schemas::ConnectHello good_hello(const ScriptedPeer& p, const std::string& nonce) {
  return p.server_hello(nonce, manifest("server", {"korva-baseline"}));
}

void send_hello(ScriptedPeer& p, const schemas::ConnectHello& h) { p.send_raw(schemas::to_compact(h)); }

// A snapshot whose session_id is re-signed after being emptied.
json::Value snapshot_with_empty_session_id(const ScriptedPeer& p) {
  json::Value v = p.snapshot("x");
  v.as_object().insert_or_assign("session_id", json::Value(""));
  // Re-signing over the emptied id makes the signature match the new id, so the refusal is aimed
  // at the empty id; the expected text treats it as an unreadable snapshot.
  core::SessionSignInput in{"", dialer_peer_id(), server_peer_id(), {"korva-baseline"}, 0,
                            json::DateTime{2024, 1, 2, 3, 4, 5, 0}};
  v.as_object().insert_or_assign("signature", json::Value(server_key().sign_to_text(core::canonical_signed_bytes(in))));
  return v;
}

TEST(Handshake, GatesRefuseWithTheirKindAndTextAndCloseTheTransport) {
  // The exact text given for a message one byte over the inbound limit, embedded in both
  // size-limit gates.
  const std::string too_large = inbound_message_too_large(kMaxInboundMessageBytes + 1);
  const std::vector<Gate> gates = {
      {"server hello not JSON", [](ScriptedPeer& p, const std::string&) { p.send_raw("{not json"); },
       RemoteAdapterError::Handshake, "expected ConnectHello from server"},
      {"server hello with an unknown key",
       [](ScriptedPeer& p, const std::string& n) {
         json::Value v = schemas::to_value(good_hello(p, n));
         // An extra top-level key makes the hello unreadable, not merely unverified.
         v.as_object().insert_or_assign("extra", json::Value(1));
         p.send_json(v);
       },
       RemoteAdapterError::Handshake, "expected ConnectHello from server"},
      {"server hello over the size limit",
       [](ScriptedPeer& p, const std::string&) { p.send_raw(Bytes(kMaxInboundMessageBytes + 1, ' ')); },
       RemoteAdapterError::Handshake, "server hello recv failed: " + too_large},
      {"peer nonce other than the dialer's",
       [](ScriptedPeer& p, const std::string&) { send_hello(p, good_hello(p, "another-dialer-nonce-xx")); },
       RemoteAdapterError::Handshake,
       "remote hello verification failed: handshake failed: responder hello peer_nonce another-dialer-nonce-xx does "
       "not match the initiator nonce (dial binding)"},
      {"protocol version 2",
       [](ScriptedPeer& p, const std::string& n) {
         auto h = good_hello(p, n);
         // Version 2 is well-formed but unsupported, so it gets its own kind rather than
         // Handshake.
         h.protocol_version = *schemas::NonZeroU64::make(2);
         send_hello(p, h);
       },
       RemoteAdapterError::ProtocolVersionMismatch,
       "remote hello protocol version mismatch: unsupported protocol_version 2 (expected 1)"},
      {"hello signed by another key",
       [](ScriptedPeer& p, const std::string& n) {
         auto h = good_hello(p, n);
         // A hello signed with the dialer's seed; only its signature is moved onto the good hello.
         auto other = core::sign_hello_ed25519(kDialerSeed, p.server_nonce, manifest("server", {"korva-baseline"}),
                                               std::string_view(n))
                          .value();
         h.signature = other.signature;
         send_hello(p, h);
       },
       RemoteAdapterError::Handshake, "remote hello verification failed: hello signature invalid"},
      {"snapshot not JSON",
       [](ScriptedPeer& p, const std::string& n) {
         send_hello(p, good_hello(p, n));
         p.send_raw("[1,");
       },
       RemoteAdapterError::Handshake, "expected ConnectSession snapshot after server hello"},
      {"snapshot over the size limit",
       [](ScriptedPeer& p, const std::string& n) {
         send_hello(p, good_hello(p, n));
         p.send_raw(Bytes(kMaxInboundMessageBytes + 1, ' '));
       },
       RemoteAdapterError::Handshake, "session snapshot recv failed: " + too_large},
      {"snapshot with a forged signature",
       [](ScriptedPeer& p, const std::string& n) {
         send_hello(p, good_hello(p, n));
         json::Value v = p.snapshot("s");
         // Changing session_id after signing leaves the signature covering the old id.
         v.as_object().insert_or_assign("session_id", json::Value("t"));
         p.send_json(v);
       },
       RemoteAdapterError::Handshake,
       "session snapshot verification failed: envelope authentication failed (envelope_auth_invalid): signature "
       "does not verify"},
      {"snapshot bound to other peers",
       [](ScriptedPeer& p, const std::string& n) {
         send_hello(p, good_hello(p, n));
         // Dialer and server ids are given in swapped order, so the signature verifies but binds
         // the wrong pair; the message is checked only as a prefix.
         core::SessionSignInput in{"s", server_peer_id(), dialer_peer_id(), {}, 0, json::DateTime{2024, 1, 2, 3, 4, 5, 0}};
         p.send_json(schemas::to_value(core::authenticate_session(server_key(), std::move(in), {})));
       },
       RemoteAdapterError::Handshake,
       "session snapshot verification failed: envelope authentication failed (envelope_auth_session_unbound): ",
       true},
      {"snapshot with an empty session id",
       [](ScriptedPeer& p, const std::string& n) {
         send_hello(p, good_hello(p, n));
         p.send_json(snapshot_with_empty_session_id(p));
       },
       RemoteAdapterError::Handshake, "expected ConnectSession snapshot after server hello"},
      {"snapshot with initial sequence 1",
       [](ScriptedPeer& p, const std::string& n) {
         send_hello(p, good_hello(p, n));
         // Only the initial sequence differs from a good snapshot.
         p.send_json(p.snapshot("s", 1));
       },
       RemoteAdapterError::Handshake, "session snapshot initial_sequence must be 0"},
      {"silent server", [](ScriptedPeer&, const std::string&) {}, RemoteAdapterError::Timeout,
       "connect: server hello timed out after 100ms", false, 100},
      // The server hello must still come within the step's time-out: seconds,
      // whatever the load.
      {"no snapshot",
       [](ScriptedPeer& p, const std::string& n) { send_hello(p, good_hello(p, n)); },
       RemoteAdapterError::Timeout, "connect: session snapshot timed out after 2000ms", false, 2000},
  };
  // Each gate gets a fresh peer and dial; only the shared record of accepted server hellos carries
  // from one gate to the next.
  for (const Gate& g : gates) {
    SCOPED_TRACE(g.name);
    ScriptedPeer peer;
    Dial dial = start_dial(peer, manifest("dialer", {"korva-baseline"}), g.timeout_ms);
    const json::Value hello = peer.recv_json();
    // An exception thrown while scripting the server becomes a test failure, and the dial is still
    // joined.
    try {
      g.play(peer, std::string(hello.get("nonce")->as_string()));
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    DialResult r = dial.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, g.kind);
    if (g.prefix) {
      EXPECT_EQ(r.error().message.substr(0, g.message.size()), g.message) << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, g.message);
    }
    // The adapter was closed, which closes the transport (once).
    EXPECT_TRUE(peer.sees_closed());
    // A count of exactly 1 catches both a missing close and a repeated one.
    EXPECT_EQ(peer.client->closes.load(), 1);
    // A server hello that passed verification stays recorded, whatever
    // failed after it.
    const bool hello_accepted = std::string(g.name).rfind("snapshot", 0) == 0 || std::string(g.name) == "no snapshot";
    // record_server_hello returns whether the pair was new: false for an accepted hello that is
    // already recorded, true for a refused one. For example, "snapshot not JSON" expects false and
    // "protocol version 2" expects true.
    EXPECT_EQ(record_server_hello(server_peer_id(), peer.server_nonce), !hello_accepted);
  }
}

TEST(Handshake, SendFailuresAndStalls) {
  struct Case {
    SendMode mode;
    RemoteAdapterError::Kind kind;
    const char* message;
    // The failed send must end the dial long before its time-out; the
    // stalled one waits for it.
    std::uint64_t timeout_ms;
  };
  // A failed send ends the dial at once with Handshake; a stalled one waits out its 50 ms and
  // reports Timeout. Both close the transport once.
  const Case cases[] = {
      {SendMode::Fail, RemoteAdapterError::Handshake, "hello send failed: transport I/O error: broken", 120'000},
      {SendMode::Stall, RemoteAdapterError::Timeout, "connect: hello send timed out after 50ms", 50},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer;
    // mode sets how the client transport treats the dialer's send.
    peer.client->mode = c.mode;
    DialResult r = start_dial(peer, manifest("dialer", {}), c.timeout_ms).join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_TRUE(peer.sees_closed());
    EXPECT_EQ(peer.client->closes.load(), 1);
  }
}

bool failing_source(std::span<std::uint8_t>, std::string& failure) {
  failure = "no entropy";
  return false;
}

TEST(Handshake, RandomSourceFailureIsConfig) {
  ScriptedPeer peer;
  // The source is restored right after join, before any assertion can return early and leave it
  // installed.
  auto previous = core::set_random_source_for_testing(&failing_source);
  DialResult r = start_dial(peer, manifest("dialer", {})).join();
  core::set_random_source_for_testing(previous);
  ASSERT_FALSE(r.ok());
  // Entropy failure is reported as Config, with the random module's transport text as its message.
  EXPECT_EQ(r.error().kind, RemoteAdapterError::Config);
  EXPECT_EQ(r.error().message, "transport: CSPRNG failure: no entropy");
  EXPECT_FALSE(peer.recv_raw(20ms).has_value());
  // Unlike an allowlist refusal, nothing is sent but the transport is closed.
  EXPECT_TRUE(peer.sees_closed());
}

TEST(Handshake, ASecondDialerReceivingTheSameServerHelloIsRefused) {
  ScriptedPeer first;
  auto adapter = establish(first);
  ScriptedPeer second;
  second.server_nonce = first.server_nonce;  // the same (peer id, nonce) again
  // Apart from the reused server nonce, the second dial is valid: its own dialer nonce and a
  // correctly signed server hello.
  Dial dial = start_dial(second, manifest("dialer", {"korva-baseline"}));
  const json::Value hello = second.recv_json();
  second.send_raw(schemas::to_compact(second.server_hello(std::string(hello.get("nonce")->as_string()),
                                                          manifest("server", {"korva-baseline"}))));
  DialResult r = dial.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, RemoteAdapterError::Handshake);
  EXPECT_EQ(r.error().message, "server hello replay rejected: (peer_id " + server_peer_id() + ", nonce " +
                                   first.server_nonce + ") was already accepted");
  // The first adapter's pair stays recorded; a fresh nonce for the same server is still new.
  EXPECT_FALSE(record_server_hello(server_peer_id(), first.server_nonce));
  EXPECT_TRUE(record_server_hello(server_peer_id(), fresh_nonce()));
  adapter->close_session("local shutdown");
}

}  // namespace
}  // namespace korva::connect::remote
