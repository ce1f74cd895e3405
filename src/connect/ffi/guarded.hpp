// The guarded call around every export: the arguments are read (by the
// generated thunk, inside the body), the operation runs with every fault
// caught, and the outcome is written back.
//   success        the result as the C type; the status is not touched
//   declared error status 1, the encoded error in error_buf, the zero value
//   fault          status 2, the fault's text (what(), "Unknown panic!" for a
//                  fault without text, or the argument-reading failure text)
// Nothing unwinds into the host.
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "connect/ffi/abi.hpp"
#include "connect/ffi/ffi_error.hpp"
#include "connect/ffi/value_codec.hpp"

namespace korva::ffi {

namespace detail {

template <class D, class E, class F>
typename D::C guarded_body(CallStatus* status, F& body) {
  if constexpr (std::is_void_v<E>) {
    if constexpr (std::is_void_v<typename D::Cpp>) {
      body();
      return;
    } else {
      return TopLevel<D>::lower(body());
    }
  } else {
    auto r = body();
    if (!r.ok()) {
      set_status(status, kStatusError, buffer_copy(write_error<E>(r.error())));
      if constexpr (!std::is_void_v<typename D::C>) return TopLevel<D>::zero();
      else return;
    }
    if constexpr (!std::is_void_v<typename D::Cpp>) return TopLevel<D>::lower(std::move(r).value());
  }
}

}  // namespace detail

template <class D, class E, class F>
typename D::C guarded(CallStatus* status, F&& body) noexcept {
  try {
    return detail::guarded_body<D, E>(status, body);
  } catch (const std::exception& e) {
    set_fault(status, e.what());
  } catch (...) {
    set_fault(status, "Unknown panic!");
  }
  if constexpr (!std::is_void_v<typename D::C>) return TopLevel<D>::zero();
}

}  // namespace korva::ffi
