// A record whose required field has no default value (a constrained string)
// is built only from what was read.
#include <gtest/gtest.h>

#include "schemas/engine/codec.hpp"

namespace korva::schemas {
namespace test {
struct Named {
  NonEmptyString name;
  bool operator==(const Named&) const = default;
};
}  // namespace test

template <>
struct RecordTraits<test::Named> {
  static constexpr std::string_view name = "Named";
  static constexpr auto fields = std::make_tuple(required<&test::Named::name>("name"));
};

namespace {
TEST(EngineRequiredField, ConstrainedStringWithoutDefault) {
  auto ok = from_text<test::Named>(R"({"name":"x"})");
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_EQ(ok->name.as_str(), "x");
  EXPECT_EQ(from_text<test::Named>("{}").error().display(), "missing field `name` at line 1 column 2");
  EXPECT_EQ(from_text<test::Named>("[]").error().display(),
            "invalid length 0, expected struct Named with 1 element at line 1 column 2");
}
}  // namespace
}  // namespace korva::schemas
