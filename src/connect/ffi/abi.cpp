/*
 * Implements the library's side of ByteBuffer ownership, with allocate() as the one malloc path
 * here, aborting the process on failure. buffer_copy and buffer_alloc make fresh buffers.
 * buffer_from_bytes checks a borrowed host slice before copying it. buffer_free checks
 * buffer_fault before releasing. buffer_reserve consumes its input through OwnedBuffer, returning
 * it unchanged or as a grown copy.
 */
#include "connect/ffi/abi.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace korva::ffi {

namespace {

[[noreturn]] void out_of_memory() {
  std::fputs("korva_connect: buffer allocation failed\n", stderr);
  std::abort();
}

std::uint8_t* allocate(std::uint64_t capacity) {
  // Zero capacity gives a null data pointer, as empty_buffer() does; buffer_release frees nothing
  // for capacity 0.
  if (capacity == 0) return nullptr;
  // A 64-bit request larger than size_t cannot reach malloc, so it is treated as a failed
  // allocation.
  if (capacity > std::numeric_limits<std::size_t>::max()) out_of_memory();
  void* p = std::malloc(static_cast<std::size_t>(capacity));
  if (p == nullptr) out_of_memory();
  return static_cast<std::uint8_t*>(p);
}

}  // namespace

ByteBuffer buffer_copy(std::string_view bytes) {
  ByteBuffer b{bytes.size(), bytes.size(), allocate(bytes.size())};
  if (!bytes.empty()) std::memcpy(b.data, bytes.data(), bytes.size());
  return b;
}

void buffer_release(ByteBuffer b) noexcept {
  if (b.capacity != 0) std::free(b.data);
}

ByteBuffer buffer_alloc(std::uint64_t size) {
  ByteBuffer b{size, size, allocate(size)};
  if (size != 0) std::memset(b.data, 0, static_cast<std::size_t>(size));
  return b;
}

ByteBuffer buffer_from_bytes(BorrowedBytes bytes) {
  // A negative length is refused whatever the pointer; a null pointer is accepted only with length
  // 0.
  if (bytes.len < 0) {
    if (bytes.data != nullptr) throw std::runtime_error("bytes length negative or overflowed");
    throw std::runtime_error("null bytes pointer with a negative length");
  }
  if (bytes.data == nullptr) {
    if (bytes.len != 0) throw std::runtime_error("null bytes pointer with a non-zero length");
    return empty_buffer();
  }
  return buffer_copy(std::string_view(reinterpret_cast<const char*>(bytes.data), static_cast<std::size_t>(bytes.len)));
}

void buffer_free(ByteBuffer b) {
  if (const char* fault = buffer_fault(b)) throw std::runtime_error(fault);
  buffer_release(b);
}

ByteBuffer buffer_reserve(ByteBuffer b, std::uint64_t additional) {
  // The old buffer is consumed on every path.
  OwnedBuffer old(b);
  if (const char* fault = buffer_fault(b)) throw std::runtime_error(fault);
  // Rejects len + additional wrapping past the uint64 maximum before the sum is formed.
  if (additional > std::numeric_limits<std::uint64_t>::max() - b.len) {
    throw std::runtime_error("buffer reserve overflows: length " + std::to_string(b.len) + " plus " +
                             std::to_string(additional));
  }
  const std::uint64_t wanted = b.len + additional;
  if (wanted <= b.capacity && b.data != nullptr) {
    return old.take();  // large enough already: handed back unchanged
  }
  // Grow geometrically so that repeated small reserves stay cheap.
  std::uint64_t capacity = wanted;
  // Doubling wins when it exceeds the need: with capacity 8 and len 8, additional 1 gives wanted 9
  // but capacity 16, while additional 20 gives 28. The first test keeps capacity * 2 from
  // overflowing.
  if (b.capacity <= std::numeric_limits<std::uint64_t>::max() / 2 && b.capacity * 2 > capacity) capacity = b.capacity * 2;
  ByteBuffer grown{capacity, b.len, allocate(capacity)};
  if (b.len != 0) std::memcpy(grown.data, b.data, static_cast<std::size_t>(b.len));
  // Returning grown leaves old holding the previous buffer, so its destructor frees it.
  return grown;
}

}  // namespace korva::ffi
