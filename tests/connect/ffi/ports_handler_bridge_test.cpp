// The ports handler bridge seen from the responder's side: what it answers
// without the host, and the one bridge behind every face.
#include "connect/ffi/ports_handler_bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "connect/ffi/facade.hpp"
#include "connect/runtime/testing.hpp"

namespace korva::ffi {
namespace {

std::atomic<int> frees{0};
std::atomic<int> calls{0};

void count_call(std::uint64_t, ByteBuffer a, ByteBuffer*, CallStatus*) {
  buffer_release(a);
  ++calls;
}
void count_call2(std::uint64_t, ByteBuffer a, ByteBuffer b, ByteBuffer*, CallStatus*) {
  buffer_release(a);
  buffer_release(b);
  ++calls;
}

const PortsHandlerVTable kTable{
    [](std::uint64_t) { ++frees; },
    [](std::uint64_t h) { return h; },
    count_call, count_call2, count_call, count_call2, count_call, count_call, count_call, count_call,
    [](std::uint64_t, ByteBuffer*, CallStatus*) { ++calls; },
    count_call, count_call, count_call, count_call,
};

TEST(PortsHandlerBridge, TheManifestQueryIsAFixedRejectAndEveryFaceIsTheOneBridge) {
  install_callback_table(&kTable);
  frees = 0;
  calls = 0;
  {
    auto ports = into_remote_serve_ports(std::make_shared<PortsHandlerProxy>(1));
    auto r = rt::testing::run(ports->get_host_capability_manifest());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, operations::KorvaRejectCode::InternalError);
    EXPECT_EQ(r.error().message, "get_host_capability_manifest is not served through the foreign ports handler");
    EXPECT_EQ(r.error().details, std::nullopt);
    EXPECT_EQ(calls.load(), 0);

    auto* bridge = dynamic_cast<RemoteServePortsBridge*>(ports->as_computable());
    ASSERT_NE(bridge, nullptr);
    EXPECT_EQ(static_cast<operations::ports::ForkTimelineQueryPort*>(bridge), ports->as_fork_timeline());
    EXPECT_EQ(static_cast<connect::remote::RemoteExtractService*>(bridge), ports->as_extract());
    EXPECT_EQ(frees.load(), 0);
  }
  // The composite and its four references went together: one release, a
  // job on the runtime's pool.
  ASSERT_TRUE(ffi_runtime().blocking_pool().wait_for(
      [](const rt::BlockingPool::Stats& s) { return s.idle == s.threads && s.queued == 0; },
      std::chrono::seconds(30)));
  EXPECT_EQ(frees.load(), 1);
}

}  // namespace
}  // namespace korva::ffi
