// Source anchors: the shape shared by every record that says where it came from.
#include <gtest/gtest.h>

#include "schemas/data/source_anchor.hpp"

namespace korva::schemas {
namespace {

TEST(SourceAnchor, MinimalRoundTrip) {
  auto a = from_text<SourceAnchor>(R"({"source_id":"","schema_version":1,"extensions":{}})");
  ASSERT_TRUE(a.ok()) << a.error().display();
  EXPECT_EQ(to_compact(*a), R"({"extensions":{},"schema_version":1,"source_id":""})");
}

}  // namespace
}  // namespace korva::schemas
