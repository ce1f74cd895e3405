// The result model of every operation: a success value or a reject with a
// closed code, a message for people and optional JSON details.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/value.hpp"

namespace korva::operations {

// The 23 reject codes. Each is identified by its upper-case wire text, which
// is also the `code` of an error envelope.
class KorvaRejectCode {
 public:
  enum Value : std::uint8_t {
    InvalidInput,                           // "INVALID_INPUT"
    InvalidStatus,                          // "INVALID_STATUS"
    InvalidStatusTransition,                // "INVALID_STATUS_TRANSITION"
    CandidateNotProvisional,                // "CANDIDATE_NOT_PROVISIONAL"
    CandidateTerminalStatus,                // "CANDIDATE_TERMINAL_STATUS"
    EmptyCanonicalName,                     // "EMPTY_CANONICAL_NAME"
    MergeTargetSelf,                        // "MERGE_TARGET_SELF"
    MissingRequiredField,                   // "MISSING_REQUIRED_FIELD"
    InvalidPacketInput,                     // "INVALID_PACKET_INPUT"
    RevisionConflict,                       // "REVISION_CONFLICT"
    StoredRevisionStale,                    // "STORED_REVISION_STALE"
    InvalidKnowledgeEntryStatus,            // "INVALID_KNOWLEDGE_ENTRY_STATUS"
    InvalidKnowledgeEntryStatusTransition,  // "INVALID_KNOWLEDGE_ENTRY_STATUS_TRANSITION"
    DuplicateActiveKnowledgeEntry,          // "DUPLICATE_ACTIVE_KNOWLEDGE_ENTRY"
    KnowledgeEntryNotFound,                 // "KNOWLEDGE_ENTRY_NOT_FOUND"
    KnowledgeEntryAlreadyExists,            // "KNOWLEDGE_ENTRY_ALREADY_EXISTS"
    KnowledgeEntryTerminalStatus,           // "KNOWLEDGE_ENTRY_TERMINAL_STATUS"
    RelationSelfEdge,                       // "RELATION_SELF_EDGE"
    RelationMissingEndpoint,                // "RELATION_MISSING_ENDPOINT"
    RelationNotFound,                       // "RELATION_NOT_FOUND"
    RelationAlreadyExists,                  // "RELATION_ALREADY_EXISTS"
    CapabilityPortMissing,                  // "CAPABILITY_PORT_MISSING"
    InternalError,                          // "INTERNAL_ERROR"
  };
  static constexpr std::size_t count = 23;

  constexpr KorvaRejectCode(Value v) noexcept : v_(v) {}  // NOLINT: a code is its value
  constexpr operator Value() const noexcept { return v_; }  // NOLINT: switch and compare

  // The wire text. Total.
  std::string_view as_str() const noexcept;
  // The code whose wire text equals `text` byte for byte (case included, no
  // trimming, no aliases), or none.
  static std::optional<KorvaRejectCode> try_from_str(std::string_view text) noexcept;

 private:
  Value v_;
};

struct KorvaReject {
  KorvaRejectCode code = KorvaRejectCode::InternalError;
  std::string message;
  // Keys in use: "kind", "wire_code", "op", "capability_id".
  std::optional<json::Object> details;
  bool operator==(const KorvaReject&) const = default;
};

template <class T>
using KorvaResult = Result<T, KorvaReject>;

// The reject branch of a KorvaResult of any success type.
inline Unexpected<KorvaReject> korva_reject(KorvaRejectCode code, std::string_view message,
                                            std::optional<json::Object> details = std::nullopt) {
  return Unexpected<KorvaReject>{KorvaReject{code, std::string(message), std::move(details)}};
}

}  // namespace korva::operations
