/*
 * Pins down the small shared session types. It checks the state names, the wire texts of the
 * remote error kinds and their mapping to an internal-error reject, the messages taken from caught
 * exceptions, the port interface relations, the inbound size limit, and how a tool handler behaves
 * when copied or when it throws.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "connect/session/adapter_state.hpp"
#include "connect/transport/limits.hpp"
#include "connect/session/panic_message.hpp"
#include "connect/session/remote_error.hpp"
#include "connect/session/tool_handler.hpp"
#include "connect/runtime/testing.hpp"
#include "operations/ports/ports.hpp"

namespace korva::connect::remote {
namespace {

using operations::KorvaRejectCode;

TEST(RemoteAdapterState, TextIsTheMemberName) {
  EXPECT_EQ(to_text(RemoteAdapterState::Disconnected), "Disconnected");
  EXPECT_EQ(to_text(RemoteAdapterState::Handshaking), "Handshaking");
  EXPECT_EQ(to_text(RemoteAdapterState::Established), "Established");
  EXPECT_EQ(to_text(RemoteAdapterState::Closed), "Closed");
}

TEST(RemoteError, KindTextsInOrderAndInternalError) {
  // Texts are indexed by the enum value, so their order must follow the order of RemoteErrorKind.
  const char* texts[kRemoteErrorKindCount] = {
      "transport",          "session_closed",        "timeout",
      "correlation_mismatch", "sequence_exhausted",  "envelope_auth_missing",
      "envelope_auth_invalid", "envelope_auth_session_unbound"};
  for (std::size_t i = 0; i < kRemoteErrorKindCount; ++i) {
    // This assumes the kinds are numbered from 0 to kRemoteErrorKindCount - 1 with no gaps.
    const auto kind = static_cast<RemoteErrorKind>(i);
    EXPECT_EQ(wire_text(kind), texts[i]);
    const RemoteError e{"boom " + std::to_string(i), kind};
    EXPECT_EQ(e.display(), e.message);
    // The reject keeps the message and adds a single details entry, "kind", holding the wire text.
    const operations::KorvaReject r = internal_error(e);
    EXPECT_EQ(r.code, KorvaRejectCode::InternalError);
    EXPECT_EQ(r.message, e.message);
    ASSERT_TRUE(r.details.has_value());
    ASSERT_EQ(r.details->size(), 1u);
    EXPECT_EQ(*r.details->find("kind"), json::Value(std::string(texts[i])));
  }
}

TEST(PanicPayloadMessage, TextsOfCaughtFaults) {
  auto caught = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      // The exception_ptr is read while the exception is still in flight.
      return panic_payload_message(std::current_exception());
    }
    return std::string("nothing thrown");
  };
  EXPECT_EQ(caught([] { throw std::runtime_error("bad state"); }), "bad state");
  EXPECT_EQ(caught([] { throw "static text"; }), "static text");
  EXPECT_EQ(caught([] { throw std::string("owned text"); }), "owned text");
  // A thrown value that is not text falls back to the fixed message, and so does a null pointer.
  EXPECT_EQ(caught([] { throw 42; }), "tool handler panicked");
  EXPECT_EQ(panic_payload_message(nullptr), "tool handler panicked");
}

// BaselinePorts cannot be instantiated, includes the host manifest port and excludes the
// computable port.
static_assert(std::is_abstract_v<operations::ports::BaselinePorts>);
static_assert(std::is_base_of_v<operations::ports::HostManifestPort, operations::ports::BaselinePorts>);
static_assert(!std::is_base_of_v<operations::ports::ComputablePort, operations::ports::BaselinePorts>);

TEST(Limits, InboundMessageLimitIs16MiB) { EXPECT_EQ(kMaxInboundMessageBytes, 16u * 1024 * 1024); }

// The coroutine returns its arguments unchanged as the outcome.
rt::Async<ToolHandler::Outcome> echo_tool(json::Value arguments) { co_return arguments; }

TEST(ToolHandler, CopiesShareTheCallableAndFaultsReachTheAwaiter) {
  ToolHandler echo([](json::Value a) { return echo_tool(std::move(a)); });
  const ToolHandler copy = echo;
  json::Object args;
  args.insert_or_assign("x", json::Value(1));
  // Only the copy is invoked, so the result shows that the copy works on its own.
  auto r = rt::testing::run(copy(json::Value(args)));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, json::Value(args));

  // A callable that throws when called: the fault surfaces only when awaited.
  ToolHandler faulty([](json::Value) -> rt::Async<ToolHandler::Outcome> { throw std::runtime_error("early"); });
  // If this call threw, gtest would fail the test here rather than at the EXPECT_THROW.
  auto op = faulty(json::Object{});
  EXPECT_THROW((void)rt::testing::run(std::move(op)), std::runtime_error);
}

}  // namespace
}  // namespace korva::connect::remote
