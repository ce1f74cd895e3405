// The frame of every export: what the call let go of is released before it
// returns, and a fault while doing so (no memory for a closing step) never
// reaches the host as an exception: it becomes the call's status.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "connect/ffi/thunk_support.hpp"

namespace korva::ffi {
namespace {

class FailingClosing final : public Closing {
 public:
  void finish(bool /*in_callback*/) override { throw std::bad_alloc(); }
};

int g_released = 0;
void count_release(std::uint64_t) { ++g_released; }

// An exported object whose destruction lets go of a host object, as a
// connection's does.
int g_destroyed = 0;
bool g_destroyed_in_scope = false;
class Probe final : public Exported {
 public:
  Probe() = default;
  ~Probe() override {
    ++g_destroyed;
    g_destroyed_in_scope = ReleaseScope::current() != nullptr;
    let_go(&count_release, 9, nullptr);
  }
};

std::string take_text(CallStatus& st) {
  OwnedBuffer b(st.error_buf);
  st.error_buf = empty_buffer();
  return std::string(b.view());
}

TEST(ExportedCall, AFaultWhileReleasingBecomesStatus2AndTheReleasesAfterItAreStillMade) {
  struct Case {
    const char* name;
    std::int8_t status_of_call;  // what the call itself set
    std::int8_t want_status;
  };
  const Case cases[] = {
      {"a call that succeeded fails with the fault", kStatusOk, kStatusFault},
      {"a call that failed keeps its own status", kStatusError, kStatusError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_released = 0;
    CallStatus st{kStatusOk, empty_buffer()};
    bool threw = false;
    ByteBuffer out = empty_buffer();
    try {
      out = exported_call<ty::Bytes>(&st, [&]() noexcept {
        ReleaseScope* scope = ReleaseScope::current();
        scope->record_closing(std::make_shared<FailingClosing>());
        scope->record_release(&count_release, 7, nullptr);
        if (c.status_of_call != kStatusOk) set_status(&st, c.status_of_call, buffer_copy("its own error"));
        return buffer_copy("the result");
      });
    } catch (...) {
      threw = true;
    }
    EXPECT_FALSE(threw);
    EXPECT_EQ(st.code, c.want_status);
    EXPECT_EQ(take_text(st), c.want_status == kStatusFault ? "std::bad_alloc" : "its own error");
    EXPECT_EQ(g_released, 1);
    // The host reads no result of a failed call: the buffer went with it.
    EXPECT_EQ(out.len, 0u);
    buffer_release(out);
  }
}

TEST(ExportedCall, AVoidCallReportsTheFaultToo) {
  g_released = 0;
  CallStatus st{kStatusOk, empty_buffer()};
  exported_call<ty::Nothing>(&st, [&]() noexcept {
    ReleaseScope::current()->record_release(&count_release, 1, nullptr);
    ReleaseScope::current()->record_closing(std::make_shared<FailingClosing>());
    ReleaseScope::current()->record_release(&count_release, 2, nullptr);
  });
  EXPECT_EQ(st.code, kStatusFault);
  EXPECT_EQ(take_text(st), "std::bad_alloc");
  EXPECT_EQ(g_released, 2);
}

TEST(ExportedCall, AHandleResultOfACallThatFailsLateIsLetGoOfBeforeTheCallReturns) {
  g_released = 0;
  g_destroyed = 0;
  g_destroyed_in_scope = false;
  CallStatus st{kStatusOk, empty_buffer()};
  const std::uint64_t out = exported_call<ty::Object<Probe>>(&st, [&]() noexcept {
    ReleaseScope::current()->record_closing(std::make_shared<FailingClosing>());
    return Ref<Probe>::make().into_handle();
  });
  EXPECT_EQ(st.code, kStatusFault);
  EXPECT_EQ(take_text(st), "std::bad_alloc");
  // The host frees no result of a failed call: its one reference went here.
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_TRUE(g_destroyed_in_scope);
  // ...and what the object let go of was released before the call returned.
  EXPECT_EQ(g_released, 1);
  if (out != 0) (void)Ref<Probe>::adopt(out);
}

TEST(ExportedCall, ANumberResultIsNoHandle) {
  CallStatus st{kStatusOk, empty_buffer()};
  const std::uint64_t out = exported_call<ty::U64>(&st, [&]() noexcept {
    ReleaseScope::current()->record_closing(std::make_shared<FailingClosing>());
    return std::uint64_t{42};
  });
  EXPECT_EQ(st.code, kStatusFault);
  EXPECT_EQ(take_text(st), "std::bad_alloc");
  EXPECT_EQ(out, 42u);
}

}  // namespace
}  // namespace korva::ffi
