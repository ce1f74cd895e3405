// The records that cross the C boundary (ByteBuffer, BorrowedBytes,
// CallStatus, from the generated C header) and the library's side of buffer
// ownership: every ByteBuffer is allocated and released by this library's
// allocator (malloc/free), whichever side holds it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "korva_connect.h"

namespace korva::ffi {

using ByteBuffer = KorvaConnectByteBuffer;
using BorrowedBytes = KorvaConnectBorrowedBytes;
using CallStatus = KorvaConnectCallStatus;

// The version of the calling contract that generated bindings check.
inline constexpr std::uint32_t kContractVersion = 30;

inline constexpr std::int8_t kStatusOk = 0;
inline constexpr std::int8_t kStatusError = 1;
inline constexpr std::int8_t kStatusFault = 2;
inline constexpr std::int8_t kStatusCancelled = 3;

inline ByteBuffer empty_buffer() noexcept { return ByteBuffer{0, 0, nullptr}; }

// A new buffer holding a copy of `bytes`. A failed allocation ends the
// process (there is no way to report it).
ByteBuffer buffer_copy(std::string_view bytes);
// Releases a buffer that this library allocated. A buffer of capacity 0
// owns nothing (its data pointer may be any value a host's empty buffer
// carries): nothing is released.
void buffer_release(ByteBuffer b) noexcept;
// Why a buffer cannot be read or released (a null pointer with a non-zero
// capacity or length, a length above the capacity), or null when it can.
inline const char* buffer_fault(const ByteBuffer& b) noexcept {
  if (b.data == nullptr && (b.capacity != 0 || b.len != 0)) return "null buffer with a non-zero capacity or length";
  if (b.len > b.capacity) return "buffer length exceeds its capacity";
  return nullptr;
}
// The bytes in use. Only for a buffer without a fault (buffer_fault).
inline std::string_view buffer_view(const ByteBuffer& b) noexcept {
  return b.len == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(b.data), b.len);
}

// The four exported buffer functions (faults are exceptions; the guarded
// call reports them with status 2).
ByteBuffer buffer_alloc(std::uint64_t size);
ByteBuffer buffer_from_bytes(BorrowedBytes bytes);
void buffer_free(ByteBuffer b);
ByteBuffer buffer_reserve(ByteBuffer b, std::uint64_t additional);

// A buffer handed over to the library: released when this goes, whatever
// happened in between.
class OwnedBuffer {
 public:
  explicit OwnedBuffer(ByteBuffer b) noexcept : b_(b) {}
  ~OwnedBuffer() { buffer_release(b_); }
  OwnedBuffer(OwnedBuffer&& o) noexcept : b_(std::exchange(o.b_, empty_buffer())) {}
  OwnedBuffer(const OwnedBuffer&) = delete;
  OwnedBuffer& operator=(const OwnedBuffer&) = delete;
  OwnedBuffer& operator=(OwnedBuffer&&) = delete;

  std::string_view view() const noexcept { return buffer_view(b_); }
  const ByteBuffer& get() const noexcept { return b_; }
  // Gives the buffer back up, unreleased.
  ByteBuffer take() noexcept { return std::exchange(b_, empty_buffer()); }

 private:
  ByteBuffer b_;
};

// Writes code 1 or 2 and the error buffer into a caller's status.
inline void set_status(CallStatus* status, std::int8_t code, ByteBuffer error) noexcept {
  if (status == nullptr) {
    buffer_release(error);
    return;
  }
  status->code = code;
  status->error_buf = error;
}

// Status 2 with `text`; with no memory for the text, status 2 without one.
inline void set_fault(CallStatus* status, std::string_view text) noexcept {
  ByteBuffer b = empty_buffer();
  try {
    b = buffer_copy(text);
  } catch (...) {
    // An empty text.
  }
  set_status(status, kStatusFault, b);
}

}  // namespace korva::ffi
