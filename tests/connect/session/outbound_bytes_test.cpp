/*
 * Checks the outbound encoders against a reference built by signing and compacting the same inputs
 * directly. The test signs a request and a response, checks that the byte limit is exact, and
 * checks that an oversized response turns into a signed error. It also checks how the send-time
 * bound is derived from a time-out and how the close reason for that time-out reads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "connect/core/envelope_auth.hpp"
#include "connect/session/outbound_bytes.hpp"
#include "connect/session/send_bound.hpp"
#include "connect/transport/limits.hpp"
#include "json/reader.hpp"
#include "schemas/engine/codec.hpp"

namespace korva::connect::remote {
namespace {

using namespace std::chrono_literals;

const core::SigningKey& key() {
  // The key is built once from a fixed seed, and Ed25519 signatures are deterministic, so signing
  // the same input twice gives the same bytes. Every byte-for-byte comparison below depends on
  // this.
  static const core::SigningKey k = [] {
    std::array<std::uint8_t, core::kEd25519SeedBytes> seed{};
    seed.fill(7);
    return core::SigningKey::from_seed(seed).value();
  }();
  return k;
}

core::InvokeRequestSignInput request(std::string text) {
  json::Object payload;
  payload.insert_or_assign("text", json::Value(std::move(text)));
  // The session id, request id and the 3 are the same as in response(), so an error response built
  // from them carries the same echo fields.
  return {"session-1", "request-1", "tools.demo.echo", json::Value(std::move(payload)), 3, json::Value(nullptr)};
}

core::InvokeResponseSignInput response(std::string text) {
  json::Object payload;
  payload.insert_or_assign("result", json::Value(std::move(text)));
  return {"session-1", "request-1", 3, json::Value(std::move(payload))};
}

Bytes signed_request_bytes(core::InvokeRequestSignInput in) {
  return schemas::to_compact(core::authenticate_invoke_request(key(), std::move(in), {}));
}
Bytes signed_response_bytes(core::InvokeResponseSignInput in) {
  return schemas::to_compact(core::authenticate_invoke_response(key(), std::move(in), {}));
}

// Checked before signing, the bytes are still those of the signed message,
// and the limit counts them to the byte: a message of exactly the limit goes
// out, one byte more does not.
TEST(OutboundBytes, TheSignedMessageWithinTheLimitToTheByte) {
  // This is the size of each signed message with empty text. Every 'a' added to the text adds
  // exactly one byte, so text of size minus base bytes yields a message of exactly size bytes. For
  // example, a base of 200 plus 800 letters gives 1000.
  const std::size_t request_base = signed_request_bytes(request("")).size();
  const std::size_t response_base = signed_response_bytes(response("")).size();
  // The sizes are well under the limit, exactly at it, and one byte past it.
  for (const std::size_t size : {std::size_t{1000}, kMaxInboundMessageBytes, kMaxInboundMessageBytes + 1}) {
    SCOPED_TRACE(size);
    auto r = request_bytes(key(), request(std::string(size - request_base, 'a')));
    // A response never fails. When it is too large, it comes back as a signed error instead.
    std::optional<Bytes> s = response_bytes(response(std::string(size - response_base, 'a')), key());
    ASSERT_TRUE(s.has_value());
    if (size <= kMaxInboundMessageBytes) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->bytes.size(), size);
      EXPECT_EQ(r->bytes, signed_request_bytes(request(std::string(size - request_base, 'a'))));
      // The returned request object must encode to exactly the bytes that are sent.
      EXPECT_EQ(r->bytes, schemas::to_compact(r->request));
      EXPECT_EQ(*s, signed_response_bytes(response(std::string(size - response_base, 'a'))));
      continue;
    }
    ASSERT_FALSE(r.ok());
    // 16777217 is the limit plus one.
    EXPECT_EQ(r.error(), "request of 16777217 bytes exceeds the limit of 16777216 bytes");
    // The response is replaced by a signed error with the same echo fields.
    schemas::ErrorEnvelope error;
    error.code = "INTERNAL_ERROR";
    error.message = "response encode failed: response of 16777217 bytes exceeds the limit of 16777216 bytes";
    EXPECT_EQ(*s, signed_response_bytes({"session-1", "request-1", 3, error}));
  }
  // An error body is written and signed the same way.
  schemas::ErrorEnvelope refused;
  refused.code = "auth_failed";
  refused.message = "no";
  // The -1 is passed through unchanged, and a small error body has no size problem.
  EXPECT_EQ(response_bytes({"s", "r", -1, refused}, key()), signed_response_bytes({"s", "r", -1, refused}));
}

TEST(SendBound, FourTimeOutsAtLeastTwoSecondsAndItsCloseReason) {
  // A time-out of 500ms or less gives the 2s floor, because 500ms times 4 is exactly 2s.
  EXPECT_EQ(request_send_bound(0ms), 2s);
  EXPECT_EQ(request_send_bound(500ms), 2s);
  // 501ms times 4 is 2004ms, which is just above the floor.
  EXPECT_EQ(request_send_bound(501ms), 2004ms);
  EXPECT_EQ(request_send_bound(5s), 20s);
  // Four times half the maximum would overflow, so the bound saturates at the maximum.
  EXPECT_EQ(request_send_bound(std::chrono::nanoseconds::max() / 2), std::chrono::nanoseconds::max());
  // The reason states the bound in whole milliseconds.
  EXPECT_EQ(send_timed_out_reason(20s), "transport loss: invoke send timed out after 20000ms");
}

}  // namespace
}  // namespace korva::connect::remote
