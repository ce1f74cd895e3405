// The record engine. A record is a plain aggregate struct whose members are
// declared in the byte order of their JSON keys, plus one field table
// (RecordTraits<T>). One generic engine reads it from JSON text, bytes or a
// generic value (object form and array form), writes it compact or to a value,
// and produces every rejection text.
//
// Value types are handled by Codec<T> specialisations; each offers
//   static bool read(json::Reader&, T&)              text: fault stored in the reader
//   static bool read(const json::Value&, T&, VErr&)  value: fault message in VErr
//   static void write(const T&, std::string&)        compact text
//   static json::Value to_value(const T&)
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "json/datetime.hpp"
#include "json/describe.hpp"
#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "schemas/common/constrained.hpp"

namespace korva::schemas {

// The fault of a read from a generic value (no position).
struct VErr {
  std::string msg;
  bool fail(std::string m) {
    msg = std::move(m);
    return false;
  }
};

// ---------------------------------------------------------------------------
// Field tables.

enum class FieldKind : std::uint8_t {
  // Must be present in the input; a null reaches the member's codec like any other value, and the
  // field is always written.
  required,        // absent: "missing field"; always written
  optional,        // std::optional<U>; null or absent reads as absent; written when present
  optional_empty,  // list or map; absent reads as empty; null refused; written when not empty
  defaulted,       // absent takes the value-initialised default; null refused; always written
};

// Splits a pointer-to-member type into the class that owns it and the member's type; the primary
// template stays undefined, so any other argument fails to compile.
template <class>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using owner = C;
  using type = M;
};

// One entry of a record's field table: the member pointer is carried in the type, so the engine
// reaches the member at compile time, while the JSON key and the kind are values held by each
// entry.
template <auto Ptr>
struct Field {
  using owner = typename MemberOf<decltype(Ptr)>::owner;
  using type = typename MemberOf<decltype(Ptr)>::type;
  static constexpr auto ptr = Ptr;
  std::string_view key;
  FieldKind kind;
};

// These helpers build a Field from a member pointer and a key; a record's `fields` tuple is made
// of their results, one per member.
template <auto Ptr>
constexpr Field<Ptr> required(std::string_view key) {
  return {key, FieldKind::required};
}
template <auto Ptr>
constexpr Field<Ptr> optional(std::string_view key) {
  return {key, FieldKind::optional};
}
template <auto Ptr>
constexpr Field<Ptr> optional_empty(std::string_view key) {
  return {key, FieldKind::optional_empty};
}
template <auto Ptr>
constexpr Field<Ptr> defaulted(std::string_view key) {
  return {key, FieldKind::defaulted};
}

// Specialise with:  static constexpr std::string_view name = "Scope";
//                   static constexpr auto fields = std::make_tuple(...);
template <class T>
struct RecordTraits;

// Unions: a struct with one member `value` of type std::variant<...>; the
// alternatives are tried in order. Specialise with the union's name.
template <class T>
struct UnionTraits;

// A type counts as a record once RecordTraits<T> has a `fields` member, and as a union once
// UnionTraits<T> has a `name`; the record and union Codec specialisations are selected from these
// concepts.
template <class T>
concept IsRecord = requires { RecordTraits<T>::fields; };
template <class T>
concept IsUnion = requires { UnionTraits<T>::name; };

// A u64 that refuses 0 (every schema_version).
struct NonZeroU64 {
  // Starts at 1, so a default-constructed value is already non-zero.
  std::uint64_t value = 1;
  // Returns empty for 0 and wraps every other value unchanged.
  static std::optional<NonZeroU64> make(std::uint64_t v) {
    if (v == 0) return std::nullopt;
    return NonZeroU64{v};
  }
  bool operator==(const NonZeroU64&) const = default;
};

// Left undefined: the second parameter lets the record and union specialisations select themselves
// through enable_if, and a type with no matching specialisation fails to compile.
template <class T, class = void>
struct Codec;

// Reads into an optional, for types that cannot be default-constructed
// (records holding constrained strings offer read_opt).
template <class T>
bool read_any(json::Reader& r, std::optional<T>& out) {
  // A codec offering read_opt builds its value straight into the optional; for the rest the
  // optional is value-initialised first and read overwrites it. On failure out may be left engaged
  // with a partial value, so callers drop it whenever false comes back.
  if constexpr (requires { Codec<T>::read_opt(r, out); }) {
    return Codec<T>::read_opt(r, out);
  } else {
    out.emplace();
    return Codec<T>::read(r, *out);
  }
}
// The same choice for generic values, with the fault message going into e.
template <class T>
bool read_any(const json::Value& v, std::optional<T>& out, VErr& e) {
  if constexpr (requires { Codec<T>::read_opt(v, out, e); }) {
    return Codec<T>::read_opt(v, out, e);
  } else {
    out.emplace();
    return Codec<T>::read(v, *out, e);
  }
}

// ---------------------------------------------------------------------------
// Scalars.

template <>
struct Codec<std::string> {
  static constexpr std::string_view expecting = "a string";
  static bool read(json::Reader& r, std::string& out) {
    // The first character is checked before reading, so a wrong type reports "invalid type ...,
    // expected a string" rather than a syntax fault.
    if (r.peek() != '"') return r.fail_invalid_type(expecting);
    std::string scratch;
    std::string_view sv;
    if (!r.read_string(sv, scratch)) return false;
    // The view is copied into out, so the result does not depend on scratch, which ends with this
    // call.
    out.assign(sv);
    return true;
  }
  static bool read(const json::Value& v, std::string& out, VErr& e) {
    if (auto s = v.if_string()) {
      out.assign(*s);
      return true;
    }
    return e.fail(json::invalid_type(json::describe(v), expecting));
  }
  static void write(const std::string& v, std::string& out) { json::write_string(v, out); }
  static json::Value to_value(const std::string& v) { return json::Value(v); }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view expecting = "a boolean";
  static bool read(json::Reader& r, bool& out) {
    int c = r.peek();
    // Only `t` or `f` can begin a boolean; anything else becomes a type fault before read_bool
    // runs.
    if (c != 't' && c != 'f') return r.fail_invalid_type(expecting);
    return r.read_bool(out);
  }
  static bool read(const json::Value& v, bool& out, VErr& e) {
    if (v.is_bool()) {
      out = v.as_bool();
      return true;
    }
    return e.fail(json::invalid_type(json::describe(v), expecting));
  }
  static void write(bool v, std::string& out) { out += v ? "true" : "false"; }
  static json::Value to_value(bool v) { return json::Value(v); }
};

namespace detail {
// A JSON number begins with a minus sign or a digit; this is the type test used before any number
// is read.
inline bool is_number_start(int c) { return c == '-' || (c >= '0' && c <= '9'); }

// Integer kinds: describe a number that does not fit the expectation.
inline std::string describe_number(const json::Number& n) {
  // Describes the number through the member that its kind marks as valid.
  switch (n.kind) {
    case json::Kind::u64: return json::describe_u64(n.u);
    case json::Kind::i64: return json::describe_i64(n.i);
    default: return json::describe_f64(n.f);
  }
}
// Copies a generic value's number into a Number, filling only the member that matches its kind;
// callers test is_number first.
inline json::Number number_of(const json::Value& v) {
  json::Number n;
  n.kind = v.kind();
  if (n.kind == json::Kind::u64) n.u = v.as_u64();
  if (n.kind == json::Kind::i64) n.i = v.as_i64();
  if (n.kind == json::Kind::f64) n.f = v.as_f64();
  return n;
}

// Converts a number to an unsigned/signed/non-zero integer, or the message.
enum class IntKind { u64, i64, nonzero };
// Rejects a float first, then checks the range. A float such as 1.5 is an invalid type whatever k
// is. For i64, a u64-kind number above INT64_MAX, e.g. 9223372036854775808, is an invalid value.
// For u64 and nonzero, any number held as i64 is an invalid value, and for nonzero so is a
// u64-kind 0.
inline bool convert_int(const json::Number& n, IntKind k, std::uint64_t& u, std::int64_t& i,
                        std::string& msg) {
  // The expectation text names the target kind in every message this function builds.
  std::string_view exp = k == IntKind::u64 ? "u64" : k == IntKind::i64 ? "i64" : "a nonzero u64";
  if (n.kind == json::Kind::f64) {
    msg = json::invalid_type(describe_number(n), exp);
    return false;
  }
  if (k == IntKind::i64) {
    if (n.kind == json::Kind::i64) {
      i = n.i;
      return true;
    }
    // A u64-kind number up to INT64_MAX converts to i64 unchanged; above it the value cannot be
    // held.
    if (n.u > static_cast<std::uint64_t>(INT64_MAX)) {
      msg = json::invalid_value(describe_number(n), exp);
      return false;
    }
    i = static_cast<std::int64_t>(n.u);
    return true;
  }
  if (n.kind == json::Kind::i64 || (k == IntKind::nonzero && n.u == 0)) {
    msg = json::invalid_value(describe_number(n), exp);
    return false;
  }
  u = n.u;
  return true;
}

// Shares the reading logic of the three integer codecs; only the expectation text and the store
// step depend on K.
template <IntKind K, class T>
struct IntCodec {
  static constexpr std::string_view expecting =
      K == IntKind::u64 ? "u64" : K == IntKind::i64 ? "i64" : "a nonzero u64";
  // Stores i for i64, u for u64 and NonZeroU64{u} for nonzero, where convert_int has already
  // refused 0. The void casts keep the parameter that each branch ignores from drawing an unused
  // warning.
  static void store(T& out, std::uint64_t u, std::int64_t i) {
    if constexpr (K == IntKind::i64) {
      out = i;
    } else if constexpr (K == IntKind::u64) {
      out = u;
    } else {
      out = NonZeroU64{u};
    }
    (void)u;
    (void)i;
  }
  static bool read(json::Reader& r, T& out) {
    // A type fault is reported before any digit is read; a conversion fault is stored in the
    // reader through fail with convert_int's message.
    if (!is_number_start(r.peek())) return r.fail_invalid_type(expecting);
    json::Number n;
    if (!r.read_number(n)) return false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    std::string msg;
    if (!convert_int(n, K, u, i, msg)) return r.fail(std::move(msg));
    store(out, u, i);
    return true;
  }
  static bool read(const json::Value& v, T& out, VErr& e) {
    // A non-number is a type fault; conversion faults carry convert_int's message.
    if (!v.is_number()) return e.fail(json::invalid_type(json::describe(v), expecting));
    std::uint64_t u = 0;
    std::int64_t i = 0;
    std::string msg;
    if (!convert_int(number_of(v), K, u, i, msg)) return e.fail(std::move(msg));
    store(out, u, i);
    return true;
  }
};
}  // namespace detail

template <>
struct Codec<std::uint64_t> : detail::IntCodec<detail::IntKind::u64, std::uint64_t> {
  static void write(std::uint64_t v, std::string& out) { json::write_u64(v, out); }
  static json::Value to_value(std::uint64_t v) { return json::Value(v); }
};
template <>
struct Codec<std::int64_t> : detail::IntCodec<detail::IntKind::i64, std::int64_t> {
  static void write(std::int64_t v, std::string& out) { json::write_i64(v, out); }
  static json::Value to_value(std::int64_t v) { return json::Value(v); }
};
template <>
struct Codec<NonZeroU64> : detail::IntCodec<detail::IntKind::nonzero, NonZeroU64> {
  static void write(NonZeroU64 v, std::string& out) { json::write_u64(v.value, out); }
  static json::Value to_value(NonZeroU64 v) { return json::Value(v.value); }
};

template <>
struct Codec<double> {
  static constexpr std::string_view expecting = "f64";
  static bool read(json::Reader& r, double& out) {
    if (!detail::is_number_start(r.peek())) return r.fail_invalid_type(expecting);
    json::Number n;
    if (!r.read_number(n)) return false;
    // Either integer kind is widened to double, so integers beyond 2^53 may be rounded.
    out = n.kind == json::Kind::u64   ? static_cast<double>(n.u)
          : n.kind == json::Kind::i64 ? static_cast<double>(n.i)
                                      : n.f;
    return true;
  }
  static bool read(const json::Value& v, double& out, VErr& e) {
    if (!v.is_number()) return e.fail(json::invalid_type(json::describe(v), expecting));
    out = v.number_as_f64();
    return true;
  }
  static void write(double v, std::string& out) { json::write_f64(v, out); }
  // A non-finite float is null in a value as in text.
  static json::Value to_value(double v) {
    // NaN is the only value unequal to itself, and for an infinity v - v is NaN, which is not 0.
    // Example: v = +inf gives inf - inf = NaN, so a null Value is returned.
    if (v != v || v - v != 0) return json::Value();
    return json::Value(v);
  }
};

template <>
struct Codec<json::DateTime> {
  static constexpr std::string_view expecting = "an RFC 3339 formatted date and time string";
  static bool read(json::Reader& r, json::DateTime& out) {
    // The string is read first and then parsed; a parse fault is stored in the reader with
    // parse_datetime's own message.
    if (r.peek() != '"') return r.fail_invalid_type(expecting);
    std::string scratch;
    std::string_view sv;
    if (!r.read_string(sv, scratch)) return false;
    auto dt = json::parse_datetime(sv);
    if (!dt) return r.fail(std::move(dt).error());
    out = *dt;
    return true;
  }
  static bool read(const json::Value& v, json::DateTime& out, VErr& e) {
    const auto s = v.if_string();
    if (!s) return e.fail(json::invalid_type(json::describe(v), expecting));
    auto dt = json::parse_datetime(*s);
    if (!dt) return e.fail(std::move(dt).error());
    out = *dt;
    return true;
  }
  static void write(const json::DateTime& v, std::string& out) {
    // The text form wraps write_datetime's output in quotes, while to_value stores the string from
    // format_datetime.
    out += '"';
    json::write_datetime(v, out);
    out += '"';
  }
  static json::Value to_value(const json::DateTime& v) { return json::Value(json::format_datetime(v)); }
};

// Any JSON value (null included).
template <>
struct Codec<json::Value> {
  // Takes whatever value comes next, null included, so this codec raises no type fault of its own.
  static bool read(json::Reader& r, json::Value& out) { return r.read_value(out); }
  static bool read(const json::Value& v, json::Value& out, VErr&) {
    out = v;
    return true;
  }
  static void write(const json::Value& v, std::string& out) { json::write_compact(v, out); }
  static json::Value to_value(const json::Value& v) { return v; }
};

// A free-form object.
template <>
struct Codec<json::Object> {
  static constexpr std::string_view expecting = "a map";
  static bool read(json::Reader& r, json::Object& out) {
    // The opening brace is checked first for the type message; the whole object is then read as a
    // generic value and its object taken out of it.
    if (r.peek() != '{') return r.fail_invalid_type(expecting);
    json::Value v;
    if (!r.read_value(v)) return false;
    out = std::move(v).take_object();
    return true;
  }
  static bool read(const json::Value& v, json::Object& out, VErr& e) {
    if (const json::Object* o = v.if_object()) {
      out = *o;
      return true;
    }
    return e.fail(json::invalid_type(json::describe(v), expecting));
  }
  static void write(const json::Object& v, std::string& out) {
    // Writing a generic object never fails; wrap without copying the members.
    out += '{';
    bool first = true;
    // Members are written in the object's own order.
    for (const auto& m : v) {
      if (!first) out += ',';
      first = false;
      json::write_string(m.key, out);
      out += ':';
      json::write_compact(m.value, out);
    }
    out += '}';
  }
  static json::Value to_value(const json::Object& v) { return json::Value(v); }
};

// A free-form array.
template <>
struct Codec<json::Array> {
  static constexpr std::string_view expecting = "a sequence";
  static bool read(json::Reader& r, json::Array& out) {
    // Same steps as the object codec: the bracket is checked for the type message, then the array
    // is read whole and taken out of the value.
    if (r.peek() != '[') return r.fail_invalid_type(expecting);
    json::Value v;
    if (!r.read_value(v)) return false;
    out = std::move(v).take_array();
    return true;
  }
  static bool read(const json::Value& v, json::Array& out, VErr& e) {
    if (const json::Array* a = v.if_array()) {
      out = *a;
      return true;
    }
    return e.fail(json::invalid_type(json::describe(v), expecting));
  }
  static void write(const json::Array& v, std::string& out) {
    out += '[';
    bool first = true;
    for (const json::Value& item : v) {
      if (!first) out += ',';
      first = false;
      json::write_compact(item, out);
    }
    out += ']';
  }
  static json::Value to_value(const json::Array& v) { return json::Value(v); }
};

// Constrained strings: read the string, then run the check.
template <class R>
struct Codec<Constrained<R>> {
  using T = Constrained<R>;
  static constexpr std::string_view expecting = "a string";
  // Only read_opt is offered, so read_any builds the value directly from from_str's result; a
  // value that fails the check is refused with the constraint's own message.
  static bool read_opt(json::Reader& r, std::optional<T>& out) {
    if (r.peek() != '"') return r.fail_invalid_type(expecting);
    std::string scratch;
    std::string_view sv;
    if (!r.read_string(sv, scratch)) return false;
    auto c = T::from_str(sv);
    if (!c) return r.fail(std::move(c).error().message);
    out.emplace(std::move(*c));
    return true;
  }
  static bool read_opt(const json::Value& v, std::optional<T>& out, VErr& e) {
    const auto s = v.if_string();
    if (!s) return e.fail(json::invalid_type(json::describe(v), expecting));
    auto c = T::from_str(*s);
    if (!c) return e.fail(std::move(c).error().message);
    out.emplace(std::move(*c));
    return true;
  }
  // The text form writes as_str(), the value form stores str().
  static void write(const T& v, std::string& out) { json::write_string(v.as_str(), out); }
  static json::Value to_value(const T& v) { return json::Value(v.str()); }
};

// ---------------------------------------------------------------------------
// Lists and maps.

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view expecting = "a sequence";
  static bool read(json::Reader& r, std::vector<T>& out) {
    // The type is checked before begin_array. next_element returns below 0 on a fault, 0 at the
    // closing bracket and above 0 when an element follows; first is true only on the first call.
    // Elements go through read_any, so element types with no default constructor, such as
    // constrained strings, work here.
    if (r.peek() != '[') return r.fail_invalid_type(expecting);
    if (!r.begin_array()) return false;
    // Earlier contents of out are discarded; after a fault out holds the elements read so far.
    out.clear();
    for (bool first = true;; first = false) {
      int n = r.next_element(first);
      if (n < 0) return false;
      if (n == 0) return true;
      std::optional<T> item;
      if (!read_any(r, item)) return false;
      out.push_back(std::move(*item));
    }
  }
  static bool read(const json::Value& v, std::vector<T>& out, VErr& e) {
    const json::Array* a = v.if_array();
    if (!a) return e.fail(json::invalid_type(json::describe(v), expecting));
    out.clear();
    // Room for the elements seen, but never more than 1 MiB up front: an
    // element of T may be much larger than the JSON value it is read from.
    constexpr std::size_t cap = std::size_t{1} << 20;
    // Example: with sizeof(T) == 64 at most 16384 elements are reserved, so an array of 100
    // reserves 100 and one of a million reserves 16384, growing from there; an empty array
    // reserves 0.
    out.reserve(std::min(a->size(), std::max<std::size_t>(1, cap / sizeof(T))));
    for (const json::Value& item : *a) {
      std::optional<T> x;
      if (!read_any(item, x, e)) return false;
      out.push_back(std::move(*x));
    }
    return true;
  }
  static void write(const std::vector<T>& v, std::string& out) {
    out += '[';
    bool first = true;
    for (const T& item : v) {
      if (!first) out += ',';
      first = false;
      Codec<T>::write(item, out);
    }
    out += ']';
  }
  // Elements keep their order, each converted by its own codec.
  static json::Value to_value(const std::vector<T>& v) {
    json::Array a;
    a.reserve(v.size());
    for (const T& item : v) a.push_back(Codec<T>::to_value(item));
    return json::Value(std::move(a));
  }
};

namespace detail {
// Map keys: plain strings or constrained strings (checked before the value).
template <class K>
struct KeyCodec;
template <>
struct KeyCodec<std::string> {
  // A plain string key always succeeds and leaves the message untouched.
  static bool make(std::string_view s, std::string& out, std::string&) {
    out.assign(s);
    return true;
  }
  static std::string_view view(const std::string& k) { return k; }
};
template <class R>
struct KeyCodec<Constrained<R>> {
  // A constrained key runs from_str; the optional is filled only when the check passes, else msg
  // gets the constraint's message.
  static bool make(std::string_view s, std::optional<Constrained<R>>& out, std::string& msg) {
    auto c = Constrained<R>::from_str(s);
    if (!c) {
      msg = std::move(c).error().message;
      return false;
    }
    out.emplace(std::move(*c));
    return true;
  }
  static std::string_view view(const Constrained<R>& k) { return k.as_str(); }
};
}  // namespace detail

// Keyed maps (extensions and other maps keyed by text); a repeated key keeps
// the later value.
template <class K, class V, class C>
struct Codec<std::map<K, V, C>> {
  using M = std::map<K, V, C>;
  using KC = detail::KeyCodec<K>;
  using KeyHolder = std::conditional_t<std::is_same_v<K, std::string>, std::string, std::optional<K>>;
  static constexpr std::string_view expecting = "a map";
  // KeyHolder is a std::string for plain keys and an optional for constrained ones, matching what
  // each KeyCodec::make fills; the take overloads move the key out of either holder.
  static K take(std::string& k) { return std::move(k); }
  static K take(std::optional<K>& k) { return std::move(*k); }

  // Each key is checked by KeyCodec before the colon is read, so a key that fails its constraint
  // is refused before its value is touched.
  static bool read(json::Reader& r, M& out) {
    if (r.peek() != '{') return r.fail_invalid_type(expecting);
    if (!r.begin_object()) return false;
    out.clear();
    std::string scratch;
    std::string_view sv;
    for (bool first = true;; first = false) {
      int n = r.next_key(first, sv, scratch);
      if (n < 0) return false;
      if (n == 0) return true;
      KeyHolder key;
      std::string msg;
      if (!KC::make(sv, key, msg)) return r.fail(std::move(msg));
      if (!r.read_colon()) return false;
      std::optional<V> value;
      if (!read_any(r, value)) return false;
      // insert_or_assign makes a repeated key keep the later value: {"a":1,"a":2} reads as a
      // mapped to 2.
      out.insert_or_assign(take(key), std::move(*value));
    }
  }
  // The same steps over a generic object's members, taken in the object's order.
  static bool read(const json::Value& v, M& out, VErr& e) {
    const json::Object* o = v.if_object();
    if (!o) return e.fail(json::invalid_type(json::describe(v), expecting));
    out.clear();
    for (const json::Member& m : *o) {
      KeyHolder key;
      std::string msg;
      if (!KC::make(m.key, key, msg)) return e.fail(std::move(msg));
      std::optional<V> value;
      if (!read_any(m.value, value, e)) return false;
      out.insert_or_assign(take(key), std::move(*value));
    }
    return true;
  }
  static void write(const M& v, std::string& out) {
    out += '{';
    bool first = true;
    // Members come out in the map's order, which its comparator C sets; keys are written through
    // KC::view.
    for (const auto& [k, val] : v) {
      if (!first) out += ',';
      first = false;
      json::write_string(KC::view(k), out);
      out += ':';
      Codec<V>::write(val, out);
    }
    out += '}';
  }
  static json::Value to_value(const M& v) {
    json::Object o;
    o.reserve(v.size());
    // Members are appended without ordering and normalize is called once after the last one.
    for (const auto& [k, val] : v) o.append_unsorted(std::string(KC::view(k)), Codec<V>::to_value(val));
    o.normalize();
    return json::Value(std::move(o));
  }
};

}  // namespace korva::schemas

#include "schemas/engine/record.hpp"
