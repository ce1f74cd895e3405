// Constrained strings: a string type that can only be made through its check,
// so every value of the type satisfies its rule. Lengths count UTF-8 bytes,
// although the messages speak of characters.
#pragma once

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace korva::schemas {

// The failure of a constrained string's check; display form is the message.
struct ConversionError {
  std::string message;
  const std::string& display() const noexcept { return message; }
  bool operator==(const ConversionError&) const = default;
};

namespace rules {
// Each rule: static bool check(std::string_view, std::string& message).
struct NonEmpty {
  static bool check(std::string_view s, std::string& msg);
};
struct NonceLength {  // at least 16 bytes
  static bool check(std::string_view s, std::string& msg);
};
struct SignatureLength {  // exactly 86 bytes
  static bool check(std::string_view s, std::string& msg);
};
struct KeyPattern {  // ^[a-z][a-z0-9_-]*$
  static constexpr std::string_view pattern = "^[a-z][a-z0-9_-]*$";
  static bool check(std::string_view s, std::string& msg);
};
struct ToolPattern {  // ^tools\.[a-z][a-z0-9_-]*\.[a-z0-9][a-z0-9_-]*$
  static constexpr std::string_view pattern = "^tools\\.[a-z][a-z0-9_-]*\\.[a-z0-9][a-z0-9_-]*$";
  static bool check(std::string_view s, std::string& msg);
};
}  // namespace rules

bool matches_key_pattern(std::string_view s) noexcept;
bool matches_tool_pattern(std::string_view s) noexcept;

template <class Rule>
class Constrained {
 public:
  using rule = Rule;

  static Result<Constrained, ConversionError> from_str(std::string_view s) {
    std::string msg;
    if (!Rule::check(s, msg)) return unexpected(ConversionError{std::move(msg)});
    return Constrained(std::string(s));
  }
  static Result<Constrained, ConversionError> try_from(std::string_view s) { return from_str(s); }

  std::string_view as_str() const noexcept { return s_; }
  const std::string& str() const noexcept { return s_; }

  bool operator==(const Constrained&) const = default;
  auto operator<=>(const Constrained&) const = default;

 private:
  explicit Constrained(std::string s) : s_(std::move(s)) {}
  std::string s_;
};

using NonEmptyString = Constrained<rules::NonEmpty>;
using NonceString = Constrained<rules::NonceLength>;
using SignatureString = Constrained<rules::SignatureLength>;
using KeyString = Constrained<rules::KeyPattern>;
using ToolIdString = Constrained<rules::ToolPattern>;

// Heterogeneous ordering, so that maps keyed by a constrained string can be
// searched with a plain string_view.
struct ConstrainedLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return view(a) < view(b);
  }
 private:
  template <class R>
  static std::string_view view(const Constrained<R>& c) noexcept { return c.as_str(); }
  static std::string_view view(std::string_view s) noexcept { return s; }
};

}  // namespace korva::schemas
