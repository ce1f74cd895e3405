// The protocol's trust rules as stand-alone exported objects: the replay
// store and the two sequence counters, each behind one lock held only for
// its check and update (concurrent callers are serialised per object).
#pragma once

#include "connect/core/nonce.hpp"
#include "connect/core/sequence.hpp"
#include "connect/ffi/handle.hpp"
#include "connect/runtime/named_mutex.hpp"

namespace korva::ffi {

class NonceStore final : public Exported {
 public:
  rt::NamedMutex<connect::core::NonceStore> store{"nonce store lock"};
};

class InboundSequence final : public Exported {
 public:
  rt::NamedMutex<connect::core::InboundSequence> sequence{"inbound sequence lock"};
};

class OutboundSequence final : public Exported {
 public:
  rt::NamedMutex<connect::core::OutboundSequence> sequence{"outbound sequence lock"};
};

}  // namespace korva::ffi
