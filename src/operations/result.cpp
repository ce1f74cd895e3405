/*
 * Converts reject codes to their wire text and back through one table indexed by the enum value,
 * so both directions stay correct only while the table order matches the enum order.
 */
#include "operations/result.hpp"

#include <array>

namespace korva::operations {

namespace {
constexpr std::array<std::string_view, KorvaRejectCode::count> kWireTexts{
    "INVALID_INPUT",
    "INVALID_STATUS",
    "INVALID_STATUS_TRANSITION",
    "CANDIDATE_NOT_PROVISIONAL",
    "CANDIDATE_TERMINAL_STATUS",
    "EMPTY_CANONICAL_NAME",
    "MERGE_TARGET_SELF",
    "MISSING_REQUIRED_FIELD",
    "INVALID_PACKET_INPUT",
    "REVISION_CONFLICT",
    "STORED_REVISION_STALE",
    "INVALID_KNOWLEDGE_ENTRY_STATUS",
    "INVALID_KNOWLEDGE_ENTRY_STATUS_TRANSITION",
    "DUPLICATE_ACTIVE_KNOWLEDGE_ENTRY",
    "KNOWLEDGE_ENTRY_NOT_FOUND",
    "KNOWLEDGE_ENTRY_ALREADY_EXISTS",
    "KNOWLEDGE_ENTRY_TERMINAL_STATUS",
    "RELATION_SELF_EDGE",
    "RELATION_MISSING_ENDPOINT",
    "RELATION_NOT_FOUND",
    "RELATION_ALREADY_EXISTS",
    "CAPABILITY_PORT_MISSING",
    "INTERNAL_ERROR",
};
// Ties the last enum value to count, which is also the table's size.
static_assert(KorvaRejectCode::InternalError + 1 == KorvaRejectCode::count);
}  // namespace

std::string_view KorvaRejectCode::as_str() const noexcept { return kWireTexts[v_]; }

std::optional<KorvaRejectCode> KorvaRejectCode::try_from_str(std::string_view text) noexcept {
  // Linear scan; the matching index is cast back to the enum, e.g. "REVISION_CONFLICT" at index 9
  // gives RevisionConflict.
  for (std::size_t i = 0; i < kWireTexts.size(); ++i) {
    if (kWireTexts[i] == text) return KorvaRejectCode(static_cast<Value>(i));
  }
  return std::nullopt;
}

}  // namespace korva::operations
