// The blocking facade: faults during a blocking call become boundary errors
// or, for close, one line on standard error.
#include "connect/ffi/facade.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "connect/ffi/exports.hpp"
#include "connect/runtime/rt.hpp"

namespace korva::ffi {
namespace {

// answer completes without suspending; the two faulty coroutines throw before any co_return, one a
// std::exception and one an int.
rt::Async<int> answer() { co_return 42; }
rt::Async<int> faulty() {
  throw std::runtime_error("exploded");
  co_return 0;
}
rt::Async<int> faulty_without_text() {
  throw 7;
  co_return 0;
}

// ffi_block_on turns a std::exception into an INTERNAL_ERROR reject of kind "panic" carrying
// what(), and any other throw into a fixed message.
TEST(BlockOn, ReturnsTheOutputOrTheFaultAsAnInternalErrorReject) {
  EXPECT_EQ(*ffi_block_on(answer()), 42);

  auto r = ffi_block_on(faulty());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), FfiError::rejected("INTERNAL_ERROR", "exploded", "panic"));

  auto u = ffi_block_on(faulty_without_text());
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error(), FfiError::rejected("INTERNAL_ERROR", "unknown panic payload", "panic"));
}

// Calls the blocking facade from inside a task running on the runtime.
rt::Async<Result<int, FfiError>> block_inside_a_task() { co_return ffi_block_on(answer()); }

TEST(BlockOn, BlockingFromAWorkerThreadIsAFaultNotAHang) {
  // The outer join succeeds; the inner call returns an INTERNAL_ERROR panic reject instead of
  // waiting forever.
  auto r = rt::block_on(rt::spawn(block_inside_a_task()).join());
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  const auto* rej = r->error().as_rejected();
  ASSERT_NE(rej, nullptr);
  EXPECT_EQ(rej->code, "INTERNAL_ERROR");
  EXPECT_EQ(rej->kind, "panic");
}

TEST(CloseFacade, SwallowsAFaultWithOneLineOnStandardError) {
  int calls = 0;
  ::testing::internal::CaptureStderr();
  // A close that works runs once and prints nothing; a throwing one is caught, and its what() goes
  // out as a single line.
  close_facade([&] { ++calls; });
  close_facade([] { throw std::runtime_error("close broke"); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err, "ffi: swallowed panic during close: close broke\n");
}

TEST(Sequences, OutboundExhaustionIsFinal) {
  auto s = Ref<OutboundSequence>::make();
  *s->sequence.lock() = connect::core::OutboundSequence(connect::core::kMaxSequence);
  EXPECT_EQ(*exports::outboundsequence_allocate(s.share()), connect::core::kMaxSequence);
  for (int i = 0; i < 2; ++i) {
    auto r = exports::outboundsequence_allocate(s.share());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CoreInvokeError::sequence_exhausted());
  }
}

}  // namespace
}  // namespace korva::ffi
