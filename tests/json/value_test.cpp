/*
 * Checks how parsed documents are stored and owned. A counting global operator new shows that a
 * parsed document takes one block, plus a short-lived buffer while an unsorted object is sorted.
 * Scalars and short strings allocate nothing, and destroying the Value frees the block. Further
 * tests copy, move and edit values from a document, including edits whose key argument views the
 * object being edited, and check the compact text and that no allocation leaks. Built values are
 * compared with their parsed round trip.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/write.hpp"

// Allocation counting for this test binary: every operator new is counted.
namespace {
// Relaxed atomics suffice because only totals are read, after the measured work has finished.
std::atomic<long> g_allocations{0};
std::atomic<long> g_frees{0};
// Counts allocations not yet freed; tests compare it before and after a step to detect leaks.
long live() { return g_allocations.load() - g_frees.load(); }
}  // namespace

// Replacing the global operator new counts every allocation in this binary, including those of
// gtest and std::string; a size of 0 asks malloc for 1 byte so a null result only means real
// failure.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The nothrow form returns null on failure instead of throwing, but is counted the same way.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
namespace {
// Null pointers are not counted as frees, since no successful new returns null, which keeps live()
// balanced.
void counted_free(void* p) noexcept {
  if (p != nullptr) g_frees.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}
}  // namespace
// The sized form forwards to the same counter; the standard array forms call these single-object
// forms by default.
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }

namespace korva::json {
namespace {

// Members in an order other than sorted, more than the small-object path
// takes, with long keys and a repeated key whose later value wins.
std::string unsorted_object() {
  // Keys count down from 40 so they arrive out of order, each value is [i, i x's], and key 7 is
  // repeated at the end with "later".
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
  // optional lets the test destroy the document at a chosen point with reset.
  std::optional<Value> v = parse(text).value();
  // The document, plus the order of the unsorted object's members while
  // it is sorted.
  EXPECT_EQ(g_allocations.load() - before, 2);
  // Two allocations but only one still live: the sorting buffer is freed before parse returns.
  EXPECT_EQ(live() - live_before, 1);

  const Object& o = v->as_object();
  ASSERT_EQ(o.size(), 41u);
  // Strict less-than checks the sort order and also that the repeated key left a single member.
  for (std::size_t i = 1; i < o.size(); ++i) EXPECT_LT(o.begin()[i - 1].key.view(), o.begin()[i].key.view());
  EXPECT_EQ(o.find("key number 7 of the object")->as_string(), "later");
  const Value* forty = o.find("key number 40 of the object");
  ASSERT_NE(forty, nullptr);
  EXPECT_EQ(forty->as_array()[0].as_u64(), 40u);
  EXPECT_EQ(forty->as_array()[1].as_string(), std::string(40, 'x'));
  // Scalars, empty containers and short strings cost nothing.
  const long scalars = g_allocations.load();
  // Each result is a temporary destroyed here; the 14-byte string fits inline.
  for (const char* t : {"1", "\"fourteen bytes\"", "[]", "{}", "null"}) EXPECT_TRUE(static_cast<bool>(parse(t))) << t;
  EXPECT_EQ(g_allocations.load() - scalars, 0);
  v.reset();  // frees the document in one step
  // Nothing from the document survives reset.
  EXPECT_EQ(live(), live_before);
}

TEST(Value, ValuesTakenFromADocumentOutliveIt) {
  std::optional<Value> kept;
  std::optional<Value> moved;
  Value expected;
  {
    // expected is re-parsed from the compact text, so it shares no storage with doc.
    Value doc = parse(unsorted_object()).value();
    expected = parse(to_compact(doc)).value();
    // kept is read after the scope ends, so a member copied out of a document must outlive the
    // document.
    kept = *doc.get("key number 33 of the object");  // a copy of a member
    // After the move doc is null (checked below), and moved must still equal expected once doc and
    // whole are gone.
    Value whole = std::move(doc);                     // the document moves whole
    moved = std::move(whole);
    EXPECT_TRUE(doc.is_null());
  }
  EXPECT_EQ(kept->as_array()[1].as_string(), std::string(33, 'x'));
  EXPECT_EQ(*moved, expected);
}

TEST(Value, EditingAParsedDocumentLeavesTheTextAlone) {
  const Value doc = parse(unsorted_object()).value();
  // The copy is edited and the const original is checked last, showing the edits do not reach it.
  Value edited = doc;
  // One insert and one erase leave the size at 41.
  edited.as_object().insert_or_assign("a new key that is long", Value(Array{1, "two", Object()}));
  edited.as_object().erase("key number 0 of the object");
  // operator[] on an existing key returns its value for editing in place.
  edited.as_object()["key number 1 of the object"].as_array().push_back(Value(true));
  EXPECT_EQ(edited.as_object().size(), 41u);
  EXPECT_EQ(to_compact(*edited.get("key number 1 of the object")), R"([1,"x",true])");
  EXPECT_EQ(to_compact(*edited.get("a new key that is long")), R"([1,"two",{}])");
  EXPECT_EQ(doc.as_object().size(), 41u);
  EXPECT_EQ(to_compact(*doc.get("key number 1 of the object")), R"([1,"x"])");
}

// A parsed document held as a non-const object, whose first edit turns it
// into owned values and frees its text. Every key argument below views that
// same document (a key of its own, or a string member's bytes); short keys
// sit inline in their member, long ones in the document's string area.
Object edited_document() {
  // "a" and "z" are short keys and the other two long ones; the values of "a", "b" and "z" are
  // strings whose bytes later serve as key arguments. take_object moves the object out of the
  // parsed Value.
  return parse(R"({"a":"new","b":"a new key, longer than 14",)"
               R"("long key, longer than 14":1,"z":"long key, longer than 14"})")
      .value()
      .take_object();
}
// Takes the object by value, so the caller's object is consumed.
std::string text_of(Object o) { return to_compact(Value(std::move(o))); }

TEST(Value, EditsWhoseArgumentsViewTheEditedValue) {
  // Each case builds a fresh object, edits it with a key that views that same object, and returns
  // compact text; running all cases between the two live() readings also checks for leaks.
  struct Case {
    const char* name;
    std::string (*run)();
    const char* expected;
  };
  const Case cases[] = {
      {"erase, a short key of its own",
       [] {
         Object o = edited_document();
         // std::as_const selects the const begin, so reading the key does not count as an edit;
         // the key then views bytes that erase itself changes.
         EXPECT_TRUE(o.erase(std::as_const(o).begin()[0].key));
         return text_of(std::move(o));
       },
       R"({"b":"a new key, longer than 14","long key, longer than 14":1,"z":"long key, longer than 14"})"},
      {"erase, a long key of its own",
       [] {
         Object o = edited_document();
         EXPECT_TRUE(o.erase(std::as_const(o).begin()[2].key));
         return text_of(std::move(o));
       },
       R"({"a":"new","b":"a new key, longer than 14","z":"long key, longer than 14"})"},
      {"keys collected by const iteration, erased from the last one back",
       [] {
         Object o = edited_document();
         std::vector<std::string_view> keys;
         // The views are collected before any edit; "a", "b" and "z" hold strings, so erasing from
         // the last back must find each key and leave only the numeric member.
         for (const Member& m : std::as_const(o)) {
           if (m.value.is_string()) keys.push_back(m.key);
         }
         for (auto k = keys.rbegin(); k != keys.rend(); ++k) EXPECT_TRUE(o.erase(*k)) << *k;
         return text_of(std::move(o));
       },
       R"({"long key, longer than 14":1})"},
      {"insert_or_assign, a new short key",
       [] {
         Object o = edited_document();
         // The value of "a" is "new", so this inserts key "new" spelled by the object's own member
         // bytes, and the check reads it back.
         o.insert_or_assign(std::as_const(o).find("a")->as_string(), Value(2));
         return to_compact(*Value(std::move(o)).get("new"));
       },
       "2"},
      {"insert_or_assign, a new long key",
       [] {
         Object o = edited_document();
         o.insert_or_assign(std::as_const(o).find("b")->as_string(), Value(2));
         return to_compact(*Value(std::move(o)).get("a new key, longer than 14"));
       },
       "2"},
      {"insert_or_assign, a long key of its own",
       [] {
         Object o = edited_document();
         // Assigning to an existing long key replaces only the value; the key text stays the same.
         o.insert_or_assign(std::as_const(o).begin()[2].key, Value(2));
         return text_of(std::move(o));
       },
       R"({"a":"new","b":"a new key, longer than 14","long key, longer than 14":2,"z":"long key, longer than 14"})"},
      {"operator[], a new short key",
       [] {
         Object o = edited_document();
         o[std::as_const(o).find("a")->as_string()] = Value(3);
         return to_compact(*Value(std::move(o)).get("new"));
       },
       "3"},
      {"operator[], a long key of its own",
       [] {
         Object o = edited_document();
         o[std::as_const(o).find("z")->as_string()] = Value(3);
         return to_compact(*Value(std::move(o)).get("long key, longer than 14"));
       },
       "3"},
      {"find, a short key of its own",
       [] {
         Object o = edited_document();
         *o.find(std::as_const(o).begin()[0].key) = Value(4);
         return to_compact(*Value(std::move(o)).get("a"));
       },
       "4"},
      {"find, a long key",
       [] {
         Object o = edited_document();
         *o.find(std::as_const(o).find("z")->as_string()) = Value(4);
         return to_compact(*Value(std::move(o)).get("long key, longer than 14"));
       },
       "4"},
      {"append_unsorted, a new long key",
       [] {
         Object o = edited_document();
         o.append_unsorted(std::as_const(o).find("b")->as_string(), Value(5));
         // append_unsorted leaves the object unordered until normalize sorts it and resolves
         // repeats.
         o.normalize();
         return to_compact(*Value(std::move(o)).get("a new key, longer than 14"));
       },
       "5"},
      // Moved onto itself, a value keeps its block, alone: a copy taken
      // afterwards is its own, and the block is freed once.
      {"an object moved onto itself",
       [] {
         // Self move-assignment must leave the object whole; the copy must not share storage with
         // it, as shown by "c" appearing only in the edited one.
         Object o = edited_document();
         Object& same = o;
         o = std::move(same);
         const Object copy = o;
         o.insert_or_assign("c", Value(true));
         return text_of(copy) + " " + text_of(std::move(o));
       },
       R"({"a":"new","b":"a new key, longer than 14","long key, longer than 14":1,"z":"long key, longer than 14"} )"
       R"({"a":"new","b":"a new key, longer than 14","c":true,)"
       R"("long key, longer than 14":1,"z":"long key, longer than 14"})"},
      {"an array moved onto itself",
       [] {
         Array a{1, "a string longer than 14 bytes"};
         Array& same = a;
         a = std::move(same);
         const Array copy = a;
         a.push_back(Value(3));
         return to_compact(Value(copy)) + " " + to_compact(Value(std::move(a)));
       },
       R"([1,"a string longer than 14 bytes"] [1,"a string longer than 14 bytes",3])"},
  };
  // The baseline is taken before any case, and each case's values are destroyed within run.
  const long live_before = live();
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.expected) << c.name;
  EXPECT_EQ(live(), live_before);  // nothing leaked
}

TEST(Value, BuiltValuesMatchParsedOnes) {
  Object o;
  // i % 50 maps 100 iterations onto keys k99 down to k50; the second pass overwrites the first, so
  // k99 ends with i = 50.
  for (int i = 0; i < 100; ++i) o.append_unsorted("k" + std::to_string(99 - i % 50), Value(i));
  o.normalize();  // 50 keys, each keeping its later value
  Array a;
  // Strings of 0 to 99 bytes cross the inline limit.
  for (int i = 0; i < 100; ++i) a.push_back(Value(std::string(static_cast<std::size_t>(i), 'y')));
  o["list"] = Value(std::move(a));
  Value built(std::move(o));
  // Equality compares content, so the built value must equal its parsed copy whatever storage each
  // one uses.
  Value parsed = parse(to_compact(built)).value();
  EXPECT_EQ(built, parsed);
  EXPECT_EQ(built.as_object().size(), 51u);
  EXPECT_EQ(built.get("k99")->as_u64(), 50u);
  EXPECT_EQ(built.get("list")->as_array()[99].as_string().size(), 99u);
}

}  // namespace
}  // namespace korva::json
