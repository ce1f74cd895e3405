// The value encoding, the boundary errors' encodings and the guarded call,
// below the exported functions.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "connect/ffi/ffi_error.hpp"
#include "connect/ffi/guarded.hpp"
#include "connect/ffi/value_codec.hpp"
#include "json/reader.hpp"

namespace korva::ffi {
namespace {

// Each int becomes one raw byte, so 0xff stays a single byte; the encodings below are big-endian,
// e.g. a length of 6 is {0, 0, 0, 6}.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Turns a refused read into its LiftError message and a successful read into "read", so tests can
// compare failures as text; other exception types still propagate.
template <class D>
std::string lift_failure(const std::string& b) {
  try {
    (void)read_whole<D>(b);
  } catch (const LiftError& e) {
    return e.what();
  }
  return "read";
}

// The Option tag is one byte: 0 is none, 1 is followed by the 8-byte value ({1, 0, …, 7} reads as
// 7), and any other tag such as 2 is refused.
TEST(ValueCodec, OptionalTagMustBeZeroOrOne) {
  using Opt = ty::Optional<ty::U64>;
  EXPECT_EQ(read_whole<Opt>(bytes({0})), std::nullopt);
  EXPECT_EQ(read_whole<Opt>(bytes({1, 0, 0, 0, 0, 0, 0, 0, 7})), 7u);
  EXPECT_EQ(lift_failure<Opt>(bytes({2})), "unexpected tag byte for Option");
}

// A map is an i32 entry count, then key and value pairs; two entries under "k" leave one entry
// holding the later value.
TEST(ValueCodec, ARepeatedMapKeyKeepsTheLaterValue) {
  using M = ty::Map<ty::Text, ty::Bytes>;
  ValueWriter w;
  w.i32(2);
  w.bytes("k");
  w.bytes("first");
  w.bytes("k");
  w.bytes("second");
  auto m = read_whole<M>(w.take());
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at("k"), "second");
}

// A nested list of optional maps round-trips, and an empty byte string is just its 4-byte zero
// length.
TEST(ValueCodec, ValuesWriteAndReadBack) {
  using T = ty::List<ty::Optional<ty::Map<ty::Text, ty::I64>>>;
  T::Cpp v = {std::nullopt, std::map<std::string, std::int64_t>{{"a", -1}, {"b", 2}}};
  EXPECT_EQ(read_whole<T>(write_whole<T>(v)), v);
  EXPECT_EQ(write_whole<ty::Bytes>(""), bytes({0, 0, 0, 0}));
}

// Texts are checked a word at a time up to their first byte that is not
// ASCII: the same texts pass and fail, at the same byte, as with the full
// check, wherever that byte falls against the word boundaries.
TEST(ValueCodec, TextCheckAcceptsAndRefusesAsTheFullCheck) {
  const std::vector<std::string> inserts = {
      "\xc3\xa9",          // a two-byte character
      "\xe2\x82\xac",      // three bytes
      "\xf0\x9f\x98\x80",  // four bytes
      "\xff",              // never UTF-8
      "\xc3",              // cut short
      "\xed\xa0\x80",      // a surrogate
      "\xc0\xaf",          // overlong
  };
  // The lengths sit on and either side of multiples of 8 and 32, so inserts land before, across
  // and after those boundaries; short texts try every position, longer ones every third (length 71
  // tries 0, 3, …, 69).
  for (std::size_t length : {0u, 1u, 7u, 8u, 9u, 31u, 32u, 33u, 40u, 71u}) {
    for (const std::string& insert : inserts) {
      for (std::size_t at = 0; at <= length; at += (length < 10 ? 1 : 3)) {
        std::string text(length, 'a');
        text.insert(at, insert);
        SCOPED_TRACE(testing::Message() << "length " << length << ", insert at " << at);
        // The json reader's full check sets the expectation: npos means the read must succeed,
        // otherwise the lift must name the same byte offset.
        const std::size_t bad = json::invalid_utf8_at(text);
        ValueWriter w;
        w.bytes(text);
        const std::string expected = bad == std::string_view::npos
                                         ? "read"
                                         : "invalid UTF-8 in text at byte " + std::to_string(bad);
        EXPECT_EQ(lift_failure<ty::Text>(w.out()), expected);
      }
    }
    // A pure ASCII text of each length must read too.
    EXPECT_EQ(lift_failure<ty::Text>(write_whole<ty::Text>(std::string(length, 'a'))), "read");
  }
}

// A list of texts read in place hands out each element as it was written,
// and refuses what the list of strings refuses, with the same texts.
TEST(ValueCodec, ATextListViewReadsAsTheListOfStrings) {
  using Owned = ty::List<ty::Text>;
  using Viewed = ty::Borrowed<ty::List<ty::Text>>;
  // The list covers an empty text, a 40-byte text and one with two-byte characters.
  const std::vector<std::string> list = {"", "a", std::string(40, 'x'), "\xc3\xa9t\xc3\xa9"};
  const std::string encoded = write_whole<Owned>(list);
  const TextListView view = read_whole<Viewed>(encoded);
  EXPECT_EQ(view.size(), list.size());
  EXPECT_EQ(std::vector<std::string>(view.begin(), view.end()), list);
  EXPECT_TRUE(read_whole<Viewed>(write_whole<Owned>({})).empty());
  // The bad inputs are a trailing byte, a cut-off last byte, one text of length 1 holding 0xff,
  // and a count of -1; the view must refuse each with the owned list's exact message.
  for (const std::string& bad : {encoded + "x", encoded.substr(0, encoded.size() - 1), bytes({0, 0, 0, 1, 0, 0, 0, 1, 0xff}),
                                 bytes({0xff, 0xff, 0xff, 0xff})}) {
    EXPECT_EQ(lift_failure<Viewed>(bad), lift_failure<Owned>(bad));
    EXPECT_NE(lift_failure<Viewed>(bad), "read");
  }
}

TEST(BoundaryErrors, FfiErrorEncoding) {
  // The variant index is an i32 (Dial is 1, Rejected is 2) and texts carry a 4-byte length; the
  // trailing {0, 0} are two absent optional fields.
  EXPECT_EQ(write_error(FfiError::dial("config", "x")),
            bytes({0, 0, 0, 1, 0, 0, 0, 6}) + "config" + bytes({0, 0, 0, 1}) + "x");
  EXPECT_EQ(write_error(FfiError::rejected("INVALID_INPUT", "m")),
            bytes({0, 0, 0, 2, 0, 0, 0, 13}) + "INVALID_INPUT" + bytes({0, 0, 0, 1}) + "m" + bytes({0, 0}));
  // With both optional fields present, the error must round-trip.
  const FfiError full = FfiError::rejected("C", "m", "panic", "w");
  EXPECT_EQ(read_error<FfiError>(write_error(full)), full);

  auto failure = [](const std::string& b) {
    try {
      (void)read_error<FfiError>(b);
    } catch (const LiftError& e) {
      return std::string(e.what());
    }
    return std::string("read");
  };
  // 0xffffffff reads as the signed index -1; the next case puts a bad Option tag in the third
  // field, and the last adds one byte after a whole error.
  EXPECT_EQ(failure(bytes({0, 0, 0, 3})), "Invalid FfiError enum value: 3");
  EXPECT_EQ(failure(bytes({0xff, 0xff, 0xff, 0xff})), "Invalid FfiError enum value: -1");
  EXPECT_EQ(failure(bytes({0, 0, 0, 2, 0, 0, 0, 1}) + "C" + bytes({0, 0, 0, 1}) + "m" + bytes({2})),
            "unexpected tag byte for Option");
  EXPECT_EQ(failure(write_error(full) + "?"), "junk data left in buffer after lifting (count: 1)");
}

TEST(BoundaryErrors, OtherErrorsUseTheBoundaryIndexes) {
  // Closed is index 1 with no fields, Io is index 2 with its text.
  EXPECT_EQ(write_error(TransportError::closed()), bytes({0, 0, 0, 1}));
  EXPECT_EQ(write_error(TransportError::io("e")), bytes({0, 0, 0, 2, 0, 0, 0, 1}) + "e");
  EXPECT_EQ(read_error<TransportError>(bytes({0, 0, 0, 2, 0, 0, 0, 1}) + "e"), TransportError::io("e"));
  try {
    (void)read_error<TransportError>(bytes({0, 0, 0, 7}));
    ADD_FAILURE();
  } catch (const LiftError& e) {
    EXPECT_STREQ(e.what(), "Invalid TransportError enum value: 7");
  }
  // ProtocolVersionMismatch comes last at the boundary; the field is the
  // variant's own text, not its display form.
  EXPECT_EQ(write_error(CoreError::protocol_version_mismatch("v")), bytes({0, 0, 0, 8, 0, 0, 0, 1}) + "v");
  EXPECT_EQ(write_error(CoreError::canonicalization("j")), bytes({0, 0, 0, 6, 0, 0, 0, 1}) + "j");
  EXPECT_EQ(write_error(CoreError::nonce_replay()), bytes({0, 0, 0, 2}));
  // Index 2 is followed by two 8-byte integers: 1, then -1 as eight 0xff bytes.
  EXPECT_EQ(write_error(CoreInvokeError::inbound_sequence_mismatch(1, -1)),
            bytes({0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
}

// Copies out the status's error buffer through an OwnedBuffer; tests set a fresh status before the
// next call that reads one.
std::string status_text(CallStatus& st) {
  OwnedBuffer b(st.error_buf);
  return std::string(b.view());
}

// Code 0 is success, 1 a declared error carrying its encoding, and 2 a thrown fault carrying text;
// the result is then zero or an empty buffer.
TEST(GuardedCall, OutcomesBecomeStatuses) {
  CallStatus st{0, empty_buffer()};
  EXPECT_EQ((guarded<ty::U64, void>(&st, [] { return std::uint64_t{5}; })), 5u);
  EXPECT_EQ(st.code, 0);

  EXPECT_EQ((guarded<ty::U64, void>(&st, []() -> std::uint64_t { throw std::runtime_error("boom"); })), 0u);
  EXPECT_EQ(st.code, 2);
  EXPECT_EQ(status_text(st), "boom");

  st = CallStatus{0, empty_buffer()};
  // A throw that is not a std::exception has no text, so a fixed message stands in.
  ByteBuffer r = guarded<ty::Text, void>(&st, []() -> std::string { throw 42; });
  EXPECT_EQ(r.data, nullptr);
  EXPECT_EQ(r.capacity, 0u);
  EXPECT_EQ(st.code, 2);
  EXPECT_EQ(status_text(st), "Unknown panic!");

  st = CallStatus{0, empty_buffer()};
  guarded<ty::Nothing, CoreInvokeError>(&st, [] { return Result<void, CoreInvokeError>(unexpected(CoreInvokeError::correlation_mismatch())); });
  EXPECT_EQ(st.code, 1);
  // The declared error's encoding is only its index, 3.
  EXPECT_EQ(status_text(st), bytes({0, 0, 0, 3}));

  st = CallStatus{0, empty_buffer()};
  // The length prefix says 3 bytes but only "ab" follows, so lifting the argument throws and the
  // message names the argument.
  OwnedBuffer arg(buffer_copy(bytes({0, 0, 0, 3}) + "ab"));
  guarded<ty::Nothing, void>(&st, [&] { (void)lift_arg<ty::Bytes>("pubkey", arg); });
  EXPECT_EQ(st.code, 2);
  EXPECT_EQ(status_text(st), "Failed to convert arg 'pubkey':\nnot enough bytes remaining in buffer (0 < 1)");
}

}  // namespace
}  // namespace korva::ffi

namespace korva::ffi {
namespace {

// A stand-in for a host object's proxy: counts its releases.
struct CountingProxy {
  // Counts destructions across tests, so each test resets it first.
  static inline int released = 0;
  explicit CountingProxy(std::uint64_t h) : handle(h) {}
  ~CountingProxy() { ++released; }
  std::uint64_t handle;
};

TEST(ValueCodec, AnOptionalHostObjectIsTakenOverAndReleasedOnALaterFailure) {
  using Opt = ty::Optional<ty::Callback<CountingProxy>>;
  CountingProxy::released = 0;
  // Tag 1 and handle 9 build a proxy that the Optional owns; resetting it destroys the proxy once.
  auto present = read_whole<Opt>(bytes({1, 0, 0, 0, 0, 0, 0, 0, 9}));
  ASSERT_TRUE(present.has_value());
  EXPECT_EQ((*present)->handle, 9u);
  present.reset();
  EXPECT_EQ(CountingProxy::released, 1);
  EXPECT_EQ(read_whole<Opt>(bytes({0})), std::nullopt);

  // The extra byte fails the whole read after the proxy was built, and that proxy is still
  // destroyed, raising the count to 2.
  EXPECT_EQ(lift_failure<Opt>(bytes({1, 0, 0, 0, 0, 0, 0, 0, 9, 7})),
            "junk data left in buffer after lifting (count: 1)");
  EXPECT_EQ(CountingProxy::released, 2);
}

}  // namespace
}  // namespace korva::ffi

namespace korva::ffi {
namespace {

struct Thing final : Exported {
  static inline int destroyed = 0;
  ~Thing() override { ++destroyed; }
};

// The shapes the connection objects use: an object result with a declared
// error, an optional text result.
TEST(GuardedCall, ObjectAndOptionalResults) {
  Thing::destroyed = 0;
  CallStatus st{0, empty_buffer()};
  // A successful object result becomes a nonzero handle with one reference.
  const std::uint64_t h =
      guarded<ty::Object<Thing>, FfiError>(&st, [] { return Result<Ref<Thing>, FfiError>(Ref<Thing>::make()); });
  ASSERT_NE(h, 0u);
  EXPECT_EQ(st.code, 0);
  // clone_handle returns the same handle and adds a reference, so the first free leaves the Thing
  // alive and the second destroys it.
  EXPECT_EQ(clone_handle<Thing>(h, &st), h);
  free_handle<Thing>(h, &st);
  EXPECT_EQ(Thing::destroyed, 0);
  free_handle<Thing>(h, &st);
  EXPECT_EQ(Thing::destroyed, 1);

  // A declared error gives handle 0 and code 1, and its buffer decodes back to the same error.
  const std::uint64_t none = guarded<ty::Object<Thing>, FfiError>(
      &st, [] { return Result<Ref<Thing>, FfiError>(unexpected(FfiError::dial("config", "x"))); });
  EXPECT_EQ(none, 0u);
  ASSERT_EQ(st.code, 1);
  EXPECT_EQ(read_error<FfiError>(status_text(st)), FfiError::dial("config", "x"));

  st = CallStatus{0, empty_buffer()};
  OwnedBuffer text(guarded<ty::Optional<ty::Text>, void>(&st, [] { return std::optional<std::string>("s"); }));
  // Some("s") encodes as tag 1, a 4-byte length of 1, then "s".
  EXPECT_EQ(text.view(), bytes({1, 0, 0, 0, 1}) + "s");
}

}  // namespace
}  // namespace korva::ffi
