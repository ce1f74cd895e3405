// What the stored manifest adds to the hello's manifest type: lists of
// manifests, the deep copy, the string constructors a router uses, and the
// order of first faults on its two reading paths.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/write.hpp"
#include "schemas/data/host_capability_manifest.hpp"
#include "schemas/ops/outcome.hpp"

namespace korva::schemas {
namespace {

using testing::Case;

constexpr std::string_view kMin =
    R"({"capabilities":[],"extensions":{},"host_id":"h","namespaces":[],"roles":[],"schema_version":1})";
constexpr std::string_view kFull =
    R"({"authority":{"scope_key":"k"},"capabilities":["l2-computable","","l2-computable"],)"
    R"("extensions":{"router":{"peers":["a","b"]},"x_y":{}},"host_id":"host-1","namespaces":["ns","ns-2"],)"
    R"("roles":["serve"],"schema_version":18446744073709551615,"tools":[{"capability_id":"tools.files.read",)"
    R"("description":" ","idempotent":true,"input":{"a":{"b":[]}},"op":"tools.files.0read","output":{},"schema_version":2}]})";
constexpr std::string_view kPattern = R"(doesn't match pattern "^[a-z][a-z0-9_-]*$")";

std::string list(std::initializer_list<std::string_view> items) {
  std::string s = "[";
  for (std::string_view i : items) {
    if (s.size() > 1) s += ',';
    s += i;
  }
  return s + "]";
}

TEST(StoredManifestList, ReadsAndWritesJsonArrays) {
  const Case cases[] = {
      {"[]", "ok []"},
      {" [ ] ", "ok []"},
      {list({kMin, kFull, kMin}), "ok " + list({kMin, kFull, kMin})},
      // The first failing element ends the read with its own text.
      {list({kMin, R"({"capabilities":[],"extensions":{},"namespaces":[],"roles":[],"schema_version":1})", "5"}),
       "err missing field `host_id` at line 1 column 178"},
      {list({kMin, "[]"}), "err invalid length 1, expected struct HostCapabilityManifest with 8 elements at line 1 column 99"},
      {"[1]", "err invalid type: integer `1`, expected struct HostCapabilityManifest at line 1 column 2"},
      {std::string(kMin), "err invalid type: map, expected a sequence at line 1 column 1"},
      {"null", "err invalid type: null, expected a sequence at line 1 column 4"},
  };
  for (const Case& c : cases) testing::run_case<HostCapabilityManifestList>(c);

  // The named readers and writers are the engine's, for all three inputs.
  const std::string text = list({kFull, kMin});
  auto t = manifest_list_from_text(text);
  auto b = manifest_list_from_bytes(text);
  auto v = manifest_list_from_value(*json::parse(text));
  ASSERT_TRUE(t.ok() && b.ok() && v.ok());
  EXPECT_EQ(*t, *b);
  EXPECT_EQ(*t, *v);
  std::string out = "prefix:";
  write_manifest_list(*t, out);
  EXPECT_EQ(out, "prefix:" + text);
  EXPECT_EQ(json::to_compact(manifest_list_to_value(*t)), text);
  EXPECT_EQ(json::to_compact(manifest_list_to_value({})), "[]");

  // Bytes must be UTF-8.
  auto bad = manifest_list_from_bytes("[{\"host_id\":\"\xff\"}]");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "invalid unicode code point");
}

TEST(StoredManifest, FirstFaultDependsOnTheReadingPath) {
  const Case cases[] = {
      // From text the failing value before the unknown key is reported; a
      // generic value meets `Tools` first, as it sorts before lower case.
      {R"({"host_id":"","Tools":[]})", "err shorter than 1 characters at line 1 column 13",
       "err unknown field `Tools`, expected one of `authority`, `capabilities`, `extensions`, `host_id`, "
       "`namespaces`, `roles`, `schema_version`, `tools`"},
      // `authority` null counts as seen.
      {R"({"authority":null,"authority":{"scope_key":"k"}})", "err duplicate field `authority` at line 1 column 29",
       "err missing field `capabilities`"},
      // The nested records read either form inside either form.
      {R"([["k"],[],{},"h",[],[],1,[["tools.a.b","d",false,{},"tools.a.c",{},1]]])",
       R"(ok {"authority":{"scope_key":"k"},"capabilities":[],"extensions":{},"host_id":"h","namespaces":[],"roles":[],"schema_version":1,)"
       R"("tools":[{"capability_id":"tools.a.b","description":"d","idempotent":false,"input":{},"op":"tools.a.c","output":{},"schema_version":1}]})"},
      {R"([null,[],{},"h",[],[],1,[["tools.a.b","d"]]])", "err invalid length 3, expected struct ToolDescriptor with 7 elements at line 1 column 42"},
  };
  for (const Case& c : cases) testing::run_case<HostCapabilityManifest>(c);
}

TEST(StoredManifest, CloneSharesNothingWithItsSource) {
  auto source = from_text<HostCapabilityManifest>(kFull);
  ASSERT_TRUE(source.ok());
  const HostCapabilityManifest copy = clone(*source);
  EXPECT_EQ(copy, *source);

  source->capabilities.push_back("more");
  source->extensions.begin()->second.insert_or_assign("added", json::Value(true));
  source->tools[0].input.clear();
  source->authority.reset();
  source->host_id = *HostCapabilityManifestHostId::from_str("other");
  EXPECT_NE(copy, *source);
  EXPECT_EQ(to_compact(copy), kFull);
}

TEST(StoredManifest, StringConstructorsForARouterManifest) {
  auto id = HostCapabilityManifestHostId::try_from("router-host");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->as_str(), "router-host");
  auto empty = HostCapabilityManifestHostId::try_from("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "shorter than 1 characters");

  auto key = HostCapabilityManifestExtensionsKey::try_from("router");
  ASSERT_TRUE(key.ok());
  auto upper = HostCapabilityManifestExtensionsKey::try_from("Router");
  ASSERT_FALSE(upper.ok());
  EXPECT_EQ(upper.error().message, kPattern);
  EXPECT_EQ(HostCapabilityManifestAuthorityScopeKey::try_from("").error().message, "shorter than 1 characters");
  EXPECT_EQ(ToolDescriptorDescription::try_from("").error().message, "shorter than 1 characters");
  EXPECT_TRUE(ToolDescriptorDescription::try_from(" ").ok());

  // A manifest built from them writes and reads back unchanged, through
  // text and through a value (the hello's conversion).
  HostCapabilityManifest m{std::nullopt, {"l2-computable"}, {}, *id, {}, {"router"}, NonZeroU64{1}, {}};
  m.extensions.emplace(*key, json::Object{});
  testing::expect_round_trip(m);
  EXPECT_EQ(to_compact(m),
            R"({"capabilities":["l2-computable"],"extensions":{"router":{}},"host_id":"router-host","namespaces":[],"roles":["router"],"schema_version":1})");
}

}  // namespace
}  // namespace korva::schemas
