/*
 * Checks how KorvaRejectCode maps enum values to wire texts, and how korva_reject builds failed
 * results. The value at index i must print as texts[i] and parse back to the same code, so the
 * order of this table fixes each code's numeric value. Parsing is exact, with no case folding or
 * trimming.
 */
#include "operations/result.hpp"

#include <gtest/gtest.h>

#include <set>

namespace korva::operations {
namespace {

TEST(KorvaRejectCodeTest, WireTextsInOrder) {
  const std::string_view texts[] = {
      "INVALID_INPUT", "INVALID_STATUS", "INVALID_STATUS_TRANSITION", "CANDIDATE_NOT_PROVISIONAL",
      "CANDIDATE_TERMINAL_STATUS", "EMPTY_CANONICAL_NAME", "MERGE_TARGET_SELF",
      "MISSING_REQUIRED_FIELD", "INVALID_PACKET_INPUT", "REVISION_CONFLICT",
      "STORED_REVISION_STALE", "INVALID_KNOWLEDGE_ENTRY_STATUS",
      "INVALID_KNOWLEDGE_ENTRY_STATUS_TRANSITION", "DUPLICATE_ACTIVE_KNOWLEDGE_ENTRY",
      "KNOWLEDGE_ENTRY_NOT_FOUND", "KNOWLEDGE_ENTRY_ALREADY_EXISTS",
      "KNOWLEDGE_ENTRY_TERMINAL_STATUS", "RELATION_SELF_EDGE", "RELATION_MISSING_ENDPOINT",
      "RELATION_NOT_FOUND", "RELATION_ALREADY_EXISTS", "CAPABILITY_PORT_MISSING",
      "INTERNAL_ERROR"};
  // Compilation fails if a code is added or removed without updating this table.
  static_assert(std::size(texts) == KorvaRejectCode::count);
  for (std::size_t i = 0; i < KorvaRejectCode::count; ++i) {
    const KorvaRejectCode code(static_cast<KorvaRejectCode::Value>(i));
    EXPECT_EQ(code.as_str(), texts[i]);
    const auto back = KorvaRejectCode::try_from_str(texts[i]);
    ASSERT_TRUE(back) << texts[i];
    EXPECT_EQ(*back, code);
  }
  EXPECT_EQ(KorvaRejectCode::try_from_str("INTERNAL_ERROR"), KorvaRejectCode::InternalError);
  // InternalError is the last of the 23 texts, so its numeric value is 22.
  EXPECT_EQ(KorvaRejectCode(KorvaRejectCode::InternalError), 22);
}

TEST(KorvaRejectCodeTest, ParsingIsExact) {
  // Lower case, mixed case, a leading or trailing space, empty text and a wire code from another
  // table all fail.
  for (std::string_view text : {"invalid_input", " INVALID_INPUT", "INVALID_INPUT ", "",
                                "Invalid_Input", "op_unsupported"}) {
    EXPECT_FALSE(KorvaRejectCode::try_from_str(text)) << text;
  }
  // The explicit length keeps a trailing NUL, so these 14 bytes must not match the 13-byte
  // "INVALID_INPUT".
  EXPECT_FALSE(KorvaRejectCode::try_from_str(std::string_view("INVALID_INPUT\0", 14)));
}

TEST(KorvaRejectTest, RejectFitsAnySuccessType) {
  json::Object details;
  details.insert_or_assign("op", "port.rule.list");
  // The same korva_reject result converts to KorvaResult of int or of string. Without a details
  // argument, details stay empty, as b shows.
  const KorvaResult<int> a = korva_reject(KorvaRejectCode::CapabilityPortMissing, "no port", details);
  const KorvaResult<std::string> b = korva_reject(KorvaRejectCode::InvalidInput, "bad");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), (KorvaReject{KorvaRejectCode::CapabilityPortMissing, "no port", details}));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message, "bad");
  EXPECT_FALSE(b.error().details);
  // A plain value converts to the success side.
  const KorvaResult<int> ok = 3;
  EXPECT_EQ(ok.value(), 3);
}

}  // namespace
}  // namespace korva::operations
