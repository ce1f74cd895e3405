// The generic JSON value: null, boolean, number (u64 / negative i64 / f64),
// string, array and object. Objects keep their members sorted by the byte
// order of their keys, with unique keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace korva::json {

class Value;
struct Member;

using Array = std::vector<Value>;

// A JSON object: members sorted by key bytes, keys unique.
class Object {
 public:
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() noexcept;
  // Special members are defined below, once Member is complete.
  ~Object();
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The member's value; a missing key is inserted as null.
  Value& operator[](std::string_view key);
  // Inserts or replaces, keeping the order.
  void insert_or_assign(std::string key, Value v);
  bool erase(std::string_view key);

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  void clear() noexcept;
  void reserve(std::size_t n);
  iterator begin() noexcept;
  iterator end() noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;

  // Bulk building (parser, writers): append in any order, then normalize(),
  // which sorts by key and lets the later of two equal keys win.
  void append_unsorted(std::string key, Value v);
  void assign_unsorted(std::vector<Member> members) noexcept;
  void normalize();

  bool operator==(const Object& o) const;

 private:
  std::vector<Member> members_;
};

enum class Kind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

class Value {
 public:
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}  // NOLINT
  Value(bool b) noexcept : v_(b) {}  // NOLINT
  // Integers: non-negative values are held as u64, negative ones as i64.
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Value(I i) noexcept {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        v_ = static_cast<std::int64_t>(i);
        return;
      }
    }
    v_ = static_cast<std::uint64_t>(i);
  }
  Value(double d) noexcept : v_(d) {}                 // NOLINT
  Value(std::string s) noexcept : v_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}   // NOLINT
  Value(const char* s) : v_(std::string(s)) {}        // NOLINT
  Value(Array a) noexcept : v_(std::move(a)) {}        // NOLINT
  Value(Object o) noexcept : v_(std::move(o)) {}       // NOLINT

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_bool() const noexcept { return kind() == Kind::boolean; }
  bool is_number() const noexcept {
    return kind() == Kind::u64 || kind() == Kind::i64 || kind() == Kind::f64;
  }
  bool is_string() const noexcept { return kind() == Kind::string; }
  bool is_array() const noexcept { return kind() == Kind::array; }
  bool is_object() const noexcept { return kind() == Kind::object; }

  // Checked accessors; the wrong kind is a fault (std::bad_variant_access).
  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Unchecked-kind accessors: nullptr when the kind differs.
  const std::string* if_string() const noexcept { return std::get_if<std::string>(&v_); }
  const Array* if_array() const noexcept { return std::get_if<Array>(&v_); }
  Array* if_array() noexcept { return std::get_if<Array>(&v_); }
  const Object* if_object() const noexcept { return std::get_if<Object>(&v_); }
  Object* if_object() noexcept { return std::get_if<Object>(&v_); }

  // Any number as a double (u64 and i64 converted to the nearest double).
  double number_as_f64() const;

  // Object member lookup; nullptr when not an object or no such key.
  const Value* get(std::string_view key) const;

  // Numbers compare by kind and value (1 and 1.0 differ), like their texts.
  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      v_;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member& o) const { return key == o.key && value == o.value; }
};

inline Object::Object() noexcept = default;
inline Object::~Object() = default;
inline Object::Object(const Object&) = default;
inline Object::Object(Object&&) noexcept = default;
inline Object& Object::operator=(const Object&) = default;
inline Object& Object::operator=(Object&&) noexcept = default;
inline std::size_t Object::size() const noexcept { return members_.size(); }
inline bool Object::empty() const noexcept { return members_.empty(); }
inline void Object::clear() noexcept { members_.clear(); }
inline void Object::reserve(std::size_t n) { members_.reserve(n); }
inline Object::iterator Object::begin() noexcept { return members_.begin(); }
inline Object::iterator Object::end() noexcept { return members_.end(); }
inline Object::const_iterator Object::begin() const noexcept { return members_.begin(); }
inline Object::const_iterator Object::end() const noexcept { return members_.end(); }
inline void Object::assign_unsorted(std::vector<Member> members) noexcept { members_ = std::move(members); }

}  // namespace korva::json
