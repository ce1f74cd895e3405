// FunctionRef<R(A...)>: a borrowed callable, two words, no allocation. It
// refers to the callable it was made from, which must outlive every call
// (pass it down a call, never keep it).
//
//   void each(FunctionRef<void(int)> f) { for (int i = 0; i < 3; ++i) f(i); }
//   each([&](int i) { sum += i; });
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace korva {

template <class Signature>
class FunctionRef;

template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_object_v<std::remove_reference_t<F>> &&
             std::is_invocable_r_v<R, std::remove_reference_t<F>&, A...>)
  FunctionRef(F&& f) noexcept  // NOLINT(google-explicit-constructor): made where a callable is passed
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, A... a) -> R {
          return std::invoke(*static_cast<std::remove_reference_t<F>*>(object), std::forward<A>(a)...);
        }) {}

  R operator()(A... a) const { return call_(object_, std::forward<A>(a)...); }

 private:
  void* object_;
  R (*call_)(void*, A...);
};

}  // namespace korva
