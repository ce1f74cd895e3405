#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "json/reader.hpp"
#include "json/write.hpp"

// Allocation counting for this test binary: every operator new is counted.
namespace {
std::atomic<long> g_allocations{0};
std::atomic<long> g_frees{0};
long live() { return g_allocations.load() - g_frees.load(); }
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
namespace {
void counted_free(void* p) noexcept {
  if (p != nullptr) g_frees.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}
}  // namespace
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }

namespace korva::json {
namespace {

// Members in an order other than sorted, more than the small-object path
// takes, with long keys and a repeated key whose later value wins.
std::string unsorted_object() {
  std::string text = "{";
  for (int i = 40; i >= 0; --i) {
    text += "\"key number " + std::to_string(i) + " of the object\":[" + std::to_string(i) + ",\"" +
            std::string(static_cast<std::size_t>(i), 'x') + "\"],";
  }
  return text + "\"key number 7 of the object\":\"later\"}";
}

TEST(Value, ParsedDocumentIsOneAllocation) {
  const std::string text = unsorted_object();
  const long before = g_allocations.load();
  const long live_before = live();
  std::optional<Value> v = parse(text).value();
  // The document, plus the order of the unsorted object's members while
  // it is sorted.
  EXPECT_EQ(g_allocations.load() - before, 2);
  EXPECT_EQ(live() - live_before, 1);

  const Object& o = v->as_object();
  ASSERT_EQ(o.size(), 41u);
  for (std::size_t i = 1; i < o.size(); ++i) EXPECT_LT(o.begin()[i - 1].key.view(), o.begin()[i].key.view());
  EXPECT_EQ(o.find("key number 7 of the object")->as_string(), "later");
  const Value* forty = o.find("key number 40 of the object");
  ASSERT_NE(forty, nullptr);
  EXPECT_EQ(forty->as_array()[0].as_u64(), 40u);
  EXPECT_EQ(forty->as_array()[1].as_string(), std::string(40, 'x'));
  // Scalars, empty containers and short strings cost nothing.
  const long scalars = g_allocations.load();
  for (const char* t : {"1", "\"fourteen bytes\"", "[]", "{}", "null"}) EXPECT_TRUE(static_cast<bool>(parse(t))) << t;
  EXPECT_EQ(g_allocations.load() - scalars, 0);
  v.reset();  // frees the document in one step
  EXPECT_EQ(live(), live_before);
}

TEST(Value, ValuesTakenFromADocumentOutliveIt) {
  std::optional<Value> kept;
  std::optional<Value> moved;
  Value expected;
  {
    Value doc = parse(unsorted_object()).value();
    expected = parse(to_compact(doc)).value();
    kept = *doc.get("key number 33 of the object");  // a copy of a member
    Value whole = std::move(doc);                     // the document moves whole
    moved = std::move(whole);
    EXPECT_TRUE(doc.is_null());
  }
  EXPECT_EQ(kept->as_array()[1].as_string(), std::string(33, 'x'));
  EXPECT_EQ(*moved, expected);
}

TEST(Value, EditingAParsedDocumentLeavesTheTextAlone) {
  const Value doc = parse(unsorted_object()).value();
  Value edited = doc;
  edited.as_object().insert_or_assign("a new key that is long", Value(Array{1, "two", Object()}));
  edited.as_object().erase("key number 0 of the object");
  edited.as_object()["key number 1 of the object"].as_array().push_back(Value(true));
  EXPECT_EQ(edited.as_object().size(), 41u);
  EXPECT_EQ(to_compact(*edited.get("key number 1 of the object")), R"([1,"x",true])");
  EXPECT_EQ(to_compact(*edited.get("a new key that is long")), R"([1,"two",{}])");
  EXPECT_EQ(doc.as_object().size(), 41u);
  EXPECT_EQ(to_compact(*doc.get("key number 1 of the object")), R"([1,"x"])");
}

TEST(Value, BuiltValuesMatchParsedOnes) {
  Object o;
  for (int i = 0; i < 100; ++i) o.append_unsorted("k" + std::to_string(99 - i % 50), Value(i));
  o.normalize();  // 50 keys, each keeping its later value
  Array a;
  for (int i = 0; i < 100; ++i) a.push_back(Value(std::string(static_cast<std::size_t>(i), 'y')));
  o["list"] = Value(std::move(a));
  Value built(std::move(o));
  Value parsed = parse(to_compact(built)).value();
  EXPECT_EQ(built, parsed);
  EXPECT_EQ(built.as_object().size(), 51u);
  EXPECT_EQ(built.get("k99")->as_u64(), 50u);
  EXPECT_EQ(built.get("list")->as_array()[99].as_string().size(), 99u);
}

}  // namespace
}  // namespace korva::json
