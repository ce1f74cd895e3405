/*
 * Checks the conversion between KorvaReject and the wire ErrorEnvelope in both directions.
 * from_error_envelope recognises a code only by its exact upper-case wire text. Any other code
 * becomes InvalidInput, with a fixed message and the original code kept in a wire_code detail.
 * to_error_envelope writes the code text, message and details and leaves extensions empty. A round
 * trip therefore returns the same reject, except that empty details come back as none.
 */
#include "operations/error_envelope.hpp"

#include <gtest/gtest.h>

namespace korva::operations {
namespace {

// Builds a JSON object from key/value pairs; insert_or_assign makes a repeated key keep its last
// value.
json::Object obj(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.insert_or_assign(k, v);
  return o;
}

// Every envelope made here carries one extension, so the expected rejects show that extensions
// never reach a KorvaReject.
schemas::ErrorEnvelope envelope(std::string code, std::string message, json::Object details) {
  schemas::ErrorEnvelope e;
  e.code = std::move(code);
  e.message = std::move(message);
  e.details = std::move(details);
  e.extensions.emplace(schemas::ExtensionsKey::from_str("x").value(), obj({{"y", 1}}));
  return e;
}

TEST(FromErrorEnvelopeTest, Cases) {
  struct Case {
    schemas::ErrorEnvelope in;
    KorvaReject out;
  };
  // Unknown codes replace both message and details: "op_unsupported" loses "no handler" and
  // {"a":1}. An empty code and lower-case "invalid_input" are unknown too. A known code with empty
  // details yields nullopt details.
  const Case cases[] = {
      {envelope("op_unsupported", "no handler", obj({{"a", 1}})),
       {KorvaRejectCode::InvalidInput, "Unknown error code: op_unsupported",
        obj({{"wire_code", "op_unsupported"}})}},
      {envelope("", "m", {}),
       {KorvaRejectCode::InvalidInput, "Unknown error code: ", obj({{"wire_code", ""}})}},
      {envelope("invalid_input", "m", {}),
       {KorvaRejectCode::InvalidInput, "Unknown error code: invalid_input",
        obj({{"wire_code", "invalid_input"}})}},
      {envelope("REVISION_CONFLICT", "stale", {}),
       {KorvaRejectCode::RevisionConflict, "stale", std::nullopt}},
      {envelope("INTERNAL_ERROR", "boom", obj({{"kind", "panic"}})),
       {KorvaRejectCode::InternalError, "boom", obj({{"kind", "panic"}})}},
  };
  for (const auto& c : cases) EXPECT_EQ(from_error_envelope(c.in), c.out) << c.in.code;
}

TEST(ToErrorEnvelopeTest, Cases) {
  const KorvaReject with{KorvaRejectCode::KnowledgeEntryNotFound, "gone", obj({{"op", "x"}})};
  const schemas::ErrorEnvelope e = to_error_envelope(with);
  EXPECT_EQ(e.code, "KNOWLEDGE_ENTRY_NOT_FOUND");
  EXPECT_EQ(e.message, "gone");
  EXPECT_EQ(e.details, obj({{"op", "x"}}));
  EXPECT_TRUE(e.extensions.empty());
  EXPECT_EQ(from_error_envelope(e), with);

  // No details, or empty ones, come back as none.
  for (const auto& details : {std::optional<json::Object>(), std::optional(json::Object{})}) {
    const KorvaReject r{KorvaRejectCode::RelationSelfEdge, "self", details};
    const schemas::ErrorEnvelope env = to_error_envelope(r);
    EXPECT_TRUE(env.details.empty());
    EXPECT_EQ(from_error_envelope(env),
              (KorvaReject{KorvaRejectCode::RelationSelfEdge, "self", std::nullopt}));
  }
}

}  // namespace
}  // namespace korva::operations
