// The four buffer functions through the shared library.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "library.hpp"

namespace korva::abi_test {
namespace {

TEST(Buffers, AllocGivesZeroFilledBuffersOfTheSize) {
  Status st = ok_status();
  Buffer empty = KC(ffi_korva_connect_buffer_alloc)(0, &st);
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(empty.capacity, 0u);
  EXPECT_EQ(empty.len, 0u);
  free_buffer(empty);

  Buffer b = KC(ffi_korva_connect_buffer_alloc)(5, &st);
  ASSERT_EQ(st.code, 0);
  EXPECT_EQ(b.capacity, 5u);
  EXPECT_EQ(take(b), std::string(5, '\0'));
}

TEST(Buffers, FromBytesCopiesAndRefusesABadLength) {
  Status st = ok_status();
  Buffer empty = KC(ffi_korva_connect_buffer_from_bytes)(KorvaConnectBorrowedBytes{0, nullptr}, &st);
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(empty.len, 0u);
  free_buffer(empty);

  EXPECT_EQ(take(make_buffer("abc")), "abc");

  const uint8_t byte = 7;
  Buffer bad = KC(ffi_korva_connect_buffer_from_bytes)(KorvaConnectBorrowedBytes{-1, &byte}, &st);
  ASSERT_EQ(st.code, 2);
  EXPECT_EQ(bad.data, nullptr);
  EXPECT_EQ(take_error(st).rfind("bytes length negative or overflowed", 0), 0u);

  st = ok_status();
  (void)KC(ffi_korva_connect_buffer_from_bytes)(KorvaConnectBorrowedBytes{3, nullptr}, &st);
  ASSERT_EQ(st.code, 2);
  EXPECT_NE(take_error(st).find("null"), std::string::npos);
}

TEST(Buffers, ReserveKeepsContentAndLengthAndRefusesAnOverflow) {
  Status st = ok_status();
  Buffer b = KC(ffi_korva_connect_buffer_reserve)(make_buffer("hello"), 100, &st);
  ASSERT_EQ(st.code, 0);
  EXPECT_EQ(b.len, 5u);
  EXPECT_GE(b.capacity, 105u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data), 5), "hello");

  // length + additional would wrap around: a fault, never a short buffer.
  Buffer wrapped = KC(ffi_korva_connect_buffer_reserve)(b, std::numeric_limits<uint64_t>::max() - 2, &st);
  ASSERT_EQ(st.code, 2);
  EXPECT_EQ(wrapped.data, nullptr);
  EXPECT_NE(take_error(st).find("overflow"), std::string::npos);
}

TEST(Buffers, FreeRefusesInconsistentBuffers) {
  Status st = ok_status();
  KC(ffi_korva_connect_buffer_free)(Buffer{4, 0, nullptr}, &st);
  ASSERT_EQ(st.code, 2);
  EXPECT_NE(take_error(st).find("null buffer"), std::string::npos);

  Buffer b = make_buffer("abc");
  st = ok_status();
  KC(ffi_korva_connect_buffer_free)(Buffer{b.capacity, b.capacity + 1, b.data}, &st);
  ASSERT_EQ(st.code, 2);
  EXPECT_NE(take_error(st).find("exceeds its capacity"), std::string::npos);
  free_buffer(b);
}

// A host's empty buffer may carry a pointer with capacity 0 (a binding's
// empty array often does): it owns nothing, and nothing is released, on
// every path that takes a buffer over.
TEST(Buffers, AnEmptyBufferWithAPointerAndNoCapacityOwnsNothing) {
  const Buffer empty{0, 0, foreign_pointer()};
  Status st = ok_status();
  KC(ffi_korva_connect_buffer_free)(empty, &st);
  EXPECT_EQ(st.code, 0);

  Buffer same = KC(ffi_korva_connect_buffer_reserve)(empty, 0, &st);
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(same.len, 0u);
  free_buffer(same);
  Buffer grown = KC(ffi_korva_connect_buffer_reserve)(empty, 8, &st);
  ASSERT_EQ(st.code, 0);
  EXPECT_EQ(grown.len, 0u);
  EXPECT_GE(grown.capacity, 8u);
  free_buffer(grown);

  // As a text argument: the empty text (required_capability answers "absent").
  Buffer r = KC(korva_connect_fn_func_required_capability)(empty, &st);
  ASSERT_EQ(st.code, 0);
  EXPECT_EQ(take(r), std::string(1, '\0'));
}

TEST(Contract, VersionIsThirty) { EXPECT_EQ(KC(ffi_korva_connect_contract_version)(), 30u); }

// No export is asynchronous, so no asynchronous-call handle exists: the
// functions never touch one and complete reports a failure.
TEST(Contract, AsynchronousCallFunctionsNeverTouchAHandle) {
  static int8_t seen = -1;
  static uint64_t seen_data = 0;
  KC(ffi_korva_connect_future_poll_u64)(12345, [](uint64_t data, int8_t code) { seen = code, seen_data = data; }, 77);
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(seen_data, 77u);
  KC(ffi_korva_connect_future_cancel_u64)(12345);
  Status st = ok_status();
  EXPECT_EQ(KC(ffi_korva_connect_future_complete_u64)(12345, &st), 0u);
  EXPECT_EQ(st.code, 2);
  take_error(st);
  Buffer b = KC(ffi_korva_connect_future_complete_buffer)(12345, &st);
  EXPECT_EQ(b.data, nullptr);
  take_error(st);
  KC(ffi_korva_connect_future_free_u64)(12345);
}

}  // namespace
}  // namespace korva::abi_test
