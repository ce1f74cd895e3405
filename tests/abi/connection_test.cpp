// Two hosts through the exported interface: the dialing and the serving
// object, their constructors' refusals, tool registration and the outcome
// mapping of host tool handlers, and the release of every host object
// exactly once, after its last call.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session.hpp"

namespace korva::abi_test {
namespace {

// Opens one session with an echo tool on the responder and checks it from both ends: the identity
// queries, a call each way, and how a dialer's close looks from each side. It ends by checking
// that close_all released each transport exactly once.
TEST(Connection, TwoHostsCallToolsBothWaysAndSeeEachOthersClose) {
  Session s;
  std::shared_ptr<ToolHost> echo;
  // echo_tool(&echo) hands back the ToolHost behind the handle, so the test can swap its handler
  // after open; a registration that succeeds returns 0.
  s.open(std::nullopt, [&](const Obj& r) { ASSERT_EQ(register_on(r, true, kEcho, echo_tool(&echo)), 0); });

  // Identity on both sides.
  Status st = ok_status();
  // One Status is reused for every query here. opt_text gives an optional text, so
  // ASSERT_TRUE(sid) holds only if the library returned a session id.
  auto sid = opt_text(KC(korva_connect_fn_method_remoteadapterffi_session_id)(s.adapter.use(), &st));
  ASSERT_TRUE(sid);
  // Both ends report one session id, and each end's remote peer id is the other end's peer_id.
  EXPECT_EQ(opt_text(KC(korva_connect_fn_method_connectresponderffi_session_id)(s.responder.use(), &st)), sid);
  EXPECT_EQ(opt_text(KC(korva_connect_fn_method_remoteadapterffi_remote_peer_id)(s.adapter.use(), &st)),
            s.server.peer_id);
  EXPECT_EQ(opt_text(KC(korva_connect_fn_method_connectresponderffi_remote_peer_id)(s.responder.use(), &st)),
            s.dialer.peer_id);
  auto manifest = opt_text(KC(korva_connect_fn_method_remoteadapterffi_remote_manifest)(s.adapter.use(), &st));
  ASSERT_TRUE(manifest);
  // The adapter holds the serving side's manifest, so its text must contain that host's id,
  // "server".
  EXPECT_NE(manifest->find("\"host_id\":\"server\""), std::string::npos);
  EXPECT_EQ(adapter_state(s.adapter), "Established");

  // Dialer to responder: the host sees compact JSON with sorted keys.
  std::string seen;
  // The handler is swapped after registration through the shared ToolHost; `seen` keeps the
  // arguments exactly as the host received them.
  echo->handle = [&](const std::string& args, Buffer* out, Status*) {
    seen = args;
    answer_text(out, "{\"echo\":" + args + "}");
  };
  // Worked example: `{ "b": 1, "a": [true, null] }` reaches the host as `{"a":[true,null],"b":1}`,
  // which has no spaces and has `a` before `b`. The handler wraps it under "echo", and the reply
  // comes back unchanged.
  auto r = invoke_on_adapter(s.adapter, kEcho, R"({ "b": 1, "a": [true, null] })");
  ASSERT_TRUE(r.text) << r.error.message;
  EXPECT_EQ(*r.text, R"({"echo":{"a":[true,null],"b":1}})");
  EXPECT_EQ(seen, R"({"a":[true,null],"b":1})");

  // Responder to dialer (reverse invoke).
  ASSERT_EQ(register_on(s.adapter, false, kPing,
                        tool([](const std::string&, Buffer* out, Status*) { answer_text(out, "\"pong\""); })),
            0);
  // The reverse direction: the responder calls the ping tool that was registered on the dialing
  // adapter (flag false).
  auto back = invoke_on_responder(s.responder, kPing, "{}");
  ASSERT_TRUE(back.text) << back.error.message;
  EXPECT_EQ(*back.text, "\"pong\"");

  // A close on the dialing side is seen by the serving side.
  KC(korva_connect_fn_method_remoteadapterffi_close)(s.adapter.use(), &st);
  // The closing side reads Closed as soon as its own close returns. The serving side learns of it
  // later, so `becomes` polls its state.
  EXPECT_EQ(adapter_state(s.adapter), "Closed");
  EXPECT_TRUE(becomes([&] { return responder_state(s.responder); }, "Closed"));
  // The queries still answer after the close.
  EXPECT_EQ(opt_text(KC(korva_connect_fn_method_remoteadapterffi_remote_manifest)(s.adapter.use(), &st)), manifest);
  // A call made after the close never reaches the host; it comes back as INTERNAL_ERROR with kind
  // session_closed.
  auto closed = invoke_on_adapter(s.adapter, kEcho, "{}");
  ASSERT_FALSE(closed.text);
  EXPECT_EQ(closed.error.a, "INTERNAL_ERROR");
  EXPECT_EQ(closed.error.kind, "session_closed");

  // close_all must leave each transport handle freed exactly once, and the host registry must have
  // logged no violations.
  s.close_all();
  EXPECT_EQ(Hosts::get().frees(s.transports.ha), 1);
  EXPECT_EQ(Hosts::get().frees(s.transports.hb), 1);
  EXPECT_EQ(Hosts::get().violations(), std::vector<std::string>{});
}

// The host's last reference to a connection is its end: the free that lets
// go of it closes the connection (the transport's close has returned) and
// releases every host object of it before it returns, with no close first.
TEST(Connection, FreeingTheLastHandleClosesTheConnectionAndReleasesItsHostObjectsBeforeItReturns) {
  // No close is made in this test: only dropping the last handle. Every check after the reset runs
  // right after it returns, so the release must already be complete by then.
  Session s;
  const uint64_t echo = echo_tool();
  s.open(std::nullopt, [&](const Obj& r) { ASSERT_EQ(register_on(r, true, kEcho, echo), 0); });
  ASSERT_TRUE(invoke_on_adapter(s.adapter, kEcho, R"({"n":1})").text);
  // Dropping the responder's only handle must close transport b once and free both it and the echo
  // handler before reset returns.
  s.responder.reset();
  EXPECT_EQ(Hosts::get().frees(s.transports.hb), 1);
  EXPECT_EQ(Hosts::get().frees(echo), 1);
  EXPECT_EQ(s.transports.b->closes.load(), 1);
  // The adapter sees that its peer has gone only asynchronously, hence the poll.
  EXPECT_TRUE(becomes([&] { return adapter_state(s.adapter); }, "Closed"));  // its peer went away
  s.close_all();
  EXPECT_EQ(Hosts::get().violations(), std::vector<std::string>{});

  // The same for the dialing side, whose receive loop waited in the host's recv.
  Session t;
  // This session opens without a responder tool; ping is registered on the dialing adapter
  // instead.
  t.open();
  const uint64_t ping = tool([](const std::string&, Buffer* out, Status*) { answer_text(out, "\"pong\""); });
  ASSERT_EQ(register_on(t.adapter, false, kPing, ping), 0);
  ASSERT_TRUE(invoke_on_responder(t.responder, kPing, "{}").text);
  // Dropping the adapter while its receive loop sits in the host's recv must still return, with
  // transport a closed once and it and the ping handler freed.
  t.adapter.reset();
  EXPECT_EQ(Hosts::get().frees(t.transports.ha), 1);
  EXPECT_EQ(Hosts::get().frees(ping), 1);
  EXPECT_EQ(t.transports.a->closes.load(), 1);
  EXPECT_TRUE(becomes([&] { return responder_state(t.responder); }, "Closed"));
  t.close_all();
  EXPECT_EQ(Hosts::get().violations(), std::vector<std::string>{});
}

// One constructor call that must be refused. `responder` picks which of the two constructors is
// called, and `message_start` is the prefix the error message must begin with.
struct RefusalCase {
  const char* name;
  bool responder;
  std::string manifest;
  std::string seed;
  std::string key;  // remote public key, or the one peer key
  const char* message_start;
};

// The cases run in order, each fixing one more bad argument than the case before, so the message
// shows which check runs first. The first case has a bad manifest and a 31-byte seed but reports
// the manifest; the second has a valid manifest and reports the seed even though its key is empty.
TEST(Connection, ConstructorRefusalsComeInOrderAndReleaseTheTransportUnused) {
  install_tables();
  const Identity peer = identity(5);
  const std::string good = manifest_json("h", {"korva-baseline"});
  // seed31 is one byte short of the 32 the constructors require; seed32 passes that check.
  const std::string seed31(31, 'x'), seed32(32, 'x');
  const std::vector<RefusalCase> cases = {
      {"adapter: manifest before seed", false, "{", seed31, peer.public_key, "invalid local host manifest JSON: "},
      {"adapter: seed before key", false, good, seed31, "", "local seed must be exactly 32 bytes"},
      {"adapter: empty key", false, good, seed32, "", "remote public key must be exactly 32 bytes"},
      {"responder: manifest first", true, "not json", seed31, std::string(33, 'k'), "invalid host manifest JSON: "},
      {"responder: peer key before seed", true, good, seed31, std::string(33, 'k'),
       "peer key for p must be exactly 32 bytes"},
      {"responder: seed", true, good, seed31, peer.public_key, "local seed must be exactly 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh transport pair, so a count of 1 in frees always refers to this case's
    // call alone.
    TransportPair t = transport_pair();
    Status st = ok_status();
    if (c.responder) {
      // The ports handler is a host object too: it goes in as tag byte 1 followed by its handle,
      // and a refused constructor must release it as well.
      uint64_t ports = Hosts::get().add(std::make_shared<PortsHost>());
      Enc keys;
      // The peer-key list is encoded as a count of 1, then the peer name "p", then its key. The
      // 33-byte key in the first two responder cases is reported only once the manifest is valid.
      keys.i32(1).text("p").text(c.key);
      // A refused constructor returns handle 0 and reports its reason through `st`.
      EXPECT_EQ(KC(korva_connect_fn_func_connect_responder_ffi)(t.hb, Enc().text(c.seed).buffer(),
                                                                make_buffer(c.manifest), text_list({"p"}),
                                                                keys.buffer(), Enc().u8(1).u64(ports).buffer(),
                                                                none(), &st),
                0u);
      EXPECT_EQ(Hosts::get().frees(ports), 1);
      EXPECT_EQ(Hosts::get().frees(t.hb), 1);
    } else {
      EXPECT_EQ(KC(korva_connect_fn_func_connect_remote_adapter_ffi)(t.ha, Enc().text(c.seed).buffer(),
                                                                     make_buffer(c.manifest),
                                                                     Enc().text(c.key).buffer(), text_list({}),
                                                                     some_u64(100), &st),
                0u);
      EXPECT_EQ(Hosts::get().frees(t.ha), 1);
    }
    // Code 1 means a declared error, which read_ffi_error decodes. Here it is variant 1 with
    // "config"; the next test shows that code 2 instead carries a plain message.
    ASSERT_EQ(st.code, 1);
    FfiErr e = read_ffi_error(st);
    EXPECT_EQ(e.variant, 1);
    EXPECT_EQ(e.a, "config");
    // rfind(prefix, 0) == 0 tests whether the message starts with the prefix.
    EXPECT_EQ(e.message.rfind(c.message_start, 0), 0u) << e.message;
    // None of the six transport counters moved, so each refusal happened before any traffic; the
    // transport was only released.
    EXPECT_EQ(t.a->sends + t.a->recvs + t.a->closes + t.b->sends + t.b->recvs + t.b->closes, 0);
  }
  EXPECT_EQ(Hosts::get().violations(), std::vector<std::string>{});
}

// Arguments that cannot be decoded are refused with code 2 and a message that names the argument.
// Every host handle passed in is still freed once.
TEST(Connection, UnreadableArgumentsAreNamedAndReleaseWhatWasTakenOver) {
  install_tables();
  const std::string good = manifest_json("h", {});
  {
    // A list element that announces 10 bytes when 4 follow.
    TransportPair t = transport_pair();
    Status st = ok_status();
    // The allowlist buffer holds a count of 1 and a length of 10 but only 4 bytes follow, which
    // yields the "(4 < 10)" in the message.
    EXPECT_EQ(KC(korva_connect_fn_func_connect_responder_ffi)(
                  t.hb, Enc().text(std::string(32, 's')).buffer(), make_buffer(good),
                  Enc().i32(1).i32(10).raw("abcd").buffer(), Enc().i32(0).buffer(), none(), none(), &st),
              0u);
    // Code 2 marks a failure to convert an argument; take_error reads it as plain text, not as a
    // structured error.
    ASSERT_EQ(st.code, 2);
    EXPECT_EQ(take_error(st), "Failed to convert arg 'allowlist':\nnot enough bytes remaining in buffer (4 < 10)");
    EXPECT_EQ(Hosts::get().frees(t.hb), 1);
  }
  {
    // A ports handler read whole, then one byte too many.
    TransportPair t = transport_pair();
    uint64_t ports = Hosts::get().add(std::make_shared<PortsHost>());
    Status st = ok_status();
    EXPECT_EQ(KC(korva_connect_fn_func_connect_responder_ffi)(
                  t.hb, Enc().text(std::string(32, 's')).buffer(), make_buffer(good), text_list({}),
                  Enc().i32(0).buffer(), Enc().u8(1).u64(ports).u8(0).buffer(), none(), &st),
              0u);
    ASSERT_EQ(st.code, 2);
    // "count: 1" is the single trailing u8(0) written after the ports handle.
    EXPECT_EQ(take_error(st), "Failed to convert arg 'ports':\njunk data left in buffer after lifting (count: 1)");
    EXPECT_EQ(Hosts::get().frees(t.hb), 1);
    EXPECT_EQ(Hosts::get().frees(ports), 1);
  }
  {
    // The dialing constructor: an optional timeout with tag byte 2.
    TransportPair t = transport_pair();
    Status st = ok_status();
    // The ports argument above shows tag 1 followed by a value as a valid optional; tag byte 2 is
    // refused while the timeout is being read.
    EXPECT_EQ(KC(korva_connect_fn_func_connect_remote_adapter_ffi)(
                  t.ha, Enc().text(std::string(32, 's')).buffer(), make_buffer(good),
                  Enc().text(std::string(32, 'k')).buffer(), text_list({}), Enc().u8(2).buffer(), &st),
              0u);
    ASSERT_EQ(st.code, 2);
    EXPECT_EQ(take_error(st), "Failed to convert arg 'invoke_timeout_ms':\nunexpected tag byte for Option");
    EXPECT_EQ(Hosts::get().frees(t.ha), 1);
  }
  {
    // A method called with handle 0: refused, and the host object it was
    // handed is released as on any other refusal.
    const uint64_t handler = echo_tool();
    Status st = ok_status();
    // Handle 0 is refused before the method runs, yet the handler handed over is still freed once.
    KC(korva_connect_fn_method_connectresponderffi_register_tool_handler)(0, make_buffer("tools.x.y"), handler, &st);
    ASSERT_EQ(st.code, 2);
    EXPECT_EQ(take_error(st), "method of ConnectResponderFFI called with handle 0");
    EXPECT_EQ(Hosts::get().frees(handler), 1);
  }
  EXPECT_EQ(Hosts::get().violations(), std::vector<std::string>{});
}

// Covers two things: ids the registration refuses on each side, and the release of a handler
// replaced under one id.
TEST(Connection, RegistrationRefusesBadIdsAndReleasesReplacedHandlers) {
  Session s;
  s.open();
  for (bool on_responder : {true, false}) {
    const Obj& o = on_responder ? s.responder : s.adapter;
    // Each id below is refused on both the responder and the adapter: one has only two dotted
    // parts, the other does not start with "tools".
    for (const char* bad : {"tools.only", "nottools.a.b"}) {
      SCOPED_TRACE(bad);
      const uint64_t h = echo_tool();
      FfiErr e;
      // A refusal returns 1 and fills `e` with variant 2 and INVALID_INPUT. It has no kind and no
      // wire code, its message names the id, and the refused handler is freed once.
      ASSERT_EQ(register_on(o, on_responder, bad, h, &e), 1);
      EXPECT_EQ(e.variant, 2);
      EXPECT_EQ(e.a, "INVALID_INPUT");
      EXPECT_NE(e.message.find(bad), std::string::npos);
      EXPECT_EQ(e.kind, std::nullopt);
      EXPECT_EQ(e.wire_code, std::nullopt);
      EXPECT_EQ(Hosts::get().frees(h), 1);
    }
  }
  // A second handler under one id replaces the first, which is released at
  // once (no call of it is running) and serves no more.
  const uint64_t first = tool([](const std::string&, Buffer* out, Status*) { answer_text(out, "1"); });
  const uint64_t second = tool([](const std::string&, Buffer* out, Status*) { answer_text(out, "2"); });
  ASSERT_EQ(register_on(s.responder, true, kEcho, first), 0);
  EXPECT_EQ(*invoke_on_adapter(s.adapter, kEcho, "{}").text, "1");
  ASSERT_EQ(register_on(s.responder, true, kEcho, second), 0);
  // wait_released waits for the release of `first` instead of reading frees at once.
  EXPECT_TRUE(Hosts::get().wait_released(first));
  EXPECT_EQ(*invoke_on_adapter(s.adapter, kEcho, "{}").text, "2");
  s.close_all();
  EXPECT_EQ(Hosts::get().frees(second), 1);  // released by the free
  // close_all did not free the replaced handler a second time.
  EXPECT_EQ(Hosts::get().frees(first), 1);
  EXPECT_EQ(Hosts::get().frees(second), 1);
  EXPECT_EQ(Hosts::get().violations(), std::vector<std::string>{});
}

// A host call made from inside a host callback on a library thread does not
// wait for itself: a tool handler that frees the last handle of its own
// responder returns (the free waited only for the transport's close), and
// the objects still in use are released once their calls have ended.
void free_own_responder_from_its_tool() {
  alarm(30);  // a free that waited for its own callback would end here
  Session s;
  s.open();
  // The static pointer lets the handler lambda, which captures nothing, reach the session's
  // responder.
  static Obj* responder = nullptr;
  responder = &s.responder;
  const uint64_t handler = tool([](const std::string&, Buffer* out, Status*) {
    responder->reset();
    answer_text(out, "\"freed\"");
  });
  // Inside the death-test child every failed check exits with its own code from 2 to 5; only a run
  // in which every check passed reaches exit code 0.
  if (register_on(s.responder, true, kEcho, handler) != 0) std::_Exit(2);
  auto r = invoke_on_adapter(s.adapter, kEcho, "{}");  // answered or not: the responder closed meanwhile
  (void)r;
  // Transport b must have been closed exactly once, whether or not the caller got an answer.
  if (s.transports.b->closes.load() != 1) std::_Exit(3);
  for (uint64_t h : {s.transports.hb, handler}) {
    // Both transport b and the handler whose call freed the responder must end up freed exactly
    // once.
    if (Hosts::get().frees_once_released(h) != 1) std::_Exit(4);
  }
  s.close_all();
  if (!Hosts::get().violations().empty()) std::_Exit(5);
  std::_Exit(0);
}

TEST(Connection, FreeingTheLastHandleFromInsideItsOwnToolDoesNotWaitForItself) {
  // The "threadsafe" style runs the child by re-executing the test binary for this one test
  // instead of plain forking. The alarm(30) then bounds only that child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(free_own_responder_from_its_tool(), ::testing::ExitedWithCode(0), "");
}

// A handler replaced while its call is still running must be freed only after that call has
// returned.
TEST(Connection, AReplacedHandlerIsReleasedOnlyAfterItsRunningCallReturns) {
  Session s;
  s.open();
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, go = false;
  const uint64_t first = tool([&](const std::string&, Buffer* out, Status*) {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    // The handler signals that it was entered and then blocks until `go`, so its call is still
    // running when the replacement is registered.
    cv.wait(lock, [&] { return go; });
    answer_text(out, "\"first\"");
  });
  ASSERT_EQ(register_on(s.responder, true, kEcho, first), 0);
  std::thread caller([&] {
    auto r = invoke_on_adapter(s.adapter, kEcho, "{}");
    EXPECT_EQ(r.text, "\"first\"") << r.error.message;
  });
  {
    std::unique_lock lock(m);
    // Waits up to 10 s for the handler to be entered; if it never is, the test stops here.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
  }
  // The replacement goes in while `first` is still blocked inside its call.
  ASSERT_EQ(register_on(s.responder, true, kEcho, echo_tool()), 0);
  EXPECT_EQ(Hosts::get().frees(first), 0);  // its call is still running
  {
    std::lock_guard lock(m);
    go = true;
  }
  cv.notify_all();
  caller.join();
  // Once `go` is set and the caller has joined with the "first" reply, the replaced handler must
  // be released.
  EXPECT_TRUE(Hosts::get().wait_released(first));
  s.close_all();
  EXPECT_EQ(Hosts::get().frees(first), 1);
  EXPECT_EQ(Hosts::get().violations(), std::vector<std::string>{});
}

// Builds both ends by hand with different identities. The responder's allowlist is empty and its
// peer-key list has a count of 0, and the dialer's constructor comes back refused.
TEST(Connection, AResponderRefusingItsDialerEndsClosedWithoutASession) {
  install_tables();
  TransportPair t = transport_pair();
  const Identity server = identity(97), dialer = identity(11);
  Status st = ok_status();
  Obj responder = responder_obj(KC(korva_connect_fn_func_connect_responder_ffi)(
      t.hb, Enc().text(server.seed).buffer(), make_buffer(manifest_json("server", all_capabilities())),
      text_list({}), Enc().i32(0).buffer(), none(), none(), &st));
  ASSERT_EQ(st.code, 0);
  EXPECT_EQ(responder_state(responder), "Handshaking");  // it waits for the dialer's hello
  EXPECT_EQ(opt_text(KC(korva_connect_fn_method_connectresponderffi_remote_manifest)(responder.use(), &st)),
            std::nullopt);
  // The dialing constructor is given a 2000 ms timeout and returns only once the handshake has
  // failed: handle 0 with code 1.
  const uint64_t a = KC(korva_connect_fn_func_connect_remote_adapter_ffi)(
      t.ha, Enc().text(dialer.seed).buffer(), make_buffer(manifest_json("dialer", all_capabilities())),
      Enc().text(server.public_key).buffer(), text_list({server.peer_id}), some_u64(2000), &st);
  EXPECT_EQ(a, 0u);
  ASSERT_EQ(st.code, 1);
  EXPECT_EQ(read_ffi_error(st).variant, 1);  // Dial: the handshake failed
  // The refused constructor closed its transport and released it before it
  // returned.
  EXPECT_EQ(t.a->closes.load(), 1);
  EXPECT_EQ(Hosts::get().frees(t.ha), 1);
  // The responder sees the failed handshake only asynchronously. It ends Closed, and its session
  // id and peer id stay empty.
  EXPECT_TRUE(becomes([&] { return responder_state(responder); }, "Closed"));
  EXPECT_EQ(opt_text(KC(korva_connect_fn_method_connectresponderffi_session_id)(responder.use(), &st)), std::nullopt);
  EXPECT_EQ(opt_text(KC(korva_connect_fn_method_connectresponderffi_remote_peer_id)(responder.use(), &st)),
            std::nullopt);
  KC(korva_connect_fn_method_connectresponderffi_close)(responder.use(), &st);
  KC(korva_connect_fn_method_connectresponderffi_close)(responder.use(), &st);  // twice: nothing more
  EXPECT_EQ(responder_state(responder), "Closed");
  responder.reset();
  // Dropping the responder frees t.hb once and does not free the already-released t.ha again.
  EXPECT_EQ(Hosts::get().frees(t.ha), 1);
  EXPECT_EQ(Hosts::get().frees(t.hb), 1);
  EXPECT_EQ(Hosts::get().violations(), std::vector<std::string>{});
}

// Opened without a ports handler, the responder answers the adapter's list_rules with a reject
// whose wire code is op_unsupported.
TEST(Connection, WithoutPortsTheResponderRefusesPortOperations) {
  Session s;
  s.open();
  Status st = ok_status();
  auto rules =
      text_outcome(KC(korva_connect_fn_method_remoteadapterffi_list_rules)(s.adapter.use(), text_list({"r"}), &st), st);
  ASSERT_FALSE(rules.text);
  EXPECT_EQ(rules.error.wire_code, "op_unsupported");
  s.close_all();
}

// What the dialing host sees for each answer of the serving host's tool.
struct ToolOutcomeCase {
  const char* name;
  std::function<void(Buffer*, Status*)> answer;
  std::optional<std::string> text;  // success
  std::string code;
  std::string message_start;
  std::optional<std::string> kind, wire_code;
};

// Every case below runs through one session: the echo handler is swapped before each call, and the
// reply is compared with the case.
TEST(Connection, HostToolAnswersMapOntoResultsAndRejects) {
  const std::vector<ToolOutcomeCase> cases = {
      {"a JSON number", [](Buffer* out, Status*) { answer_text(out, "42"); }, "42", "", "", {}, {}},
      {"empty text", [](Buffer*, Status*) {}, {}, "INTERNAL_ERROR",
       "foreign tool handler returned malformed JSON: ", {}, {}},
      {"Dial", [](Buffer*, Status* st) { answer_error(st, ffi_dial("config", "no")); }, {}, "INTERNAL_ERROR",
       "foreign tool handler threw Dial(config): no", {}, {}},
      {"a known code", [](Buffer*, Status* st) { answer_error(st, ffi_rejected("REVISION_CONFLICT", "stale")); }, {},
       "REVISION_CONFLICT", "stale", {}, {}},
      {"an unknown code keeps its wire code",
       [](Buffer*, Status* st) { answer_error(st, ffi_rejected("op_unsupported", "m", {}, "op_unsupported")); }, {},
       "INTERNAL_ERROR", "m", {}, "op_unsupported"},
      {"kind and wire code",
       [](Buffer*, Status* st) { answer_error(st, ffi_rejected("INVALID_INPUT", "m", "panic", "auth_failed")); }, {},
       "INVALID_INPUT", "m", "panic", "auth_failed"},
      {"an empty kind", [](Buffer*, Status* st) { answer_error(st, ffi_rejected("INVALID_INPUT", "m", "")); }, {},
       "INVALID_INPUT", "m", "", {}},
      {"status 2", [](Buffer*, Status* st) { answer_fault(st, "host blew up"); }, {}, "INTERNAL_ERROR",
       "foreign tool handler task failed: ", {}, {}},
      {"an unreadable error", [](Buffer*, Status* st) { answer_error(st, Enc().i32(3).str()); }, {}, "INTERNAL_ERROR",
       "foreign tool handler task failed: ", {}, {}},
      // An empty buffer may carry a pointer with capacity 0: nothing to release.
      {"an empty result with a pointer and no capacity",
       [](Buffer* out, Status*) { *out = Buffer{0, 0, foreign_pointer()}; },
       {}, "INTERNAL_ERROR", "foreign tool handler returned malformed JSON: ", {}, {}},
      {"a result longer than its capacity",
       [](Buffer* out, Status*) {
         *out = make_buffer("42");
         // The length is set one byte past the buffer's capacity, so the library must refuse to
         // read the result.
         out->len = out->capacity + 1;
       },
       {}, "INTERNAL_ERROR",
       "foreign tool handler task failed: host handle returned an unreadable buffer: buffer length exceeds its "
       "capacity", {}, {}},
      {"an error text with a null pointer and a length",
       [](Buffer*, Status* st) {
         // Status code 2 with a null error pointer but a length of 5: an error buffer the library
         // cannot read.
         st->code = 2;
         st->error_buf = Buffer{0, 5, nullptr};
       },
       {}, "INTERNAL_ERROR",
       "foreign tool handler task failed: host handle returned an unreadable error buffer: null buffer with a "
       "non-zero capacity or length", {}, {}},
  };
  Session s;
  std::shared_ptr<ToolHost> host;
  s.open(std::nullopt, [&](const Obj& r) { ASSERT_EQ(register_on(r, true, kEcho, echo_tool(&host)), 0); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `c` is captured by reference; that is enough because the handler is replaced before the loop
    // moves on.
    host->handle = [&](const std::string&, Buffer* out, Status* st) { c.answer(out, st); };
    auto r = invoke_on_adapter(s.adapter, kEcho, "{}");
    if (c.text) {
      ASSERT_TRUE(r.text) << r.error.message;
      EXPECT_EQ(*r.text, *c.text);
      continue;
    }
    ASSERT_FALSE(r.text);
    // Every answer that is not a success arrives at the dialer as variant 2, whatever the host
    // returned.
    EXPECT_EQ(r.error.variant, 2);
    EXPECT_EQ(r.error.a, c.code);
    EXPECT_EQ(r.error.message.rfind(c.message_start, 0), 0u) << r.error.message;
    EXPECT_EQ(r.error.kind, c.kind);
    EXPECT_EQ(r.error.wire_code, c.wire_code);
  }
  // The fault texts carry the reason.
  host->handle = [](const std::string&, Buffer*, Status* st) { answer_fault(st, "host blew up"); };
  // The prefix checks above stop short of the reason. These calls check that the full message
  // contains it, for example "Invalid FfiError enum value: 3" for the unreadable enum value 3.
  EXPECT_NE(invoke_on_adapter(s.adapter, kEcho, "{}").error.message.find("host blew up"), std::string::npos);
  host->handle = [](const std::string&, Buffer*, Status* st) { answer_error(st, Enc().i32(3).str()); };
  EXPECT_NE(invoke_on_adapter(s.adapter, kEcho, "{}").error.message.find("Invalid FfiError enum value: 3"),
            std::string::npos);
  s.close_all();
  EXPECT_EQ(Hosts::get().violations(), std::vector<std::string>{});
}

// Bad argument text is refused on the calling side. Both transports' send counts, taken before the
// calls, must not move.
TEST(Connection, MalformedArgumentsAreRefusedBeforeAnythingIsSent) {
  Session s;
  s.open();
  const int sends = s.transports.a->sends;
  const int server_sends = s.transports.b->sends;
  // The id also lacks the "tools" prefix, but the trailing " x" after the JSON object is what gets
  // reported. The JSON is checked before the id, as the valid-JSON call below shows.
  auto a = invoke_on_adapter(s.adapter, "no-prefix", "{\"a\":1} x");
  EXPECT_EQ(a.error.a, "INVALID_INPUT");
  EXPECT_EQ(a.error.message.rfind("invalid tool arguments JSON: ", 0), 0u) << a.error.message;
  auto r = invoke_on_responder(s.responder, kPing, "{");
  EXPECT_EQ(r.error.a, "INVALID_INPUT");
  EXPECT_EQ(r.error.message.rfind("invalid tool arguments JSON: ", 0), 0u) << r.error.message;
  Status st = ok_status();
  TextOutcome scope = text_outcome(
      KC(korva_connect_fn_method_remoteadapterffi_list_knowledge_entries)(s.adapter.use(), make_buffer(""), &st), st);
  EXPECT_EQ(scope.error.message.rfind("invalid scope JSON: ", 0), 0u) << scope.error.message;
  // No message left either side for any of the three refused calls.
  EXPECT_EQ(s.transports.a->sends, sends);
  EXPECT_EQ(s.transports.b->sends, server_sends);
  // A well-formed argument with a bad id is the adapter's grammar refusal.
  auto bad_id = invoke_on_adapter(s.adapter, "tools.x", "{}");
  EXPECT_EQ(bad_id.error.a, "INVALID_INPUT");
  EXPECT_EQ(bad_id.error.message.rfind("Invalid tool capability grammar: ", 0), 0u) << bad_id.error.message;
  s.close_all();
}

}  // namespace
}  // namespace korva::abi_test
