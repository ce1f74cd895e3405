// Knowledge entries: body, attributes, modules and the entry itself.
#include <gtest/gtest.h>

#include "schemas/data/knowledge_entry.hpp"

namespace korva::schemas {
namespace {

// Keys are given in reverse sorted order; the compact writer puts them back in sorted order.
TEST(KnowledgeEntry, MinimalRoundTrip) {
  constexpr std::string_view text =
      R"({"status":"","schema_version":1,"extensions":{},"entry_type":"t","entry_id":"e","canonical_name":"c","body":{}})";
  auto e = from_text<KnowledgeEntry>(text);
  ASSERT_TRUE(e.ok()) << e.error().display();
  EXPECT_EQ(to_compact(*e),
            R"({"body":{},"canonical_name":"c","entry_id":"e","entry_type":"t","extensions":{},"schema_version":1,"status":""})");
  // Reading back the written value gives a record equal to the one read from text, so the two
  // paths agree on this minimal entry.
  auto v = from_value<KnowledgeEntry>(to_value(*e));
  ASSERT_TRUE(v.ok()) << v.error().display();
  EXPECT_EQ(*v, *e);
}

}  // namespace
}  // namespace korva::schemas
