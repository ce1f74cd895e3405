/*
 * Supplies random bytes from getrandom, or from a function a test installs in an atomic, and
 * builds hello nonces and request ids from them. Any failure of the source becomes a Transport
 * ConnectError prefixed "CSPRNG failure: ".
 */
#include "connect/core/random.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "connect/core/base64url.hpp"

namespace korva::connect::core {

namespace {

constinit std::atomic<RandomSource> g_source{nullptr};

bool os_random(std::span<std::uint8_t> out, std::string& failure) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked, so the loop keeps requesting the remainder;
    // EINTR is retried without counting anything.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      failure = "getrandom: " + std::system_category().message(e) + " (os error " +
                std::to_string(e) + ")";
      return false;
    }
    if (n == 0) {  // never seen in practice; do not spin on it
      failure = "getrandom returned no bytes";
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Returns the previous source so a test can put it back; passing null restores getrandom.
RandomSource set_random_source_for_testing(RandomSource source) noexcept {
  return g_source.exchange(source);
}

Result<void, ConnectError> fill_random(std::span<std::uint8_t> out) {
  RandomSource source = g_source.load();
  if (source == nullptr) source = &os_random;
  std::string failure;
  if (!source(out, failure)) return unexpected(ConnectError::transport("CSPRNG failure: " + failure));
  return {};
}

Result<std::string, ConnectError> generate_nonce() {
  std::uint8_t bytes[16];
  if (auto r = fill_random(bytes); !r) return unexpected(std::move(r).error());
  // The nonce is 16 random bytes; their base64url text is at least 22 characters, above the
  // 16-character minimum a hello nonce must meet.
  return base64url_encode(bytes);
}

Result<std::string, ConnectError> generate_request_id() {
  std::uint8_t b[16];
  if (auto r = fill_random(b); !r) return unexpected(std::move(r).error());
  // For example, 0xA7 in byte 6 becomes 0x47 and 0xFF in byte 8 becomes 0xBF, so the id reads as a
  // version 4 UUID.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 9562 variant
  constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 hex digits plus 4 dashes
    // fill the 36 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace korva::connect::core
