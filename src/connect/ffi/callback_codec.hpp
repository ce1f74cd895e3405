// A host callback object inside a buffer (an optional ports handler): its
// 64-bit handle, read into the library's proxy at once. A proxy made while
// reading a buffer that then fails is released with the rest, so the host's
// free slot is called for it.
#pragma once

#include <memory>

#include "connect/ffi/value_codec.hpp"

namespace korva::ffi {

template <class P>
struct Codec<ty::Callback<P>> {
  static std::shared_ptr<P> read(ValueReader& r) { return std::make_shared<P>(r.read_u64()); }
};

}  // namespace korva::ffi
