// The C boundary's value reader on arbitrary bytes: every read either
// succeeds or fails with a reading error (LiftError), never crashes and never
// reads past the end. The first byte picks the shape; an accepted value
// written again reads back equal (maps: a repeated key collapses, so the
// written form is compared after a second read). A list of texts read in
// place agrees with the list read as strings.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "connect/ffi/ffi_error.hpp"
#include "connect/ffi/value_codec.hpp"

using namespace korva::ffi;

namespace {

template <class D>
void round_trip(std::string_view in) {
  typename D::Cpp v;
  try {
    v = read_whole<D>(in);
  } catch (const LiftError&) {
    return;
  }
  const std::string out = write_whole<D>(v);
  if (!(read_whole<D>(out) == v)) std::abort();
}

template <class E>
void error_round_trip(std::string_view in) {
  try {
    E e = read_error<E>(in);
    if (!(read_error<E>(write_error(e)) == e)) std::abort();
  } catch (const LiftError&) {
  }
}

// A list of texts read in place accepts and refuses what the list of
// strings does, with the same text, and holds the same elements.
void view_agrees(std::string_view in) {
  std::string owned_error, viewed_error;
  ty::List<ty::Text>::Cpp owned;
  TextListView viewed;
  try {
    owned = read_whole<ty::List<ty::Text>>(in);
  } catch (const LiftError& e) {
    owned_error = e.what();
  }
  try {
    viewed = read_whole<ty::Borrowed<ty::List<ty::Text>>>(in);
  } catch (const LiftError& e) {
    viewed_error = e.what();
  }
  if (owned_error != viewed_error) std::abort();
  if (owned_error.empty() && !std::equal(owned.begin(), owned.end(), viewed.begin(), viewed.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0:
      round_trip<ty::List<ty::Text>>(in);
      view_agrees(in);
      break;
    case 1: round_trip<ty::Map<ty::Text, ty::Bytes>>(in); break;
    case 2: round_trip<ty::Optional<ty::U64>>(in); break;
    case 3: round_trip<ty::Bytes>(in); break;
    case 4: round_trip<ty::List<ty::Optional<ty::Map<ty::Text, ty::I64>>>>(in); break;
    case 5: error_round_trip<FfiError>(in); break;
    case 6: error_round_trip<TransportError>(in); break;
  }
  return 0;
}
