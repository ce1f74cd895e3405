// Result<T, E>: a declared outcome, either a value or an error. Small stand-in
// for std::expected, which the clang 14 + libstdc++ 12 toolchain lacks.
#pragma once

#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace korva {

// Wrapping the error lets the converting constructors tell an error from a value, even when T and
// E are the same type.
template <class E>
struct Unexpected {
  E error;
};

// The argument is decayed, so unexpected("bad") gives Unexpected<const char*>, which then converts
// into E when a Result is built from it.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

class BadResultAccess : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // This constructor is excluded for Result itself, so copying or moving a Result is not caught by
  // it.
  template <class U = T,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::decay_t<U>, Result>,
                             int> = 0>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT
  template <class G>
  Result(Unexpected<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT

  // Index 0 holds the value and index 1 the error.
  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // A read from the wrong side throws BadResultAccess before std::get is reached.
  T& value() & { check(); return std::get<0>(v_); }
  const T& value() const& { check(); return std::get<0>(v_); }
  T&& value() && { check(); return std::get<0>(std::move(v_)); }
  E& error() & { check_err(); return std::get<1>(v_); }
  const E& error() const& { check_err(); return std::get<1>(v_); }
  E&& error() && { check_err(); return std::get<1>(std::move(v_)); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  // On an rvalue, the value is moved out rather than copied.
  T&& operator*() && { return std::move(*this).value(); }

 private:
  void check() const {
    if (v_.index() != 0) throw BadResultAccess("Result: value() on an error");
  }
  void check_err() const {
    if (v_.index() != 1) throw BadResultAccess("Result: error() on a value");
  }
  std::variant<T, E> v_;
};

// Result<void, E>: success carries nothing.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  // A default-built result is a success.
  Result() = default;
  template <class G>
  Result(Unexpected<G> e) : err_(std::move(e.error)), has_err_(true) {}  // NOLINT

  bool ok() const noexcept { return !has_err_; }
  explicit operator bool() const noexcept { return ok(); }
  void value() const {
    if (has_err_) throw BadResultAccess("Result: value() on an error");
  }
  E& error() & { check_err(); return err_; }
  const E& error() const& { check_err(); return err_; }
  E&& error() && { check_err(); return std::move(err_); }

 private:
  void check_err() const {
    if (!has_err_) throw BadResultAccess("Result: error() on a value");
  }
  // err_ is built even on success, so E must be default-constructible.
  E err_{};
  bool has_err_ = false;
};

}  // namespace korva
