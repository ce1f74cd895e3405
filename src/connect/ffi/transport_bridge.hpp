// Host transports: the ffi::Transport callback interface (send, recv, close
// in slots 2 to 4 of the host's table), TransportProxy for one host
// transport, ForeignCallbackTransport, which makes it a library Transport,
// and ffi_block_on_transport, the blocking facade of the exported loopback
// ends.
//
// Every host call runs on a blocking-pool thread and is awaited from the
// asynchronous side; a waiter that gives up leaves the call running to its
// end (its result is dropped, and the proxy is released only afterwards).
// What the library sees of each host outcome:
//   status 0            success (recv: the bytes read from the return slot)
//   status 1            the TransportError read from the error buffer
//   anything else, an unreadable buffer, no table installed:
//                       Io "send task failed: {}" / "recv task failed: {}" /
//                       "close task failed: {}" with the fault's text
//
// Receives: one pool thread per transport calls the host's `recv` in a loop
// while a receive of the library waits for a message, and hands each
// message to the waiting receive directly, so a session that reads message
// after message costs no hand-off to ask for the next one, and the receive
// that a message wakes takes its next step on the receiving thread, as a
// blocking job's waiter does on the job's thread (its next receive waits for
// the same loop; the host's `recv` is never called from inside it). The
// host's `recv` is never called ahead of a waiting receive: when none waits
// (the next one has not come yet, or the waiting one gave up), the loop
// stops and the thread goes back to the pool. A message that arrives after
// the waiting receive gave up is discarded. The receiving thread holds its
// thread until the host returns, and never takes the last free thread of
// the pool's cap: beyond that it runs on a thread of its own outside the
// cap, so that sessions waiting for messages can never hold every pool
// thread while the sends that would produce those messages wait in the
// pool's queue.
//
// Closing: from the first close on, no host `send` or `recv` starts (a
// receive or send fails with Closed; one already running ends), nor any call
// into the other host objects of the transport's connection (its group);
// the host's `close` is called once, on a pool thread, and every close
// completes when it has returned.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "connect/ffi/callback_table.hpp"
#include "connect/ffi/facade.hpp"
#include "connect/ffi/ffi_error.hpp"
#include "connect/ffi/panic.hpp"
#include "connect/transport/transport.hpp"
#include "connect/runtime/blocking_pool.hpp"

namespace korva::ffi {

using TransportVTable = KorvaConnectTransportVTable;

// Calls the host's table; runs on a pool thread. Faults are exceptions.
class TransportProxy final : public CallbackProxy<TransportVTable> {
 public:
  using CallbackProxy::CallbackProxy;

  // A message longer than 2147483647 bytes cannot be encoded: a fault.
  Result<void, TransportError> send(std::string_view message) const;
  Result<std::string, TransportError> recv() const;
  Result<void, TransportError> close() const;
};

class ForeignCallbackTransport final : public connect::remote::Transport {
 public:
  // `pool`: where the host calls run; the process runtime's pool by default.
  explicit ForeignCallbackTransport(std::shared_ptr<TransportProxy> proxy, rt::BlockingPool* pool = nullptr);
  // No host call starts once it is gone.
  ~ForeignCallbackTransport() override;

  rt::Async<Result<void, TransportError>> send(connect::remote::Bytes message) override;
  rt::Async<Result<connect::remote::Bytes, TransportError>> recv() override;
  rt::Async<Result<void, TransportError>> close() override;

  // Makes the host transport a member of its connection's group.
  void join_group(std::shared_ptr<HostGroup> group) noexcept;

  struct Receiver;  // the receiving loop's state, shared with its thread

 private:
  std::shared_ptr<Receiver> receiver_;
};

// Runs a transport operation to completion on the calling thread; a fault
// (building the runtime included) becomes Io "internal panic: {}".
template <class T>
Result<T, TransportError> ffi_block_on_transport(rt::Async<Result<T, TransportError>> op) noexcept {
  try {
    ffi_runtime();
    return rt::block_on(std::move(op));
  } catch (...) {
    return unexpected(TransportError::io("internal panic: " + panic_payload_message(std::current_exception())));
  }
}

}  // namespace korva::ffi
