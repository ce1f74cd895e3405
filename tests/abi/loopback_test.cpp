// The exported loopback pair through the shared library, and the counting
// of handles (clone, free, a method call consuming one reference).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "library.hpp"

namespace korva::abi_test {
namespace {

using namespace std::chrono_literals;

// One reference to an exported end; every call clones first.
class End {
 public:
  explicit End(uint64_t h) : h_(h) {}
  End(const End&) = delete;
  ~End() {
    Status st = ok_status();
    KC(korva_connect_fn_free_loopbacktransport)(h_, &st);
  }
  uint64_t handle() const { return h_; }

  // 0 success, 1 Closed, 2 Io (with `io`).
  int send(std::string_view m) const {
    Status st = ok_status();
    // The message goes over as text encoding: a 4-byte big-endian length followed by the bytes, so
    // "back" becomes 00 00 00 04 then the four letters, in a buffer the library owns. The call is
    // handed a fresh clone because a method call consumes one reference, and h_ stays owned by
    // this End.
    KC(korva_connect_fn_method_loopbacktransport_send)(clone(), Enc().text(m).buffer(), &st);
    return outcome(st);
  }
  // On success the returned buffer holds exactly one length-prefixed text, which Dec reads and
  // take releases. On any failure *out is left as it was.
  int recv(std::string* out) const {
    Status st = ok_status();
    Buffer b = KC(korva_connect_fn_method_loopbacktransport_recv)(clone(), &st);
    if (st.code == 0) *out = Dec(take(b)).text();
    return outcome(st);
  }
  // Close also consumes the clone it is given. The tests below show that a second close on an
  // already closed pair still returns 0.
  int close() const {
    Status st = ok_status();
    KC(korva_connect_fn_method_loopbacktransport_close)(clone(), &st);
    return outcome(st);
  }

 private:
  // The status is not checked, so a refused clone is only noticed through the later method call.
  uint64_t clone() const {
    Status st = ok_status();
    return KC(korva_connect_fn_clone_loopbacktransport)(h_, &st);
  }
  // A code other than 0 is expected to be 1, the method's declared error. The error buffer then
  // starts with the variant number as a big-endian i32, for example 1 for Closed. Any bytes after
  // that number, such as the Io message, are not read.
  static int outcome(Status& st) {
    if (st.code == 0) return 0;
    EXPECT_EQ(st.code, 1);
    Dec d(take_error(st));
    return d.i32();
  }
  uint64_t h_;
};

// Owns one reference to the pair object. The value 0 means construction failed, and in that case
// the destructor frees nothing.
struct Pair {
  Pair() {
    Status st = ok_status();
    pair = KC(korva_connect_fn_func_loopback_transport_pair)(&st);
    EXPECT_NE(pair, 0u);
  }
  ~Pair() {
    Status st = ok_status();
    if (pair != 0) KC(korva_connect_fn_free_loopbacktransportpair)(pair, &st);
  }
  // The client and server methods consume one reference to the pair, so the pair is cloned first
  // and the Pair keeps its own reference. The returned end is a new reference that the caller must
  // free, and End does that. Neither status is checked.
  uint64_t end(bool client) const {
    Status st = ok_status();
    KC(korva_connect_fn_clone_loopbacktransportpair)(pair, &st);
    return client ? KC(korva_connect_fn_method_loopbacktransportpair_client)(pair, &st)
                  : KC(korva_connect_fn_method_loopbacktransportpair_server)(pair, &st);
  }
  uint64_t pair = 0;
};

// This is the variant number that outcome returns for a Closed error.
constexpr int kClosed = 1;

// The two directions queue independently. A binary message with an embedded NUL and a 0xff byte
// arrives byte for byte, and so does the empty message. Messages arrive in the order they were
// sent.
TEST(Loopback, MessagesCrossWholeAndInOrder) {
  Pair p;
  End client(p.end(true)), server(p.end(false));
  const std::string binary("a\0b\xff", 4);
  ASSERT_EQ(client.send(binary), 0);
  ASSERT_EQ(client.send(""), 0);
  ASSERT_EQ(server.send("back"), 0);
  std::string m;
  ASSERT_EQ(server.recv(&m), 0);
  EXPECT_EQ(m, binary);
  ASSERT_EQ(server.recv(&m), 0);
  EXPECT_EQ(m, "");
  ASSERT_EQ(client.recv(&m), 0);
  EXPECT_EQ(m, "back");
}

TEST(Loopback, AWaitingReceiveGetsTheNextMessage) {
  for (int round = 0; round < 20; ++round) {
    Pair p;
    End client(p.end(true)), server(p.end(false));
    // The receive may start before or after the send, and repeating 20 rounds covers both orders.
    // The 30-second bound turns a hang into a failure. The lambda captures server by reference,
    // which works because every End call clones the handle and nothing else changes.
    auto got = std::async(std::launch::async, [&] {
      std::string m;
      return server.recv(&m) == 0 ? m : std::string("failed");
    });
    ASSERT_EQ(client.send("x"), 0);
    ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(got.get(), "x");
  }
}

// Before the close, each side has one undelivered message queued. The test checks that close wakes
// a waiting receive, fails every later send and receive on both ends, and discards what was
// queued.
TEST(Loopback, CloseEndsWaitingAndLaterCallsAndDropsQueuedMessages) {
  for (int round = 0; round < 20; ++round) {
    Pair p;
    End client(p.end(true)), server(p.end(false));
    ASSERT_EQ(server.send("queued"), 0);
    ASSERT_EQ(client.send("to server"), 0);
    // If the thread runs before the close, its first recv takes "queued" and its second recv must
    // see Closed. If it runs after the close, its first recv already sees Closed. Either way the
    // thread returns kClosed.
    auto waiting = std::async(std::launch::async, [&] {
      std::string m;
      int r = client.recv(&m);  // either the queued message or, after the close, Closed
      return r == 0 ? client.recv(&m) : r;
    });
    ASSERT_EQ(server.close(), 0);
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), kClosed);
    std::string m;
    EXPECT_EQ(server.recv(&m), kClosed);  // "to server" was queued: not delivered after the close
    EXPECT_EQ(client.send("x"), kClosed);
    EXPECT_EQ(server.send("x"), kClosed);
    // Closing again, from either end, is no error.
    EXPECT_EQ(client.close(), 0);
    EXPECT_EQ(server.close(), 0);
  }
}

// Each end() call gives a separate reference, but the value is the same, as c1 == c2 shows. The
// three Ends free all three references. The ends stay usable after the pair's last reference is
// gone.
TEST(Handles, EndsAreSharedAndOutliveThePair) {
  uint64_t c1 = 0, c2 = 0, s = 0;
  {
    Pair p;
    c1 = p.end(true);
    c2 = p.end(true);
    s = p.end(false);
  }  // the pair is freed
  EXPECT_EQ(c1, c2);
  End client1(c1), client2(c2), server(s);
  ASSERT_EQ(client1.send("still here"), 0);
  std::string m;
  ASSERT_EQ(server.recv(&m), 0);
  EXPECT_EQ(m, "still here");
}

TEST(Handles, CloneReturnsTheSameValueAndFreeBalancesIt) {
  Pair p;
  Status st = ok_status();
  // Clone gives back the same number and adds one reference. The free on the next line removes
  // that reference again, so the Pair's own reference is still there for end() and for its
  // destructor.
  EXPECT_EQ(KC(korva_connect_fn_clone_loopbacktransportpair)(p.pair, &st), p.pair);
  KC(korva_connect_fn_free_loopbacktransportpair)(p.pair, &st);
  End client(p.end(true));  // the pair is still alive
  EXPECT_EQ(client.close(), 0);
  // st is shared by the clone and the free, so this single check covers both calls.
  EXPECT_EQ(st.code, 0);
}

// 0 is never a handle: a call that passes it is refused with a text that
// says so, and the call's other arguments are released as on any refusal.
TEST(Handles, HandleZeroIsRefusedWithAClearText) {
  // The router only serves as a live object for the case that passes 0 as an object argument.
  Status st = ok_status();
  const uint64_t router = KC(korva_connect_fn_func_new_multi_peer_router_ffi)(&st);
  ASSERT_EQ(st.code, 0);
  struct Case {
    const char* what;
    std::function<void(Status*)> call;
    std::string expected;
  };
  // Every case must end with status code 2 and exactly this text. The object-argument case puts
  // the argument's name and the conversion failure on separate lines.
  const std::vector<Case> cases = {
      {"a method",
       [](Status* s) {
         KC(korva_connect_fn_method_noncestore_check_and_record)(0, make_buffer("p"), make_buffer("n"), s);
       },
       "method of NonceStore called with handle 0"},
      {"a method without arguments",
       [](Status* s) { KC(korva_connect_fn_method_loopbacktransportpair_client)(0, s); },
       "method of LoopbackTransportPair called with handle 0"},
      {"an object argument",
       [&](Status* s) { KC(korva_connect_fn_method_multipeerrouterffi_register_peer)(router, 0, s); },
       "Failed to convert arg 'adapter':\nobject handle 0 is never a live object"},
      {"clone", [](Status* s) { KC(korva_connect_fn_clone_noncestore)(0, s); }, "clone called with handle 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The reset is needed because take_error clears only the buffer, and the code 2 from the
    // previous case would otherwise remain.
    st = ok_status();
    c.call(&st);
    ASSERT_EQ(st.code, 2);
    EXPECT_EQ(take_error(st), c.expected);
  }
  // Freeing handle 0 releases nothing and is no error.
  st = ok_status();
  KC(korva_connect_fn_free_noncestore)(0, &st);
  EXPECT_EQ(st.code, 0);
}

// A failed constructor returns handle 0, and a host's cleanup frees
// whatever it got back: freeing 0 does nothing for every kind of object,
// and cloning 0 is refused.
TEST(Handles, FreeOfHandleZeroDoesNothingAndCloneRefusesItForEveryKind) {
  using Free = void(uint64_t, Status*);
  using Clone = uint64_t(uint64_t, Status*);
  // Storing the KC results in these pointer types makes the build fail if any kind's free or clone
  // export has a different signature.
  struct Kind {
    const char* name;
    Free* free;
    Clone* clone;
  };
// The macro pastes the lowercase kind name into both export names, for example
// korva_connect_fn_free_noncestore.
#define KORVA_KIND(name, lower) {name, KC(korva_connect_fn_free_##lower), KC(korva_connect_fn_clone_##lower)}
  const Kind kinds[] = {
      KORVA_KIND("RemoteAdapterFFI", remoteadapterffi),
      KORVA_KIND("ConnectResponderFFI", connectresponderffi),
      KORVA_KIND("MultiPeerRouterFFI", multipeerrouterffi),
      KORVA_KIND("LoopbackTransportPair", loopbacktransportpair),
      KORVA_KIND("LoopbackTransport", loopbacktransport),
      KORVA_KIND("NonceStore", noncestore),
      KORVA_KIND("InboundSequence", inboundsequence),
      KORVA_KIND("OutboundSequence", outboundsequence),
  };
#undef KORVA_KIND
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    Status st = ok_status();
    k.free(0, &st);
    EXPECT_EQ(st.code, 0);
    st = ok_status();
    // A refused clone of 0 returns 0 together with status code 2.
    EXPECT_EQ(k.clone(0, &st), 0u);
    ASSERT_EQ(st.code, 2);
    EXPECT_EQ(take_error(st), "clone called with handle 0");
  }
}

}  // namespace
}  // namespace korva::abi_test
