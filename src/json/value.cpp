#include "json/value.hpp"

#include <algorithm>
#include <bit>
#include <memory>
#include <new>
#include <numeric>
#include <variant>
#include <vector>

namespace korva::json {

using detail::kArenaRoot;
using detail::kBorrowed;
using detail::kGrow;
using detail::kInline;
using detail::kOwned;

namespace {

// Values, keys and members hold no pointer into themselves, so a block of
// them moves as bytes.
inline void relocate(void* dst, const void* src, std::size_t bytes) noexcept { std::memmove(dst, src, bytes); }

std::size_t capacity_of(std::size_t count, detail::Storage s) noexcept {
  if (count == 0) return 0;
  return s == kGrow ? std::bit_ceil(count) : count;
}

// An owned block of exactly `n` copies of `src`'s items.
template <class T>
T* copy_items(const T* src, std::size_t n) {
  auto* dst = static_cast<T*>(::operator new(n * sizeof(T)));
  try {
    std::uninitialized_copy_n(src, n, dst);  // destroys what it built if a copy throws
  } catch (...) {
    ::operator delete(dst);
    throw;
  }
  return dst;
}

}  // namespace

void Value::bad_kind() { throw std::bad_variant_access(); }

void Value::set_string(std::string_view s) {
  if (s.size() <= detail::kInlineMax) {
    set_inline_string(s);
    return;
  }
  void* p = ::operator new(s.size());
  std::memcpy(p, s.data(), s.size());
  set_block(Kind::string, kOwned, p, s.size());
}

void Value::copy_from(const Value& o) {
  // Precondition: this value is null.
  if (o.storage() == kInline) {
    std::memcpy(b_, o.b_, sizeof b_);
    return;
  }
  const std::size_t n = o.count();
  switch (o.kind()) {
    case Kind::string: set_string(o.str_view()); return;
    case Kind::array: set_block(Kind::array, kOwned, copy_items(static_cast<const Value*>(o.ptr()), n), n); return;
    case Kind::object: set_block(Kind::object, kOwned, copy_items(static_cast<const Member*>(o.ptr()), n), n); return;
    default: std::memcpy(b_, o.b_, sizeof b_); return;
  }
}

void Value::take(Value& o) noexcept {
  // Precondition: this value is null. A borrowed value cannot give its
  // block away; it is copied (only reachable through a document, which
  // hands out const references, so this is the rare path).
  if (o.storage() == kBorrowed) {
    try {
      copy_from(o);
    } catch (...) {
      std::terminate();
    }
    return;
  }
  std::memcpy(b_, o.b_, sizeof b_);
  std::memset(o.b_, 0, sizeof o.b_);
}

void Value::release_block() noexcept {
  const detail::Storage s = storage();
  if (s == kBorrowed) return;
  void* p = ptr();
  if (s == kOwned || s == kGrow) {
    const std::size_t n = count();
    if (kind() == Kind::array) {
      auto* a = static_cast<Value*>(p);
      for (std::size_t i = 0; i < n; ++i) a[i].~Value();
    } else if (kind() == Kind::object) {
      auto* m = static_cast<Member*>(p);
      for (std::size_t i = 0; i < n; ++i) m[i].~Member();
    }
  }
  // An arena root frees the whole document: everything inside borrows.
  ::operator delete(p);
}

void Value::detach() {
  if (storage() != kArenaRoot) return;
  Value owned;
  owned.copy_from(*this);
  release();
  std::memcpy(b_, owned.b_, sizeof b_);
  std::memset(owned.b_, 0, sizeof owned.b_);
}

Value::Value(Array a) noexcept : Value() {
  take(a.v_);
  if (storage() != kGrow) return;
  // Built by editing: cut the block to its exact size.
  const std::size_t n = count();
  void* old = ptr();
  if (n == 0) {
    ::operator delete(old);
    b_[0] = tag(Kind::array, kInline);
    store<void*>(8, nullptr);
    return;
  }
  void* p = ::operator new(n * sizeof(Value), std::nothrow);
  if (p == nullptr) return;  // keep the larger block
  relocate(p, old, n * sizeof(Value));
  ::operator delete(old);
  set_block(Kind::array, kOwned, p, n);
}

Value::Value(Object o) noexcept : Value() {
  take(o.v_);
  if (storage() != kGrow) return;
  const std::size_t n = count();
  void* old = ptr();
  if (n == 0) {
    ::operator delete(old);
    b_[0] = tag(Kind::object, kInline);
    store<void*>(8, nullptr);
    return;
  }
  void* p = ::operator new(n * sizeof(Member), std::nothrow);
  if (p == nullptr) return;
  relocate(p, old, n * sizeof(Member));
  ::operator delete(old);
  set_block(Kind::object, kOwned, p, n);
}

Array Value::take_array() && {
  check(Kind::array);
  Array a;
  a.v_ = std::move(*this);
  return a;
}

Object Value::take_object() && {
  check(Kind::object);
  Object o;
  o.v_ = std::move(*this);
  return o;
}

double Value::number_as_f64() const {
  switch (kind()) {
    case Kind::u64: return static_cast<double>(as_u64());
    case Kind::i64: return static_cast<double>(as_i64());
    case Kind::f64: return as_f64();
    default: bad_kind();
  }
}

const Value* Value::get(std::string_view key) const {
  const Object* o = if_object();
  return o ? o->find(key) : nullptr;
}

bool Value::operator==(const Value& o) const {
  if (kind() != o.kind()) return false;
  switch (kind()) {
    case Kind::null: return true;
    case Kind::boolean: return as_bool() == o.as_bool();
    case Kind::u64: return as_u64() == o.as_u64();
    case Kind::i64: return as_i64() == o.as_i64();
    case Kind::f64: return as_f64() == o.as_f64();
    case Kind::string: return str_view() == o.str_view();
    case Kind::array: {
      const Array& a = as_array();
      const Array& b = o.as_array();
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }
    case Kind::object: {
      const Object& a = as_object();
      const Object& b = o.as_object();
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }
  }
  return false;
}

// ---- editing of owned blocks -----------------------------------------------

namespace {

// Makes room for `need` items of `size` bytes in an owned (or empty) block.
template <class T>
T* grow_block(Value& v, std::size_t need, std::size_t count, detail::Storage s, void* p,
              void (*set)(Value&, void*, std::size_t)) {
  if (need <= capacity_of(count, s)) return static_cast<T*>(p);
  const std::size_t cap = std::max<std::size_t>(4, std::bit_ceil(need));
  void* q = ::operator new(cap * sizeof(T));
  if (count > 0) relocate(q, p, count * sizeof(T));
  ::operator delete(p);
  set(v, q, count);
  return static_cast<T*>(q);
}

}  // namespace

Array::Array(std::initializer_list<Value> items) : Array() {
  reserve(items.size());
  for (const Value& v : items) push_back(v);
}

void Array::reserve(std::size_t n) {
  v_.detach();
  grow_block<Value>(v_, n, size(), v_.storage(), v_.ptr(), [](Value& v, void* q, std::size_t c) {
    v.set_block(Kind::array, kGrow, q, c);
  });
}

void Array::push_back(Value item) {
  v_.detach();
  const std::size_t n = size();
  Value* p = grow_block<Value>(v_, n + 1, n, v_.storage(), v_.ptr(), [](Value& v, void* q, std::size_t c) {
    v.set_block(Kind::array, kGrow, q, c);
  });
  new (p + n) Value(std::move(item));
  v_.store<std::uint32_t>(4, static_cast<std::uint32_t>(n + 1));
}

void Array::pop_back() noexcept {
  const std::size_t n = size();
  if (n == 0) return;
  v_.detach();
  static_cast<Value*>(v_.ptr())[n - 1].~Value();
  v_.store<std::uint32_t>(4, static_cast<std::uint32_t>(n - 1));
}

std::size_t Object::lower_bound(std::string_view key) const noexcept {
  const Member* b = begin();
  const Member* it = std::lower_bound(b, b + size(), key,
                                      [](const Member& m, std::string_view k) { return m.key.view() < k; });
  return static_cast<std::size_t>(it - b);
}

const Value* Object::find(std::string_view key) const noexcept {
  const std::size_t i = lower_bound(key);
  if (i < size() && begin()[i].key.view() == key) return &begin()[i].value;
  return nullptr;
}

// The editing calls below find the key's place, and copy a key they insert,
// before they detach: the key may view the parsed document that detaching
// frees. Detaching keeps the members' order, so the place stays right.
Value* Object::find(std::string_view key) {
  const std::size_t i = lower_bound(key);
  if (!holds(i, key)) return nullptr;
  v_.detach();
  return &begin()[i].value;
}

Member& Object::insert_at(std::size_t i, std::string_view key, Value v) {
  Member fresh{Key(key), std::move(v)};
  v_.detach();
  const std::size_t n = size();
  Member* p = grow_block<Member>(v_, n + 1, n, v_.storage(), v_.ptr(), [](Value& val, void* q, std::size_t c) {
    val.set_block(Kind::object, kGrow, q, c);
  });
  if (i < n) relocate(p + i + 1, p + i, (n - i) * sizeof(Member));
  relocate(p + i, &fresh, sizeof(Member));
  new (&fresh) Member();  // its bytes now belong to the block
  v_.store<std::uint32_t>(4, static_cast<std::uint32_t>(n + 1));
  return p[i];
}

Value& Object::operator[](std::string_view key) {
  const std::size_t i = lower_bound(key);
  if (!holds(i, key)) return insert_at(i, key, Value()).value;
  v_.detach();
  return begin()[i].value;
}

void Object::insert_or_assign(std::string_view key, Value v) {
  const std::size_t i = lower_bound(key);
  if (!holds(i, key)) {
    insert_at(i, key, std::move(v));
    return;
  }
  v_.detach();
  begin()[i].value = std::move(v);
}

bool Object::erase(std::string_view key) {
  const std::size_t i = lower_bound(key);
  if (!holds(i, key)) return false;
  // Erased in place, also from a parsed document's root (whose members
  // borrow and free nothing): the document is not copied, and views of the
  // members before this one stay valid.
  const std::size_t n = size();
  Member* p = const_cast<Member*>(std::as_const(*this).begin());
  p[i].~Member();
  relocate(p + i, p + i + 1, (n - i - 1) * sizeof(Member));
  v_.store<std::uint32_t>(4, static_cast<std::uint32_t>(n - 1));
  if (n == 1) clear();
  return true;
}

void Object::reserve(std::size_t n) {
  v_.detach();
  grow_block<Member>(v_, n, size(), v_.storage(), v_.ptr(), [](Value& val, void* q, std::size_t c) {
    val.set_block(Kind::object, kGrow, q, c);
  });
}

void Object::append_unsorted(std::string_view key, Value v) {
  insert_at(size(), key, std::move(v));
}

void Object::normalize() {
  v_.detach();
  const std::size_t n = size();
  if (n < 2) return;
  const std::size_t w = detail::normalize_members(begin(), n);
  v_.store<std::uint32_t>(4, static_cast<std::uint32_t>(w));
}

namespace {
// Byte order of keys; short keys differ early, so no library call. Eight
// bytes at a time (as big-endian words, whose order is the byte order).
inline int compare_keys(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      std::uint64_t x;
      std::uint64_t y;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
    }
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}
}  // namespace

namespace detail {

std::size_t normalize_members(Member* m, std::size_t n) {
  if (n < 2) return n;
  // Fast path: already strictly ascending (the common case for written JSON).
  std::size_t i = 1;
  while (i < n && compare_keys(m[i - 1].key.view(), m[i].key.view()) < 0) ++i;
  if (i == n) return n;
  alignas(Member) unsigned char tmp[sizeof(Member)];
  const auto& held = *reinterpret_cast<const Member*>(tmp);
  if (n <= 32) {
    // Small objects: stable insertion sort, in place.
    for (; i < n; ++i) {
      if (compare_keys(m[i].key.view(), m[i - 1].key.view()) >= 0) continue;
      relocate(tmp, m + i, sizeof(Member));
      std::size_t j = i;
      while (j > 0 && compare_keys(held.key.view(), m[j - 1].key.view()) < 0) {
        relocate(m + j, m + j - 1, sizeof(Member));
        --j;
      }
      relocate(m + j, tmp, sizeof(Member));
    }
  } else {
    // Sort positions (ties by position keep it stable), then move the
    // members into that order along the permutation's cycles.
    std::vector<std::uint32_t> idx(n);
    std::iota(idx.begin(), idx.end(), 0u);
    std::sort(idx.begin(), idx.end(), [m](std::uint32_t a, std::uint32_t b) {
      const std::string_view ka = m[a].key.view();
      const std::string_view kb = m[b].key.view();
      const int c = compare_keys(ka, kb);
      return c < 0 || (c == 0 && a < b);
    });
    for (std::size_t s = 0; s < n; ++s) {
      if (idx[s] == s) continue;
      relocate(tmp, m + s, sizeof(Member));
      std::size_t j = s;
      while (true) {
        const std::size_t k = idx[j];
        idx[j] = static_cast<std::uint32_t>(j);
        if (k == s) {
          relocate(m + j, tmp, sizeof(Member));
          break;
        }
        relocate(m + j, m + k, sizeof(Member));
        j = k;
      }
    }
  }
  // Among equal keys the last one (in input order) wins.
  std::size_t w = 0;
  for (std::size_t r = 0; r < n; ++r) {
    if (r + 1 < n && compare_keys(m[r + 1].key.view(), m[r].key.view()) == 0) {
      m[r].~Member();
      continue;
    }
    if (w != r) relocate(m + w, m + r, sizeof(Member));
    ++w;
  }
  return w;
}

}  // namespace detail

}  // namespace korva::json
