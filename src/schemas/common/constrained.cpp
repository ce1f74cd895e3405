/*
 * Implements the hand-written pattern matchers and the checks behind the constrained string types:
 * each check returns true on success, or fills the message and returns false, which
 * Constrained::from_str turns into a ConversionError.
 */
#include "schemas/common/constrained.hpp"

namespace korva::schemas {

namespace {
constexpr bool lower(char c) noexcept { return c >= 'a' && c <= 'z'; }
constexpr bool digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool tail(char c) noexcept { return lower(c) || digit(c) || c == '_' || c == '-'; }

// [a-z0-9_-]* from i; returns the index after the run.
std::size_t run_tail(std::string_view s, std::size_t i) noexcept {
  while (i < s.size() && tail(s[i])) ++i;
  return i;
}
std::string pattern_message(std::string_view pattern) {
  std::string m = "doesn't match pattern \"";
  m += pattern;
  m += '"';
  return m;
}
}  // namespace

bool matches_key_pattern(std::string_view s) noexcept {
  // An empty string fails; one lower-case letter is enough, e.g. "a" passes and "1a" fails.
  if (s.empty() || !lower(s[0])) return false;
  return run_tail(s, 1) == s.size();
}

bool matches_tool_pattern(std::string_view s) noexcept {
  constexpr std::string_view prefix = "tools.";
  // substr clamps, so a text shorter than the prefix just compares unequal.
  if (s.substr(0, prefix.size()) != prefix) return false;
  std::size_t i = prefix.size();
  if (i >= s.size() || !lower(s[i])) return false;
  i = run_tail(s, i + 1);
  // The namespace run stops at the first byte outside [a-z0-9_-], which must be the separating
  // dot.
  if (i >= s.size() || s[i] != '.') return false;
  ++i;
  // "tools.fs." fails here because i reaches the size, so an empty tool id is rejected.
  if (i >= s.size() || !(lower(s[i]) || digit(s[i]))) return false;
  return run_tail(s, i + 1) == s.size();
}

namespace rules {
bool NonEmpty::check(std::string_view s, std::string& msg) {
  if (!s.empty()) return true;
  msg = "shorter than 1 characters";
  return false;
}
bool NonceLength::check(std::string_view s, std::string& msg) {
  if (s.size() >= 16) return true;
  msg = "shorter than 16 characters";
  return false;
}
bool SignatureLength::check(std::string_view s, std::string& msg) {
  // Exactly 86 bytes; the longer and shorter cases give distinct messages.
  if (s.size() > 86) {
    msg = "longer than 86 characters";
    return false;
  }
  if (s.size() < 86) {
    msg = "shorter than 86 characters";
    return false;
  }
  return true;
}
bool KeyPattern::check(std::string_view s, std::string& msg) {
  if (matches_key_pattern(s)) return true;
  msg = pattern_message(pattern);
  return false;
}
bool ToolPattern::check(std::string_view s, std::string& msg) {
  if (matches_tool_pattern(s)) return true;
  msg = pattern_message(pattern);
  return false;
}
}  // namespace rules

}  // namespace korva::schemas
