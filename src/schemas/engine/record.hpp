// Records and unions on top of the value codecs (included from codec.hpp).
#pragma once

#include <stdexcept>

#include "schemas/engine/codec.hpp"

namespace korva::schemas {

namespace detail {

template <class T>
constexpr std::size_t field_count = std::tuple_size_v<std::decay_t<decltype(RecordTraits<T>::fields)>>;

template <class T, std::size_t I>
using field_t = std::tuple_element_t<I, std::decay_t<decltype(RecordTraits<T>::fields)>>;

template <class T, std::size_t I>
using member_t = typename field_t<T, I>::type;

template <class T, std::size_t I>
constexpr const auto& field() {
  // Returns the I-th Field; its key and kind are constant expressions, so `if constexpr` can
  // branch on the kind.
  return std::get<I>(RecordTraits<T>::fields);
}

// Maps std::optional<U> to U; an optional-kind field whose member is not a std::optional fails to
// compile here.
template <class M>
struct OptionalInner;
template <class U>
struct OptionalInner<std::optional<U>> {
  using type = U;
};

// Slots<T> holds one std::optional per field, empty until that field is read. For an optional-kind
// field the slot wraps the member's own std::optional, so a null read engages the slot with an
// empty inner value and the key still counts as seen.
template <class T, std::size_t... I>
std::tuple<std::optional<member_t<T, I>>...> slots_of(std::index_sequence<I...>);
template <class T>
using Slots = decltype(slots_of<T>(std::make_index_sequence<field_count<T>>{}));

// The unknown-field expectation: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
template <class T>
std::string unknown_field(std::string_view key) {
  // Examples: one field `a` gives "unknown field `x`, expected `a`"; two give "expected `a` or
  // `b`"; three give "expected one of `a`, `b`, `c`". The fold puts nothing before the first key
  // and " or " or ", " before each later one.
  constexpr std::size_t n = field_count<T>;
  std::string m = "unknown field `";
  m += key;
  if constexpr (n == 0) {
    m += "`, there are no fields";
  } else {
    m += "`, expected ";
    if (n > 2) m += "one of ";
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((m += (I == 0 ? "" : (n == 2 ? " or " : ", ")), m += '`', m += field<T, I>().key, m += '`'), ...);
    }(std::make_index_sequence<n>{});
  }
  return m;
}

template <class T>
std::string struct_text() {
  std::string m = "struct ";
  m += RecordTraits<T>::name;
  return m;
}

template <class T>
std::string invalid_length(std::size_t position) {
  // Example: struct Scope with 3 fields and position 1 gives "invalid length 1, expected struct
  // Scope with 3 elements"; callers pass the index of the first missing required field.
  constexpr std::size_t n = field_count<T>;
  std::string m = "invalid length " + std::to_string(position) + ", expected struct ";
  m += RecordTraits<T>::name;
  m += " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
  return m;
}

inline std::string missing_field(std::string_view key) {
  std::string m = "missing field `";
  m += key;
  m += '`';
  return m;
}
inline std::string duplicate_field(std::string_view key) {
  std::string m = "duplicate field `";
  m += key;
  m += '`';
  return m;
}

// Reads one field's value (text).
template <class T, std::size_t I>
bool read_field(json::Reader& r, Slots<T>& slots) {
  using M = member_t<T, I>;
  auto& slot = std::get<I>(slots);
  // A null engages the slot with an empty inner optional, so the member ends as nullopt and a
  // second occurrence of the key counts as a duplicate.
  if constexpr (field<T, I>().kind == FieldKind::optional) {
    using U = typename OptionalInner<M>::type;
    if (r.peek() == 'n') {
      if (!r.read_null()) return false;
      slot.emplace();  // absent
      return true;
    }
    std::optional<U> inner;
    if (!read_any(r, inner)) return false;
    slot.emplace(std::move(inner));
    return true;
  } else {
    // Every other kind reads straight into the slot, so a null meets the member's codec, which
    // refuses it unless that codec takes null, as Codec<json::Value> does.
    return read_any(r, slot);
  }
}

template <class T, std::size_t I>
bool read_field(const json::Value& v, Slots<T>& slots, VErr& e) {
  using M = member_t<T, I>;
  auto& slot = std::get<I>(slots);
  // The same split for generic values: a null engages the slot as absent, anything else is read as
  // the inner type.
  if constexpr (field<T, I>().kind == FieldKind::optional) {
    using U = typename OptionalInner<M>::type;
    if (v.is_null()) {
      slot.emplace();
      return true;
    }
    std::optional<U> inner;
    if (!read_any(v, inner, e)) return false;
    slot.emplace(std::move(inner));
    return true;
  } else {
    return read_any(v, slot, e);
  }
}

template <class T>
std::string_view field_key(int idx) {
  // Turns a runtime index into its key by comparing it with each compile-time index; the || fold
  // stops at the match, and an index outside the table leaves the view empty.
  std::string_view k;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((static_cast<int>(I) == idx ? (k = field<T, I>().key, true) : false) || ...);
  }(std::make_index_sequence<field_count<T>>{});
  return k;
}

template <class T>
int field_index(std::string_view key) {
  // Returns the first field whose key equals key byte for byte, or -1, comparing each field in
  // table order.
  int idx = -1;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((field<T, I>().key == key ? (idx = static_cast<int>(I), true) : false) || ...);
  }(std::make_index_sequence<field_count<T>>{});
  return idx;
}

template <class T>
bool read_field_at(json::Reader& r, int idx, Slots<T>& slots) {
  // Dispatches a runtime index to read_field<T, I>; ok stays false when idx matches no field.
  bool ok = false;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((static_cast<int>(I) == idx ? (ok = read_field<T, I>(r, slots), true) : false) || ...);
  }(std::make_index_sequence<field_count<T>>{});
  return ok;
}

template <class T>
bool read_field_at(const json::Value& v, int idx, Slots<T>& slots, VErr& e) {
  bool ok = false;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((static_cast<int>(I) == idx ? (ok = read_field<T, I>(v, slots, e), true) : false) ||
           ...);
  }(std::make_index_sequence<field_count<T>>{});
  return ok;
}

// After the members: the first required field not seen, in declaration
// order, or -1.
template <class T>
int first_missing_required(const Slots<T>& slots, std::size_t from = 0) {
  // Example: fields a (required), b (optional), c (required) with only a read give 2 from 0 and -1
  // from 3; from lets the array readers skip positions the array already covered.
  int idx = -1;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(((I >= from && field<T, I>().kind == FieldKind::required && !std::get<I>(slots).has_value())
                ? (idx = static_cast<int>(I), true)
                : false) ||
           ...);
  }(std::make_index_sequence<field_count<T>>{});
  return idx;
}

template <class T, std::size_t I>
member_t<T, I> take_slot(Slots<T>& slots) {
  auto& slot = std::get<I>(slots);
  // A read slot is moved out; an unread one becomes the member's value-initialised default, such
  // as nullopt for an optional or an empty list or map.
  if (slot.has_value()) return std::move(*slot);
  if constexpr (std::is_default_constructible_v<member_t<T, I>>) {
    return member_t<T, I>{};
  } else {
    // Only required fields may lack a default (a constrained string, or a
    // record holding one), and build() runs only once every required field
    // was read.
    throw std::logic_error("record engine: a required field was not read");
  }
}

template <class T>
void build(Slots<T>& slots, std::optional<T>& out) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    // Aggregate initialisation takes the slots positionally, so the fields tuple must list every
    // member of T in declaration order.
    out.emplace(T{take_slot<T, I>(slots)...});
  }(std::make_index_sequence<field_count<T>>{});
}

template <class T>
bool read_record_object(json::Reader& r, std::optional<T>& out) {
  // Each key is looked up and refused if unknown or already seen, both before the colon is read;
  // its value then goes into its slot. After the closing brace the first missing required field,
  // in table order, is reported, so {} on fields a and b (both required) fails with "missing field
  // `a`"; only then is T built.
  if (!r.begin_object()) return false;
  Slots<T> slots;
  std::string scratch;
  std::string_view key;
  for (bool first = true;; first = false) {
    int n = r.next_key(first, key, scratch);
    if (n < 0) return false;
    if (n == 0) break;
    int idx = field_index<T>(key);
    if (idx < 0) return r.fail(unknown_field<T>(key));
    bool seen = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((static_cast<int>(I) == idx ? (seen = std::get<I>(slots).has_value(), true) : false) ||
             ...);
    }(std::make_index_sequence<field_count<T>>{});
    if (seen) return r.fail(duplicate_field(key));
    if (!r.read_colon()) return false;
    if (!read_field_at<T>(r, idx, slots)) return false;
  }
  int missing = first_missing_required<T>(slots);
  if (missing >= 0) return r.fail(missing_field(field_key<T>(missing)));
  build<T>(slots, out);
  return true;
}

template <class T>
bool read_record_array(json::Reader& r, std::optional<T>& out) {
  if (!r.begin_array()) return false;
  Slots<T> slots;
  constexpr std::size_t n = field_count<T>;
  bool ended = false;
  bool ok = true;
  std::size_t stop = n;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((([&] {
              int k = r.next_element(I == 0);
              if (k < 0) {
                ok = false;
                return false;
              }
              if (k == 0) {
                ended = true;
                stop = I;
                return false;
              }
              if (!read_field<T, I>(r, slots)) {
                ok = false;
                return false;
              }
              return true;
            }()) &&
            ...));
  }(std::make_index_sequence<n>{});
  if (!ok) return false;
  // Example: three required fields and input [1] leave stop = 1 and fail with "invalid length 1,
  // expected struct X with 3 elements"; a short array is accepted when no field from stop on is
  // required. Once all n elements are read, end_array_exact decides whether the array ends there.
  if (ended) {
    int missing = first_missing_required<T>(slots, stop);
    if (missing >= 0) return r.fail(invalid_length<T>(static_cast<std::size_t>(missing)));
  } else if (!r.end_array_exact()) {
    return false;
  }
  build<T>(slots, out);
  return true;
}

template <class T>
bool read_record_value_object(const json::Object& o, std::optional<T>& out, VErr& e) {
  // Members are matched to fields and read in the object's order; an unknown key ends the read at
  // once, and missing required fields are checked only after every member.
  Slots<T> slots;
  for (const json::Member& m : o) {
    int idx = field_index<T>(m.key);
    if (idx < 0) return e.fail(unknown_field<T>(m.key));
    if (!read_field_at<T>(m.value, idx, slots, e)) return false;
  }
  int missing = first_missing_required<T>(slots);
  if (missing >= 0) return e.fail(missing_field(field_key<T>(missing)));
  build<T>(slots, out);
  return true;
}

template <class T>
bool read_record_value_array(const json::Array& a, std::optional<T>& out, VErr& e) {
  constexpr std::size_t n = field_count<T>;
  Slots<T> slots;
  bool ok = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(((I < a.size() ? (ok = read_field<T, I>(a[I], slots, e)) : true) && ...));
  }(std::make_index_sequence<n>{});
  if (!ok) return false;
  // The fields' elements are read first, in order, as from text: a fault
  // among them comes before the surplus element is noticed.
  if (a.size() > n) {
    return e.fail("invalid length " + std::to_string(a.size()) + ", expected fewer elements in array");
  }
  // Example: with 2 fields, [1,2,3] fails with "invalid length 3, expected fewer elements in
  // array" after both fields read; with [1] and field 1 required it fails with "invalid length 1,
  // expected struct X with 2 elements".
  int missing = first_missing_required<T>(slots, a.size());
  if (missing >= 0) return e.fail(invalid_length<T>(static_cast<std::size_t>(missing)));
  build<T>(slots, out);
  return true;
}

template <class T>
struct FieldWriter {
  template <std::size_t I>
  static bool present(const T& v) {
    const auto& m = v.*(field_t<T, I>::ptr);
    if constexpr (field<T, I>().kind == FieldKind::optional) {
      return m.has_value();
    } else if constexpr (field<T, I>().kind == FieldKind::optional_empty) {
      return !m.empty();
    } else {
      return true;
    }
  }
  template <std::size_t I>
  static void write_member(const T& v, std::string& out) {
    using M = member_t<T, I>;
    const auto& m = v.*(field_t<T, I>::ptr);
    // An optional-kind member is written through its inner type's codec; present has already
    // checked that it is engaged.
    if constexpr (field<T, I>().kind == FieldKind::optional) {
      Codec<typename OptionalInner<M>::type>::write(*m, out);
    } else {
      Codec<M>::write(m, out);
    }
  }
  template <std::size_t I>
  static json::Value value_of(const T& v) {
    using M = member_t<T, I>;
    const auto& m = v.*(field_t<T, I>::ptr);
    if constexpr (field<T, I>().kind == FieldKind::optional) {
      return Codec<typename OptionalInner<M>::type>::to_value(*m);
    } else {
      return Codec<M>::to_value(m);
    }
  }
};

}  // namespace detail

// Records.
template <class T>
struct Codec<T, std::enable_if_t<IsRecord<T>>> {
  // object_only is set when a union tries a record alternative, so that variant matches only the
  // object form.
  static bool read_opt(json::Reader& r, std::optional<T>& out, bool object_only = false) {
    int c = r.peek();
    if (c == '{') return detail::read_record_object<T>(r, out);
    if (c == '[' && !object_only) return detail::read_record_array<T>(r, out);
    return r.fail_invalid_type(detail::struct_text<T>());
  }
  static bool read_opt(const json::Value& v, std::optional<T>& out, VErr& e, bool object_only = false) {
    if (const json::Object* o = v.if_object()) return detail::read_record_value_object<T>(*o, out, e);
    if (const json::Array* a = v.if_array(); a && !object_only) {
      return detail::read_record_value_array<T>(*a, out, e);
    }
    return e.fail(json::invalid_type(json::describe(v), detail::struct_text<T>()));
  }
  static void write(const T& v, std::string& out) {
    out += '{';
    bool first = true;
    // Fields are written in table order; first decides whether a comma goes before the opening
    // quote. Example: a present, b absent, c present gives {"a":...,"c":...}.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((detail::FieldWriter<T>::template present<I>(v)
            ? (void)(out += (first ? "\"" : ",\""), first = false, out += detail::field<T, I>().key,
                     out += "\":", detail::FieldWriter<T>::template write_member<I>(v, out))
            : (void)0),
       ...);
    }(std::make_index_sequence<detail::field_count<T>>{});
    out += '}';
  }
  static json::Value to_value(const T& v) {
    json::Object o;
    // Room is reserved for every field even when some are absent; the members are then appended in
    // table order and normalized once.
    o.reserve(detail::field_count<T>);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((detail::FieldWriter<T>::template present<I>(v)
            ? o.append_unsorted(std::string(detail::field<T, I>().key),
                                detail::FieldWriter<T>::template value_of<I>(v))
            : (void)0),
       ...);
    }(std::make_index_sequence<detail::field_count<T>>{});
    o.normalize();
    return json::Value(std::move(o));
  }
};

// Unions: the input is taken whole first (from text: checked for syntax, so
// syntax errors keep their own text and position), then the variants are tried
// in order on it. From text each variant re-reads the buffered span, which
// keeps member order and repeated keys: a repeated record key fails a variant
// even though the same text read into a generic value would match.
template <class T>
struct Codec<T, std::enable_if_t<IsUnion<T>>> {
  using V = decltype(T::value);

  // The only fault a union reports; the faults of the failed alternatives are dropped.
  static std::string no_match() {
    std::string m = "data did not match any variant of untagged enum ";
    m += UnionTraits<T>::name;
    return m;
  }

  template <class A>
  static bool try_alt(json::Reader& r, std::optional<A>& out) {
    // A record alternative is read in object form only; any other alternative goes through
    // read_any.
    if constexpr (IsRecord<A>) {
      return Codec<A>::read_opt(r, out, /*object_only=*/true);
    } else {
      return read_any(r, out);
    }
  }
  template <class A>
  static bool try_alt(const json::Value& v, std::optional<A>& out, VErr& e) {
    if constexpr (IsRecord<A>) {
      return Codec<A>::read_opt(v, out, e, /*object_only=*/true);
    } else {
      return read_any(v, out, e);
    }
  }

  // Tries the variants on a buffered span; true when one matched.
  static bool match_span(std::string_view span, bool bytes, int depth, std::optional<T>& out) {
    // Each alternative gets a fresh reader over the same span, with the outer reader's depth and
    // byte mode, and must both read and finish on it. The || fold stops at the first match, so an
    // alternative earlier in the variant wins over a later one that would also match.
    bool matched = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)(([&] {
               using A = std::variant_alternative_t<I, V>;
               json::Reader sub(span, bytes);
               sub.set_depth(depth);
               std::optional<A> alt;
               if (try_alt(sub, alt) && sub.finish()) {
                 out.emplace(T{V(std::in_place_index<I>, std::move(*alt))});
                 matched = true;
               }
               return matched;
             }() ||
             ...));
    }(std::make_index_sequence<std::variant_size_v<V>>{});
    return matched;
  }

  static bool read_opt(json::Reader& r, std::optional<T>& out) {
    // The cursor is taken after this peek, and the span runs from there to the cursor after
    // skip_value.
    r.peek();
    const char* start = r.cursor();
    int depth = r.depth();
    // Skipping the value in the outer reader first means a syntax fault is reported there with its
    // own message before any alternative is tried.
    if (!r.skip_value()) return false;
    std::string_view span(start, static_cast<std::size_t>(r.cursor() - start));
    if (match_span(span, r.bytes_mode(), depth, out)) return true;
    return r.fail(no_match());
  }
  static bool read_opt(const json::Value& v, std::optional<T>& out, VErr& e) {
    // Each alternative gets its own VErr, which is discarded; the first one to succeed is stored.
    bool matched = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)(([&] {
               using A = std::variant_alternative_t<I, V>;
               std::optional<A> alt;
               VErr ignored;
               if (try_alt(v, alt, ignored)) {
                 out.emplace(T{V(std::in_place_index<I>, std::move(*alt))});
                 matched = true;
               }
               return matched;
             }() ||
             ...));
    }(std::make_index_sequence<std::variant_size_v<V>>{});
    return matched ? true : e.fail(no_match());
  }
  static void write(const T& v, std::string& out) {
    // Writes the active alternative alone, with no tag around it.
    std::visit([&](const auto& alt) { Codec<std::decay_t<decltype(alt)>>::write(alt, out); }, v.value);
  }
  static json::Value to_value(const T& v) {
    return std::visit([](const auto& alt) { return Codec<std::decay_t<decltype(alt)>>::to_value(alt); },
                      v.value);
  }
};

// ---------------------------------------------------------------------------
// Entry points.

namespace detail {
template <class T>
Result<T, json::Error> read_text(std::string_view text, bool bytes) {
  // A union at the top level is matched at depth 0, and a no-match comes back with both numbers of
  // the error set to 0 instead of going through the reader; syntax faults still come from the
  // reader. Every type must then pass finish on what follows the value.
  json::Reader r(text, bytes);
  std::optional<T> out;
  if constexpr (IsUnion<T>) {
    // A union read as the whole input reports its no-match without position.
    r.peek();
    const char* start = r.cursor();
    if (!r.skip_value()) return unexpected(r.take_error());
    std::string_view span(start, static_cast<std::size_t>(r.cursor() - start));
    if (!Codec<T>::match_span(span, bytes, 0, out)) {
      return unexpected(json::Error{Codec<T>::no_match(), 0, 0});
    }
  } else {
    // Other types go through read_any, so a top-level record accepts either the object or the
    // array form.
    if (!read_any(r, out)) return unexpected(r.take_error());
  }
  if (!r.finish()) return unexpected(r.take_error());
  return std::move(*out);
}
}  // namespace detail

// The entry points of one type, defined out of line so that a record's
// header can declare them `extern` (KORVA_SCHEMAS_EXTERN) and one source file
// instantiates them (KORVA_SCHEMAS_INSTANTIATE): every other translation unit
// then links against that one copy instead of instantiating the engine anew.
template <class T>
struct Io {
  static Result<T, json::Error> from_text(std::string_view text);
  static Result<T, json::Error> from_bytes(std::string_view bytes);
  static Result<T, json::Error> from_value(const json::Value& v);
  static void write_compact(const T& v, std::string& out);
  static json::Value to_value(const T& v);
};

template <class T>
Result<T, json::Error> Io<T>::from_text(std::string_view text) {
  // Text mode; from_bytes differs only in passing true for bytes.
  return detail::read_text<T>(text, false);
}
template <class T>
Result<T, json::Error> Io<T>::from_bytes(std::string_view bytes) {
  return detail::read_text<T>(bytes, true);
}
template <class T>
Result<T, json::Error> Io<T>::from_value(const json::Value& v) {
  std::optional<T> out;
  VErr e;
  // A value fault carries VErr's message with both numbers of the error set to 0.
  if (!read_any(v, out, e)) return unexpected(json::Error{std::move(e.msg), 0, 0});
  return std::move(*out);
}
template <class T>
void Io<T>::write_compact(const T& v, std::string& out) {
  Codec<T>::write(v, out);
}
template <class T>
json::Value Io<T>::to_value(const T& v) {
  return Codec<T>::to_value(v);
}

// Reads T from JSON text (UTF-8 trusted).
template <class T>
Result<T, json::Error> from_text(std::string_view text) {
  return Io<T>::from_text(text);
}
// Reads T from JSON bytes (strings must be valid UTF-8).
template <class T>
Result<T, json::Error> from_bytes(std::string_view bytes) {
  return Io<T>::from_bytes(bytes);
}
// Reads T from a generic value (no position in errors).
template <class T>
Result<T, json::Error> from_value(const json::Value& v) {
  return Io<T>::from_value(v);
}
// Appends the compact JSON text of `v`.
template <class T>
void write_compact(const T& v, std::string& out) {
  Io<T>::write_compact(v, out);
}
template <class T>
std::string to_compact(const T& v) {
  // Builds a fresh string through the same compact writer.
  std::string out;
  Io<T>::write_compact(v, out);
  return out;
}
template <class T>
json::Value to_value(const T& v) {
  return Io<T>::to_value(v);
}

}  // namespace korva::schemas

// In a record's header: its entry points are instantiated in one source file.
#define KORVA_SCHEMAS_EXTERN(...) extern template struct ::korva::schemas::Io<__VA_ARGS__>
// In that source file.
#define KORVA_SCHEMAS_INSTANTIATE(...) template struct ::korva::schemas::Io<__VA_ARGS__>
