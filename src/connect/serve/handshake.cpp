// The serving handshake: wait for the dialer's signed hello, admit only an
// allowlisted dialer with a preconfigured key whose hello verifies and whose
// nonce is new, store the session, answer with a hello bound to the dialer's
// nonce and a signed session snapshot, then start the serve loop. Every
// failure closes the responder with "handshake failed: {}" and sends nothing.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "connect/core/envelope_auth.hpp"
#include "connect/core/hello_crypto.hpp"
#include "connect/core/peer_id.hpp"
#include "connect/core/random.hpp"
#include "connect/serve/responder_ops.hpp"
#include "json/datetime.hpp"
#include "schemas/connect/connect_hello.hpp"
#include "schemas/connect/connect_session.hpp"

namespace korva::connect::remote {

namespace {

constexpr std::string_view kBaselineCapability = "korva-baseline";

// The current wall-clock time in UTC.
json::DateTime utc_now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<nanoseconds>(now - day)};
  json::DateTime dt;
  dt.year = static_cast<int>(ymd.year());
  dt.month = static_cast<std::uint8_t>(static_cast<unsigned>(ymd.month()));
  dt.day = static_cast<std::uint8_t>(static_cast<unsigned>(ymd.day()));
  dt.hour = static_cast<std::uint8_t>(hms.hours().count());
  dt.minute = static_cast<std::uint8_t>(hms.minutes().count());
  dt.second = static_cast<std::uint8_t>(hms.seconds().count());
  dt.nanosecond = static_cast<std::uint32_t>(hms.subseconds().count());
  return dt;
}

}  // namespace

rt::Async<void> ResponderOps::run_handshake(ResponderRef self) {
  ConnectResponder& r = *self;
  std::string failure;
  // Every step either succeeds or sets `failure`; the failure rule is below.
  do {
    auto received = co_await r.transport_->recv();
    if (!received.ok()) {
      failure = received.error().display();
      break;
    }
    if (received->size() > kMaxInboundMessageBytes) {
      failure = inbound_message_too_large(received->size());
      break;
    }
    auto read = schemas::from_bytes<schemas::ConnectHello>(*received);
    if (!read.ok()) {
      failure = "expected ConnectHello from client";
      break;
    }
    const schemas::ConnectHello hello = std::move(read).value();
    const std::string& hello_peer = hello.peer_id.str();

    bool listed = false;
    for (const std::string& allowed : r.allowlist_) {
      if (allowed == hello_peer) {
        listed = true;
        break;
      }
    }
    if (!listed) {
      failure = "peer " + hello_peer + " not on allowlist";
      break;
    }
    auto key_it = r.peer_keys_.find(hello_peer);
    if (key_it == r.peer_keys_.end()) {
      failure = "no preconfigured public key for allowlisted peer " + hello_peer;
      break;
    }
    const core::PublicKeyBytes& dialer_key = key_it->second;
    const std::string dialer_id = core::derive_peer_id_from_ed25519_pubkey(dialer_key);
    if (auto verified = core::verify_hello_ed25519(dialer_key, dialer_id, hello, std::nullopt); !verified.ok()) {
      failure = "client hello verification failed: " + verified.error().display();
      break;
    }
    if (!r.accepted_hellos_.lock()->check_and_record(hello_peer, hello.nonce.str())) {
      failure = "nonce replay";
      break;
    }
    // Verification checked the key, so it makes a verifying key.
    core::VerifyingKey verifying_key = core::VerifyingKey::from_bytes(dialer_key).value();

    // The reply's nonce is drawn before the session is stored: it is part of
    // the session id, which makes every session's id unique. Requests
    // recorded in one session then fail the session binding of any other.
    auto nonce = core::generate_nonce();
    if (!nonce.ok()) {
      failure = nonce.error().display();
      break;
    }
    // The hello's manifest and the stored manifest are one record type.
    schemas::HostCapabilityManifest dialer_manifest = hello.host;
    std::vector<std::string> negotiated = shared_capabilities(r.local_manifest_.capabilities, dialer_manifest.capabilities);
    std::string session_id = std::string(kResponderSessionPrefix) + dialer_id + "-" + *nonce;

    *r.session_.lock() = std::make_shared<ResponderSession>(session_id, negotiated, verifying_key);
    *r.remote_manifest_.lock() = std::move(dialer_manifest);

    auto reply = core::sign_hello_ed25519(r.signer_, *nonce, connect_manifest(r.local_manifest_), hello.nonce.str());
    if (!reply.ok()) {
      failure = "responder hello sign failed: " + reply.error().display();
      break;
    }
    if (auto sent = co_await r.transport_->send(schemas::to_compact(*reply)); !sent.ok()) {
      failure = sent.error().display();
      break;
    }

    core::SessionSignInput snapshot;
    snapshot.session_id = session_id;
    snapshot.initiator_peer_id = dialer_id;
    snapshot.responder_peer_id = r.signer_.peer_id();
    snapshot.negotiated_capabilities =
        negotiated.empty() ? std::vector<std::string>{std::string(kBaselineCapability)} : negotiated;
    snapshot.initial_sequence = 0;
    snapshot.opened_at = utc_now();
    const schemas::ConnectSession signed_snapshot = core::authenticate_session(r.signer_.key(), std::move(snapshot), {});
    if (auto sent = co_await r.transport_->send(schemas::to_compact(signed_snapshot)); !sent.ok()) {
      failure = sent.error().display();
      break;
    }

    {
      // A responder closed while it handshook stays closed: it never becomes
      // Established and starts no serve loop.
      auto state = r.state_.lock();
      if (*state == RemoteAdapterState::Closed) co_return;
      *state = RemoteAdapterState::Established;
    }
    start_serve_loop(self);
    co_return;
  } while (false);
  r.close_session("handshake failed: " + failure);
}

}  // namespace korva::connect::remote
