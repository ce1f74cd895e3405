// The generic JSON value: null, boolean, number (u64 / negative i64 / f64),
// string, array and object. Objects keep their members sorted by the byte
// order of their keys, with unique keys.
//
// A value is 16 bytes, because a message is parsed whole before anything
// about its sender is known: what anyone can send must cost a small multiple
// of its size. Byte 0 is a tag (kind and storage); strings of up to 14 bytes
// sit inline; longer strings, arrays and objects hold a count and a pointer
// to one block of exactly that many bytes, elements or members.
//
// Storage of a block:
// - owned: allocated for this value alone, freed by its destructor. Values
//   that are built (constructors, Array / Object editing, copies) are owned.
// - document: a parsed document lives in one allocation (its arena), sized
//   exactly in a first pass over the text. The root value owns the arena and
//   frees it in one step; every value inside it borrows from it and frees
//   nothing. Borrowed values are reached only through const references into
//   their document: copying one (e.g. to keep a member beyond its document)
//   makes an owned deep copy, and asking a document for mutable access first
//   turns the whole document into owned values ("detaching" it: the arena is
//   freed, and with it every reference, pointer and view taken from the
//   document before). Overloads pick mutable access on any non-const value,
//   also to read (`doc.if_object()` on a non-const `doc`): to read, go
//   through a const reference (`std::as_const(doc).if_object()`), which
//   never detaches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace korva::json {

class Value;
class Key;
struct Member;
class Array;
class Object;

enum class Kind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

namespace detail {
// Storage, in bits 3..5 of the tag byte.
// kOwned: a block of exactly `count` items; kGrow: an owned block being
// edited, of at least bit_ceil(count) items; kBorrowed: inside a document's
// arena; kArenaRoot: the block that starts the arena (the document's root).
enum Storage : std::uint8_t { kInline = 0, kOwned = 1, kGrow = 2, kBorrowed = 3, kArenaRoot = 4 };
inline constexpr std::size_t kInlineMax = 14;
class Parse;
// Sorts members by key (stable), lets the later of equal keys win, and
// returns the new count. Members are moved as bytes; dropped ones are
// destroyed.
std::size_t normalize_members(Member* m, std::size_t n);
}  // namespace detail

class Value {
 public:
  Value() noexcept { std::memset(b_, 0, sizeof b_); }
  Value(std::nullptr_t) noexcept : Value() {}  // NOLINT
  Value(bool b) noexcept : Value() {          // NOLINT
    b_[0] = tag(Kind::boolean, detail::kInline);
    b_[8] = b ? 1 : 0;
  }
  // Integers: non-negative values are held as u64, negative ones as i64.
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Value(I i) noexcept : Value() {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        set_i64(static_cast<std::int64_t>(i));
        return;
      }
    }
    set_u64(static_cast<std::uint64_t>(i));
  }
  Value(double d) noexcept : Value() {  // NOLINT
    b_[0] = tag(Kind::f64, detail::kInline);
    std::memcpy(b_ + 8, &d, 8);
  }
  Value(std::string_view s) : Value() { set_string(s); }         // NOLINT
  Value(const std::string& s) : Value(std::string_view(s)) {}     // NOLINT
  Value(const char* s) : Value(std::string_view(s)) {}           // NOLINT
  Value(Array a) noexcept;                                        // NOLINT
  Value(Object o) noexcept;                                       // NOLINT

  Value(const Value& o) : Value() { copy_from(o); }
  Value(Value&& o) noexcept : Value() { take(o); }
  Value& operator=(const Value& o) {
    if (this != &o) {
      Value tmp(o);
      release();
      std::memcpy(b_, tmp.b_, sizeof b_);
      std::memset(tmp.b_, 0, sizeof tmp.b_);
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      Value tmp(std::move(o));
      release();
      std::memcpy(b_, tmp.b_, sizeof b_);
      std::memset(tmp.b_, 0, sizeof tmp.b_);
    }
    return *this;
  }
  ~Value() { release(); }

  Kind kind() const noexcept { return static_cast<Kind>(b_[0] & 7); }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_bool() const noexcept { return kind() == Kind::boolean; }
  bool is_number() const noexcept {
    return kind() == Kind::u64 || kind() == Kind::i64 || kind() == Kind::f64;
  }
  bool is_string() const noexcept { return kind() == Kind::string; }
  bool is_array() const noexcept { return kind() == Kind::array; }
  bool is_object() const noexcept { return kind() == Kind::object; }

  // Checked accessors; the wrong kind is a fault (std::bad_variant_access).
  bool as_bool() const { return check(Kind::boolean), b_[8] != 0; }
  std::uint64_t as_u64() const { return check(Kind::u64), load<std::uint64_t>(8); }
  std::int64_t as_i64() const { return check(Kind::i64), load<std::int64_t>(8); }
  double as_f64() const { return check(Kind::f64), load<double>(8); }
  std::string_view as_string() const { return check(Kind::string), str_view(); }
  const Array& as_array() const;
  const Object& as_object() const;
  // Mutable access turns a parsed document into owned values first, which
  // frees every reference, pointer and view taken from it before; it does
  // so also when the caller only reads. Read through a const reference.
  Array& as_array();
  Object& as_object();
  // Moves the array / object out (a parsed document moves whole, unchanged).
  Array take_array() &&;
  Object take_object() &&;

  // Unchecked-kind accessors: empty / nullptr when the kind differs.
  std::optional<std::string_view> if_string() const noexcept {
    if (!is_string()) return std::nullopt;
    return str_view();
  }
  const Array* if_array() const noexcept;
  const Object* if_object() const noexcept;
  // Mutable: these detach a parsed document as as_array() / as_object() do.
  Array* if_array();
  Object* if_object();

  // Any number as a double (u64 and i64 converted to the nearest double).
  double number_as_f64() const;

  // Object member lookup; nullptr when not an object or no such key.
  const Value* get(std::string_view key) const;

  // Numbers compare by kind and value (1 and 1.0 differ), like their texts.
  bool operator==(const Value& o) const;

 private:
  friend class Key;
  friend class Array;
  friend class Object;
  friend class detail::Parse;
  friend std::size_t detail::normalize_members(Member*, std::size_t);

  static constexpr unsigned char tag(Kind k, detail::Storage s) noexcept {
    return static_cast<unsigned char>(static_cast<unsigned>(k) | (static_cast<unsigned>(s) << 3));
  }
  detail::Storage storage() const noexcept { return static_cast<detail::Storage>((b_[0] >> 3) & 7); }
  template <class T>
  T load(std::size_t at) const noexcept {
    T t;
    std::memcpy(&t, b_ + at, sizeof t);
    return t;
  }
  template <class T>
  void store(std::size_t at, T t) noexcept {
    std::memcpy(b_ + at, &t, sizeof t);
  }
  std::uint32_t count() const noexcept { return load<std::uint32_t>(4); }
  void* ptr() const noexcept { return load<void*>(8); }
  void set_block(Kind k, detail::Storage s, void* p, std::size_t n) noexcept {
    b_[0] = tag(k, s);
    store<std::uint32_t>(4, static_cast<std::uint32_t>(n));
    store<void*>(8, p);
  }
  void set_u64(std::uint64_t u) noexcept {
    b_[0] = tag(Kind::u64, detail::kInline);
    store(8, u);
  }
  void set_bool(bool b) noexcept {
    b_[0] = tag(Kind::boolean, detail::kInline);
    b_[8] = b ? 1 : 0;
  }
  void set_f64(double d) noexcept {
    b_[0] = tag(Kind::f64, detail::kInline);
    store(8, d);
  }
  void set_i64(std::int64_t i) noexcept {
    b_[0] = tag(Kind::i64, detail::kInline);
    store(8, i);
  }
  std::string_view str_view() const noexcept {
    if (storage() == detail::kInline) return {reinterpret_cast<const char*>(b_ + 2), b_[1]};
    return {static_cast<const char*>(ptr()), count()};
  }
  // An inline string, or an owned copy in a block of exactly its size.
  void set_string(std::string_view s);
  void set_inline_string(std::string_view s) noexcept {
    b_[0] = tag(Kind::string, detail::kInline);
    b_[1] = static_cast<unsigned char>(s.size());
    if (!s.empty()) std::memcpy(b_ + 2, s.data(), s.size());
  }
  void check(Kind k) const {
    if (kind() != k) bad_kind();
  }
  [[noreturn]] static void bad_kind();
  void copy_from(const Value& o);
  void take(Value& o) noexcept;
  // Frees what this value owns and leaves it null.
  void release() noexcept {
    if (b_[0] >= (1u << 3)) release_block();
    b_[0] = 0;
  }
  void release_block() noexcept;
  // Turns a parsed document into owned values (no-op otherwise).
  void detach();

  alignas(8) unsigned char b_[16];
};

static_assert(sizeof(Value) == 16, "a JSON value is 16 bytes");

// An object key: a string held like a string value (inline up to 14 bytes).
class Key {
 public:
  Key() noexcept { v_.b_[0] = Value::tag(Kind::string, detail::kInline); }  // ""
  Key(std::string_view s) : v_(s) {}             // NOLINT
  Key(const std::string& s) : v_(s) {}           // NOLINT
  Key(const char* s) : v_(std::string_view(s)) {}  // NOLINT

  std::string_view view() const noexcept { return v_.str_view(); }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return view().empty(); }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size(); }

  friend bool operator==(const Key& a, const Key& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Key& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const Key& a, const char* b) noexcept { return a.view() == b; }
  friend bool operator==(const Key& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator<(const Key& a, const Key& b) noexcept { return a.view() < b.view(); }

 private:
  friend class detail::Parse;
  friend class Object;
  Value v_;
};

static_assert(sizeof(Key) == 16, "a JSON key is 16 bytes");

struct Member {
  Key key;
  Value value;
  bool operator==(const Member& o) const { return key == o.key && value == o.value; }
};

// A JSON array: the value itself (16 bytes), with the editing calls of a
// vector. An array that is edited grows by doubling; made into a Value it
// is cut to its exact size.
class Array {
 public:
  using value_type = Value;
  using iterator = Value*;
  using const_iterator = const Value*;

  Array() noexcept { v_.b_[0] = Value::tag(Kind::array, detail::kInline); }
  Array(std::initializer_list<Value> items);
  Array(const Array&) = default;
  // A moved-from array is empty (not null).
  Array(Array&& o) noexcept : v_(std::move(o.v_)) { o.v_.b_[0] = Value::tag(Kind::array, detail::kInline); }
  Array& operator=(const Array&) = default;
  Array& operator=(Array&& o) noexcept {
    if (this == &o) return *this;
    v_ = std::move(o.v_);
    o.v_.b_[0] = Value::tag(Kind::array, detail::kInline);
    return *this;
  }
  ~Array() = default;

  std::size_t size() const noexcept { return v_.count(); }
  bool empty() const noexcept { return size() == 0; }
  const Value* data() const noexcept { return static_cast<const Value*>(v_.ptr()); }
  const Value* begin() const noexcept { return data(); }
  const Value* end() const noexcept { return data() + size(); }
  const Value& operator[](std::size_t i) const noexcept { return data()[i]; }
  const Value& front() const noexcept { return data()[0]; }
  const Value& back() const noexcept { return data()[size() - 1]; }
  // Mutable access detaches a parsed document (see Value::as_array()).
  Value* data() { return v_.detach(), static_cast<Value*>(v_.ptr()); }
  Value* begin() { return data(); }
  Value* end() { return data() + size(); }
  Value& operator[](std::size_t i) { return data()[i]; }
  Value& front() { return data()[0]; }
  Value& back() { return data()[size() - 1]; }

  void reserve(std::size_t n);
  void push_back(Value v);
  template <class... A>
  Value& emplace_back(A&&... a) {
    push_back(Value(std::forward<A>(a)...));
    return back();
  }
  void pop_back() noexcept;
  void clear() noexcept { v_ = Array().v_; }

  bool operator==(const Array& o) const { return v_ == o.v_; }

 private:
  friend class Value;
  Value v_;
};

// A JSON object: the value itself (16 bytes), members sorted by key bytes,
// keys unique, with the editing calls of a sorted map. The members sit in
// one block, as in a vector: an insert may move them all, an erase moves
// those after the erased one, and references, pointers and key views into
// moved members (a short key's bytes sit in its member) go stale. So erase
// keys collected beforehand from the last one back. A key argument may view
// this object or its document.
class Object {
 public:
  using value_type = Member;
  using iterator = Member*;
  using const_iterator = const Member*;

  Object() noexcept { v_.b_[0] = Value::tag(Kind::object, detail::kInline); }
  Object(const Object&) = default;
  // A moved-from object is empty (not null).
  Object(Object&& o) noexcept : v_(std::move(o.v_)) { o.v_.b_[0] = Value::tag(Kind::object, detail::kInline); }
  Object& operator=(const Object&) = default;
  Object& operator=(Object&& o) noexcept {
    if (this == &o) return *this;
    v_ = std::move(o.v_);
    o.v_.b_[0] = Value::tag(Kind::object, detail::kInline);
    return *this;
  }
  ~Object() = default;

  const Value* find(std::string_view key) const noexcept;
  // Detaches a parsed document (see Value::as_object()) when the key is found.
  Value* find(std::string_view key);
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  // The member's value; a missing key is inserted as null.
  Value& operator[](std::string_view key);
  // Inserts or replaces, keeping the order.
  void insert_or_assign(std::string_view key, Value v);
  // Erases in place, without detaching a parsed document.
  bool erase(std::string_view key);

  std::size_t size() const noexcept { return v_.count(); }
  bool empty() const noexcept { return size() == 0; }
  void clear() noexcept { v_ = Object().v_; }
  void reserve(std::size_t n);
  const Member* begin() const noexcept { return static_cast<const Member*>(v_.ptr()); }
  const Member* end() const noexcept { return begin() + size(); }
  // Mutable access detaches a parsed document (see Value::as_object()).
  Member* begin() { return v_.detach(), static_cast<Member*>(v_.ptr()); }
  Member* end() { return begin() + size(); }

  // Bulk building (writers): append in any order, then normalize(), which
  // sorts by key and lets the later of two equal keys win.
  void append_unsorted(std::string_view key, Value v);
  void normalize();

  bool operator==(const Object& o) const { return v_ == o.v_; }

 private:
  friend class Value;
  // Inserts at index i, growing the block; copies the key before it
  // detaches a parsed document.
  Member& insert_at(std::size_t i, std::string_view key, Value v);
  std::size_t lower_bound(std::string_view key) const noexcept;
  bool holds(std::size_t i, std::string_view key) const noexcept { return i < size() && begin()[i].key.view() == key; }
  Value v_;
};

static_assert(sizeof(Array) == 16 && sizeof(Object) == 16, "arrays and objects are values");

// Arrays and objects are values of their kind: a Value of that kind is read
// through them in place.
inline const Array& Value::as_array() const {
  check(Kind::array);
  return *reinterpret_cast<const Array*>(this);
}
inline const Object& Value::as_object() const {
  check(Kind::object);
  return *reinterpret_cast<const Object*>(this);
}
inline Array& Value::as_array() {
  check(Kind::array);
  detach();
  return *reinterpret_cast<Array*>(this);
}
inline Object& Value::as_object() {
  check(Kind::object);
  detach();
  return *reinterpret_cast<Object*>(this);
}
inline const Array* Value::if_array() const noexcept {
  return is_array() ? reinterpret_cast<const Array*>(this) : nullptr;
}
inline Array* Value::if_array() { return is_array() ? &as_array() : nullptr; }
inline const Object* Value::if_object() const noexcept {
  return is_object() ? reinterpret_cast<const Object*>(this) : nullptr;
}
inline Object* Value::if_object() { return is_object() ? &as_object() : nullptr; }

}  // namespace korva::json
