// The encoding of values inside byte buffers, and how each type travels at
// the top level of a C call.
//
// Inside a buffer (big-endian): 64-bit integers as 8 bytes; a text or byte
// string as a signed 32-bit length and the bytes; a list as a signed 32-bit
// count and the elements; a map as a count and key, value pairs (a repeated
// key replaces the earlier value); an optional value as tag byte 0 or 1 and
// the value; an enumeration or error as a signed 32-bit variant index from 1
// and its fields; an object or callback object as its 64-bit handle.
// At the top level a text is its buffer's raw UTF-8 bytes, integers and
// handles plain C integers, a boolean an int8_t, and everything else a
// buffer holding one encoded value that must be consumed exactly.
//
// Reading failures throw LiftError with the fixed texts; the guarded call
// wraps them as "Failed to convert arg '{}':\n{}". The reader never reads
// past the end of its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "connect/ffi/abi.hpp"
#include "connect/ffi/handle.hpp"

namespace korva::ffi {

// A buffer or argument that cannot be read; what() is the reason.
class LiftError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ValueReader {
 public:
  explicit ValueReader(std::string_view bytes) noexcept : p_(bytes) {}

  std::uint8_t read_u8();
  std::int32_t read_i32() {
    need(4);
    const auto* b = reinterpret_cast<const unsigned char*>(p_.data() + at_);
    at_ += 4;
    return static_cast<std::int32_t>((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                     (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]});
  }
  std::uint64_t read_u64();
  std::int64_t read_i64() { return static_cast<std::int64_t>(read_u64()); }
  // A length or count: a signed 32-bit value whose sign bit is clear.
  std::size_t read_length() {
    const std::int32_t n = read_i32();
    if (n < 0) negative_length(n);
    return static_cast<std::size_t>(n);
  }
  // Text: length, then that many bytes at once, which must be UTF-8.
  std::string read_text() { return std::string(read_text_view()); }
  // The same, as a view into the bytes being read.
  std::string_view read_text_view() {
    const std::size_t n = read_length();
    need(n);
    const std::string_view s = p_.substr(at_, n);
    if (!all_ascii(s)) check_utf8(s);
    at_ += n;
    return s;
  }
  // Byte string: length, then the bytes one by one.
  std::string read_byte_string();
  // Optional tag: false for 0, true for 1, "unexpected tag byte for Option" otherwise.
  bool read_tag();
  // Fails with "junk data left in buffer after lifting (count: {})" unless
  // every byte has been read.
  void finish() const;

  std::size_t remaining() const noexcept { return p_.size() - at_; }
  std::size_t offset() const noexcept { return at_; }
  // The bytes read from `from` (an earlier offset()) up to here.
  std::string_view read_since(std::size_t from) const noexcept { return p_.substr(from, at_ - from); }

 private:
  // Inline: the reading of every value starts here. The failures are not.
  void need(std::size_t n) const {
    if (remaining() < n) not_enough(n);
  }
  [[noreturn]] void not_enough(std::size_t n) const;
  [[noreturn]] static void negative_length(std::int32_t n);
  // Fails with "invalid UTF-8 in text at byte {}" unless `s` is UTF-8.
  static void check_utf8(std::string_view s);

  // True when no byte has its top bit set. Texts are mostly ASCII: the
  // bytes are taken eight at a time (the last word overlapping the ones
  // before), and the check stops at the first run of 32 with a high bit.
  static bool all_ascii(std::string_view s) noexcept {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    const char* p = s.data();
    const std::size_t n = s.size();
    if (n < 8) {
      unsigned any = 0;
      for (std::size_t i = 0; i < n; ++i) any |= static_cast<unsigned char>(p[i]);
      return any < 0x80;
    }
    auto word = [](const char* at) {
      std::uint64_t w;
      std::memcpy(&w, at, 8);
      return w;
    };
    std::uint64_t any = 0;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
      any |= word(p + i) | word(p + i + 8) | word(p + i + 16) | word(p + i + 24);
      if ((any & kHighBits) != 0) return false;
    }
    for (; i + 8 <= n; i += 8) any |= word(p + i);
    any |= word(p + n - 8);
    return (any & kHighBits) == 0;
  }
  std::string_view p_;
  std::size_t at_ = 0;
};

class ValueWriter {
 public:
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void i32(std::int32_t v);
  void u64(std::uint64_t v);
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  // A length or count; above 2147483647 it cannot be written (a fault).
  void length(std::size_t n);
  void bytes(std::string_view b) {
    length(b.size());
    out_.append(b);
  }
  std::string& out() noexcept { return out_; }
  std::string take() noexcept { return std::move(out_); }

 private:
  std::string out_;
};

// A list of texts read in place: every element is checked when the list is
// read, then handed out as views into the bytes it was read from (which
// must outlive the list and its views).
class TextListView {
 public:
  class iterator {
   public:
    using iterator_concept = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    iterator() noexcept = default;
    std::string_view operator*() const noexcept {
      return std::string_view(p_ + 4, length());
    }
    iterator& operator++() noexcept {
      p_ += 4 + length();
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator&) const noexcept = default;

   private:
    friend class TextListView;
    explicit iterator(const char* p) noexcept : p_(p) {}
    std::size_t length() const noexcept {
      const auto* u = reinterpret_cast<const unsigned char*>(p_);
      return (std::size_t{u[0]} << 24) | (std::size_t{u[1]} << 16) | (std::size_t{u[2]} << 8) | std::size_t{u[3]};
    }
    const char* p_ = nullptr;
  };

  TextListView() noexcept = default;
  // Reads a count and that many texts, with the reading failures of read_text.
  static TextListView read(ValueReader& r);

  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  iterator begin() const noexcept { return iterator(elements_.data()); }
  iterator end() const noexcept { return iterator(elements_.data() + elements_.size()); }

 private:
  std::string_view elements_;  // each element as its length and bytes
  std::size_t count_ = 0;
};

// ---------------------------------------------------------------------------
// Type descriptors: what the interface table's types are in C++ (Cpp) and at
// the top level of a C call (C). The generated thunks name them.

template <class E>
struct ErrorCodec;  // specialised by each declared error type: read / write

namespace ty {

struct U64 {
  using Cpp = std::uint64_t;
  using C = std::uint64_t;
};
struct I64 {
  using Cpp = std::int64_t;
  using C = std::int64_t;
};
struct Bool {
  using Cpp = bool;
  using C = std::int8_t;
};
struct Text {
  using Cpp = std::string;
  using C = ByteBuffer;
};
struct Bytes {
  using Cpp = std::string;  // any byte values
  using C = ByteBuffer;
};
template <class T>
struct Optional {
  using Cpp = std::optional<typename T::Cpp>;
  using C = ByteBuffer;
};
template <class T>
struct List {
  using Cpp = std::vector<typename T::Cpp>;
  using C = ByteBuffer;
};
template <class K, class V>
struct Map {
  using Cpp = std::map<typename K::Cpp, typename V::Cpp>;
  using C = ByteBuffer;
};
template <class O>
struct Object {
  using Cpp = Ref<O>;
  using C = std::uint64_t;
};
// A host object: the library's proxy, released by the call or job that lets
// go of its last reference (see releases.hpp).
template <class P>
struct Callback {
  using Cpp = std::shared_ptr<P>;
  using C = std::uint64_t;
};
struct Nothing {
  using Cpp = void;
  using C = void;
};
// A buffer returned as it is (the buffer functions).
struct RawBuffer {
  using Cpp = ByteBuffer;
  using C = ByteBuffer;
};

// An argument read in place: the implementation gets a view into the
// argument's buffer, valid only during the call (for an argument the call
// does not keep). Defined for the types that have a view.
template <class D>
struct Borrowed;
template <>
struct Borrowed<Text> {
  using Cpp = std::string_view;
  using C = ByteBuffer;
};
template <>
struct Borrowed<List<Text>> {
  using Cpp = TextListView;
  using C = ByteBuffer;
};

// What an implementation returns: the value, or a Result with the declared error.
template <class D, class E>
using Ret = std::conditional_t<std::is_void_v<E>, typename D::Cpp, Result<typename D::Cpp, E>>;

}  // namespace ty

// Reading and writing inside a buffer.
template <class D>
struct Codec;

template <>
struct Codec<ty::U64> {
  static std::uint64_t read(ValueReader& r) { return r.read_u64(); }
  static void write(ValueWriter& w, std::uint64_t v) { w.u64(v); }
};
template <>
struct Codec<ty::I64> {
  static std::int64_t read(ValueReader& r) { return r.read_i64(); }
  static void write(ValueWriter& w, std::int64_t v) { w.i64(v); }
};
template <>
struct Codec<ty::Bool> {
  static bool read(ValueReader& r) {
    const std::uint8_t b = r.read_u8();
    if (b > 1) throw LiftError("unexpected byte for Boolean");
    return b == 1;
  }
  static void write(ValueWriter& w, bool v) { w.u8(v ? 1 : 0); }
};
template <>
struct Codec<ty::Text> {
  static std::string read(ValueReader& r) { return r.read_text(); }
  static void write(ValueWriter& w, std::string_view v) { w.bytes(v); }
};
template <>
struct Codec<ty::Bytes> {
  static std::string read(ValueReader& r) { return r.read_byte_string(); }
  static void write(ValueWriter& w, std::string_view v) { w.bytes(v); }
};
template <>
struct Codec<ty::Borrowed<ty::List<ty::Text>>> {
  static TextListView read(ValueReader& r) { return TextListView::read(r); }
};
template <class T>
struct Codec<ty::Optional<T>> {
  static typename ty::Optional<T>::Cpp read(ValueReader& r) {
    if (!r.read_tag()) return std::nullopt;
    return Codec<T>::read(r);
  }
  static void write(ValueWriter& w, const typename ty::Optional<T>::Cpp& v) {
    w.u8(v ? 1 : 0);
    if (v) Codec<T>::write(w, *v);
  }
};
template <class T>
struct Codec<ty::List<T>> {
  static typename ty::List<T>::Cpp read(ValueReader& r) {
    const std::size_t n = r.read_length();
    typename ty::List<T>::Cpp out;
    // Each element takes at least one byte: never reserve more than remain.
    out.reserve(std::min(n, r.remaining()));
    for (std::size_t i = 0; i < n; ++i) out.push_back(Codec<T>::read(r));
    return out;
  }
  static void write(ValueWriter& w, const typename ty::List<T>::Cpp& v) {
    w.length(v.size());
    for (const auto& e : v) Codec<T>::write(w, e);
  }
};
template <class K, class V>
struct Codec<ty::Map<K, V>> {
  static typename ty::Map<K, V>::Cpp read(ValueReader& r) {
    const std::size_t n = r.read_length();
    typename ty::Map<K, V>::Cpp out;
    for (std::size_t i = 0; i < n; ++i) {
      auto k = Codec<K>::read(r);
      auto v = Codec<V>::read(r);
      out.insert_or_assign(std::move(k), std::move(v));  // a repeated key: the later value wins
    }
    return out;
  }
  static void write(ValueWriter& w, const typename ty::Map<K, V>::Cpp& v) {
    w.length(v.size());
    for (const auto& [k, val] : v) {
      Codec<K>::write(w, k);
      Codec<V>::write(w, val);
    }
  }
};

// Inside a buffer an object or a host object is its handle. Reading takes
// it over (a reference of the object; a proxy that releases the host
// object), so a later reading failure releases it again.
template <class O>
struct Codec<ty::Object<O>> {
  static Ref<O> read(ValueReader& r) { return Ref<O>::adopt(r.read_u64()); }
  static void write(ValueWriter& w, const Ref<O>& v) { w.u64(v.share().into_handle()); }
};
template <class P>
struct Codec<ty::Callback<P>> {
  static std::shared_ptr<P> read(ValueReader& r) { return std::make_shared<P>(r.read_u64()); }
};

// Reads one whole buffer as a value of D (the buffer must be consumed exactly).
template <class D>
typename D::Cpp read_whole(std::string_view bytes) {
  ValueReader r(bytes);
  auto v = Codec<D>::read(r);
  r.finish();
  return v;
}
template <class D>
std::string write_whole(const typename D::Cpp& v) {
  ValueWriter w;
  Codec<D>::write(w, v);
  return w.take();
}

// ---------------------------------------------------------------------------
// The top level of a C call.

// Reads one argument; a reading failure names the argument.
class ArgError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <class D>
struct TopLevel {
  // Compound values: one encoded value in the buffer.
  static typename D::Cpp lift(const OwnedBuffer& b) { return read_whole<D>(b.view()); }
  static ByteBuffer lower(const typename D::Cpp& v) { return buffer_copy(write_whole<D>(v)); }
  static ByteBuffer zero() noexcept { return empty_buffer(); }
};
template <>
struct TopLevel<ty::Text> {
  static std::string lift(const OwnedBuffer& b) { return std::string(b.view()); }
  static ByteBuffer lower(std::string_view v) { return buffer_copy(v); }
  static ByteBuffer zero() noexcept { return empty_buffer(); }
};
// Borrowed values view the argument buffer, which the thunk keeps until the
// call returns.
template <>
struct TopLevel<ty::Borrowed<ty::Text>> {
  static std::string_view lift(const OwnedBuffer& b) noexcept { return b.view(); }
};
template <>
struct TopLevel<ty::U64> {
  static std::uint64_t lift(std::uint64_t v) noexcept { return v; }
  static std::uint64_t lower(std::uint64_t v) noexcept { return v; }
  static std::uint64_t zero() noexcept { return 0; }
};
template <>
struct TopLevel<ty::I64> {
  static std::int64_t lift(std::int64_t v) noexcept { return v; }
  static std::int64_t lower(std::int64_t v) noexcept { return v; }
  static std::int64_t zero() noexcept { return 0; }
};
template <>
struct TopLevel<ty::Bool> {
  static bool lift(std::int8_t v) {
    if (v != 0 && v != 1) throw LiftError("unexpected byte for Boolean");
    return v == 1;
  }
  static std::int8_t lower(bool v) noexcept { return v ? 1 : 0; }
  static std::int8_t zero() noexcept { return 0; }
};
template <class O>
struct TopLevel<ty::Object<O>> {
  // 0 is never a handle: reading it as one would dereference null.
  static Ref<O> lift(std::uint64_t handle) {
    if (handle == 0) throw LiftError("object handle 0 is never a live object");
    return Ref<O>::adopt(handle);
  }
  static std::uint64_t lower(Ref<O> v) noexcept { return v.into_handle(); }
  static std::uint64_t zero() noexcept { return 0; }
};
template <class P>
struct TopLevel<ty::Callback<P>> {
  static std::shared_ptr<P> lift(std::uint64_t handle) { return std::make_shared<P>(handle); }
  static std::uint64_t zero() noexcept { return 0; }
};
template <>
struct TopLevel<ty::RawBuffer> {
  static ByteBuffer lower(ByteBuffer b) noexcept { return b; }
  static ByteBuffer zero() noexcept { return empty_buffer(); }
};

[[noreturn]] void throw_arg_error(std::string_view name, std::string_view reason);

// The receiver of a method call: handle 0 is never a live object, so a call
// with it is refused (a fault) instead of dereferencing null.
template <class O>
void check_receiver(const Ref<O>& self, std::string_view object_name) {
  if (!self) throw std::invalid_argument("method of " + std::string(object_name) + " called with handle 0");
  // An object made before a fork is closed for the child (see Exported).
  if constexpr (!O::kAnswersInChild) {
    if (self->made_in_parent()) {
      throw std::logic_error(std::string(object_name) + " was made in the parent process: a forked child cannot use it");
    }
  }
}

template <class D, class In>
typename D::Cpp lift_arg(std::string_view name, In&& in) {
  try {
    // A buffer that breaks the convention is refused before a byte of it is
    // read (a null pointer, or a length that runs past the allocation).
    if constexpr (std::is_same_v<std::remove_cvref_t<In>, OwnedBuffer>) {
      if (const char* fault = buffer_fault(in.get())) throw LiftError(fault);
    }
    return TopLevel<D>::lift(std::forward<In>(in));
  } catch (const LiftError& e) {
    throw_arg_error(name, e.what());
  }
}

}  // namespace korva::ffi
