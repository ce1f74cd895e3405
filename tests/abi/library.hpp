// The shared library as a host program sees it: loaded with dlopen, every
// export found by name, buffers made and released through the library's own
// buffer functions, values encoded by hand (big-endian, as the calling
// contract fixes them).
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "korva_connect.h"

// Built with a sanitizer: process start-up and every step are slower, so
// the tests that repeat a pattern many times repeat it fewer times there.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KORVA_ABI_SANITIZED 1
#endif
#endif

namespace korva::abi_test {

using Buffer = KorvaConnectByteBuffer;
using Status = KorvaConnectCallStatus;

class Library {
 public:
  static Library& get() {
    static Library lib;  // loaded once per test process, never unloaded
    return lib;
  }
  void* raw(const char* name) const { return dlsym(handle_, name); }
  template <class F>
  F* fn(const char* name) const {
    void* p = raw(name);
    if (p == nullptr) throw std::runtime_error(std::string("missing export ") + name);
    return reinterpret_cast<F*>(p);
  }

 private:
  Library() : handle_(dlopen(KORVA_CONNECT_SO, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
  }
  void* handle_;
};

// The export `name` with the C type the generated header declares for it.
#define KC(name) (::korva::abi_test::Library::get().fn<decltype(name)>(#name))

inline Status ok_status() { return Status{0, Buffer{0, 0, nullptr}}; }

// A pointer that no allocator handed out (misaligned, so that free() would
// refuse it outright): what a host's empty buffer may carry with capacity 0.
inline uint8_t* foreign_pointer() {
  alignas(16) static uint8_t storage[32];
  return storage + 1;
}

// A buffer owned by the library, holding `bytes`.
inline Buffer make_buffer(std::string_view bytes) {
  Status st = ok_status();
  KorvaConnectBorrowedBytes b{static_cast<int32_t>(bytes.size()), reinterpret_cast<const uint8_t*>(bytes.data())};
  Buffer out = KC(ffi_korva_connect_buffer_from_bytes)(b, &st);
  if (st.code != 0) throw std::runtime_error("buffer_from_bytes failed");
  return out;
}
inline void free_buffer(Buffer b) {
  Status st = ok_status();
  KC(ffi_korva_connect_buffer_free)(b, &st);
  if (st.code != 0) throw std::runtime_error("buffer_free failed");
}
// The bytes of a buffer the library handed over; the buffer is released.
inline std::string take(Buffer b) {
  std::string s(reinterpret_cast<const char*>(b.data), b.len);
  free_buffer(b);
  return s;
}
// The error text of a status (code 1 or 2); the buffer is released.
inline std::string take_error(Status& st) {
  std::string s = take(st.error_buf);
  st.error_buf = Buffer{0, 0, nullptr};
  return s;
}

// Hand encoding of values inside buffers.
class Enc {
 public:
  Enc& u8(uint8_t v) {
    s_.push_back(static_cast<char>(v));
    return *this;
  }
  Enc& i32(int32_t v) {
    auto u = static_cast<uint32_t>(v);
    for (int i = 3; i >= 0; --i) s_.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
    return *this;
  }
  Enc& u64(uint64_t v) {
    for (int i = 7; i >= 0; --i) s_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }
  Enc& i64(int64_t v) { return u64(static_cast<uint64_t>(v)); }
  Enc& raw(std::string_view b) {
    s_.append(b);
    return *this;
  }
  Enc& text(std::string_view t) { return i32(static_cast<int32_t>(t.size())).raw(t); }
  const std::string& str() const { return s_; }
  Buffer buffer() const { return make_buffer(s_); }

 private:
  std::string s_;
};

// Reading results back.
class Dec {
 public:
  explicit Dec(std::string b) : b_(std::move(b)) {}
  uint8_t u8() { return static_cast<uint8_t>(at(1)[0]); }
  int32_t i32() {
    const char* p = at(4);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
    return static_cast<int32_t>(v);
  }
  uint64_t u64() {
    const char* p = at(8);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
    return v;
  }
  int64_t i64() { return static_cast<int64_t>(u64()); }
  std::string text() {
    const auto n = static_cast<std::size_t>(i32());
    return std::string(at(n), n);
  }
  bool done() const { return pos_ == b_.size(); }

 private:
  const char* at(std::size_t n) {
    if (b_.size() - pos_ < n) throw std::runtime_error("short buffer");
    const char* p = b_.data() + pos_;
    pos_ += n;
    return p;
  }
  std::string b_;
  std::size_t pos_ = 0;
};

}  // namespace korva::abi_test
