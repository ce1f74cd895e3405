// Reading the arguments of an export: each bad buffer is refused with status
// 2 and "Failed to convert arg '{name}':\n{reason}", and the operation does
// not run.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "library.hpp"

namespace korva::abi_test {
namespace {

struct BadArg {
  const char* what;
  Enc buffer;
  std::string expected;
};

// is_allowlisted(allowlist: list of text, peer_id: text).
TEST(Arguments, ListOfTextReadingFailures) {
  const std::vector<BadArg> cases = {
      {"an element longer than what follows (a text is measured at once)",
       Enc().i32(1).i32(10).raw("abcd"), "not enough bytes remaining in buffer (4 < 10)"},
      {"a count with its sign bit set", Enc().i32(-1), "negative length or count in buffer: -1"},
      {"an element length with its sign bit set", Enc().i32(1).i32(-5), "negative length or count in buffer: -5"},
      {"a buffer too short for the count", Enc().raw(std::string_view("\0\0", 2)), "not enough bytes remaining in buffer (2 < 4)"},
      {"a byte left after the list", Enc().i32(1).text("a").u8(0),
       "junk data left in buffer after lifting (count: 1)"},
      {"text that is not UTF-8", Enc().i32(1).text("a\xff"), "invalid UTF-8 in text at byte 1"},
  };
  for (const BadArg& c : cases) {
    SCOPED_TRACE(c.what);
    Status st = ok_status();
    const int8_t r = KC(korva_connect_fn_func_is_allowlisted)(c.buffer.buffer(), make_buffer("peer"), &st);
    EXPECT_EQ(r, 0);
    ASSERT_EQ(st.code, 2);
    EXPECT_EQ(take_error(st), "Failed to convert arg 'allowlist':\n" + c.expected);
  }
}

// derive_peer_id_from_ed25519_pubkey(pubkey: byte string).
TEST(Arguments, ByteStringReadingFailures) {
  const std::vector<BadArg> cases = {
      {"a byte left over", Enc().text("abc").u8(9), "junk data left in buffer after lifting (count: 1)"},
      // A byte string is read byte by byte: it fails at the first missing one.
      {"fewer bytes than announced", Enc().i32(3).raw("ab"), "not enough bytes remaining in buffer (0 < 1)"},
      {"an empty buffer", Enc(), "not enough bytes remaining in buffer (0 < 4)"},
  };
  for (const BadArg& c : cases) {
    SCOPED_TRACE(c.what);
    Status st = ok_status();
    Buffer r = KC(korva_connect_fn_func_derive_peer_id_from_ed25519_pubkey)(c.buffer.buffer(), &st);
    EXPECT_EQ(r.data, nullptr);
    EXPECT_EQ(r.len, 0u);
    ASSERT_EQ(st.code, 2);
    EXPECT_EQ(take_error(st), "Failed to convert arg 'pubkey':\n" + c.expected);
  }
}

// The first argument that cannot be read is named; later ones are not read.
TEST(Arguments, TheFirstUnreadableArgumentIsNamed) {
  Status st = ok_status();
  KC(korva_connect_fn_func_dispatch_allowed)(make_buffer("tools.a.b"), Enc().i32(2).text("x").buffer(), &st);
  ASSERT_EQ(st.code, 2);
  EXPECT_EQ(take_error(st),
            "Failed to convert arg 'negotiated_capabilities':\nnot enough bytes remaining in buffer (0 < 4)");
}

// A buffer that breaks the convention is refused before a byte of it is
// read, and handed back to no one: the library releases what it allocated.
TEST(Arguments, BuffersThatBreakTheConventionAreRefused) {
  const std::string null_text = "null buffer with a non-zero capacity or length";
  const std::string too_long = "buffer length exceeds its capacity";
  auto longer_than_capacity = [](Buffer b) { return Buffer{b.capacity, b.capacity + 1, b.data}; };
  // Each call passes the bad buffer as the named argument; the others are sound.
  struct Case {
    const char* what;
    std::function<void(Status*)> call;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a text with a null pointer and a length",
       [](Status* st) { KC(korva_connect_fn_func_required_capability)(Buffer{0, 3, nullptr}, st); },
       "Failed to convert arg 'op':\n" + null_text},
      {"a text read in place with a null pointer and a length",
       [](Status* st) {
         KC(korva_connect_fn_func_is_allowlisted)(Enc().i32(0).buffer(), Buffer{3, 3, nullptr}, st);
       },
       "Failed to convert arg 'peer_id':\n" + null_text},
      {"a list with a null pointer and a length",
       [](Status* st) { KC(korva_connect_fn_func_is_allowlisted)(Buffer{0, 8, nullptr}, make_buffer("p"), st); },
       "Failed to convert arg 'allowlist':\n" + null_text},
      {"a text longer than its capacity",
       [&](Status* st) { KC(korva_connect_fn_func_required_capability)(longer_than_capacity(make_buffer("check")), st); },
       "Failed to convert arg 'op':\n" + too_long},
      {"a list longer than its capacity",
       [&](Status* st) {
         KC(korva_connect_fn_func_dispatch_allowed)(make_buffer("check"),
                                                    longer_than_capacity(Enc().i32(1).text("x").buffer()), st);
       },
       "Failed to convert arg 'negotiated_capabilities':\n" + too_long},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Status st = ok_status();
    c.call(&st);
    ASSERT_EQ(st.code, 2);
    EXPECT_EQ(take_error(st), c.expected);
  }
}

// A text on its own is its buffer's raw bytes, and an empty buffer is the empty text.
TEST(Arguments, TopLevelTextIsRawBytes) {
  Status st = ok_status();
  Buffer r = KC(korva_connect_fn_func_required_capability)(Buffer{0, 0, nullptr}, &st);
  ASSERT_EQ(st.code, 0);
  EXPECT_EQ(take(r), std::string(1, '\0'));  // absent
}

}  // namespace
}  // namespace korva::abi_test
