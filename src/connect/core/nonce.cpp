#include "connect/core/nonce.hpp"

#include <functional>

namespace korva::connect::core {

std::size_t NonceStore::PairHash::operator()(
    const std::pair<std::string, std::string>& p) const noexcept {
  const std::size_t a = std::hash<std::string_view>{}(p.first);
  const std::size_t b = std::hash<std::string_view>{}(p.second);
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

bool NonceStore::check_and_record(std::string_view peer_id, std::string_view nonce) {
  return pairs_.emplace(std::string(peer_id), std::string(nonce)).second;
}

}  // namespace korva::connect::core
