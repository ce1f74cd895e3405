// The tool handler bridge without a host table: a call becomes the
// task-failed reject, and the release is reported instead of made.
#include "connect/ffi/tool_handler_bridge.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "connect/ffi/facade.hpp"
#include "connect/runtime/testing.hpp"

namespace korva::ffi {
namespace {

TEST(ToolHandlerBridge, WithoutATableACallIsATaskFailureAndTheReleaseIsReported) {
  install_callback_table<ToolHandlerVTable>(nullptr);
  ::testing::internal::CaptureStderr();
  {
    // The proxy's last reference goes with the pool job, on the pool's
    // thread, and its release is a job on the runtime's pool: the capture
    // ends once that pool holds no job.
    rt::BlockingPool pool(rt::BlockingPool::Settings{});
    auto handler = into_remote_handler(std::make_shared<ToolHandlerProxy>(42), &pool);
    auto r = rt::testing::run(handler(json::Value(json::Object{})));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, operations::KorvaRejectCode::InternalError);
    EXPECT_EQ(r.error().message.rfind("foreign tool handler task failed: ", 0), 0u) << r.error().message;
    EXPECT_NE(r.error().message.find("no ToolHandler callback table installed"), std::string::npos);
    EXPECT_EQ(r.error().details, std::nullopt);
  }
  ASSERT_TRUE(ffi_runtime().blocking_pool().wait_for(
      [](const rt::BlockingPool::Stats& s) { return s.idle == s.threads && s.queued == 0; },
      std::chrono::seconds(30)));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("no callback table installed to release host object 42"), std::string::npos) << err;
}

}  // namespace
}  // namespace korva::ffi
