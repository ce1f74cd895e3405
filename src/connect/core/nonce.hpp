// The replay store: every accepted (peer id, hello nonce) pair, so that a
// recorded hello cannot be played again. Unbounded, never pruned. It holds
// no lock: its owner keeps it under one and runs check_and_record as one step.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace korva::connect::core {

class NonceStore {
 public:
  // True when the pair was new (it is now recorded); false on a replay, which
  // leaves the store unchanged. Texts are compared byte for byte.
  bool check_and_record(std::string_view peer_id, std::string_view nonce);

  std::size_t size() const noexcept { return pairs_.size(); }

 private:
  struct PairHash {
    std::size_t operator()(const std::pair<std::string, std::string>& p) const noexcept;
  };
  std::unordered_set<std::pair<std::string, std::string>, PairHash> pairs_;
};

}  // namespace korva::connect::core
