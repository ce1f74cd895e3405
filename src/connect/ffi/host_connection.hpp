// HostConnection: what the host's references to one connection hold (the
// exported adapter or responder object, and the router for each adapter
// registered with it). Its life is the life of the host's interest in the
// connection:
//
// - close(): the exported close. Closes the session with "local shutdown"
//   and returns once the host transport's `close` has returned (it runs on
//   a pool thread while the caller waits) and, on a host thread, every call
//   into the connection's host objects that started before has returned;
//   from then on none starts. Made from inside a host callback, it waits
//   for the transport's `close` only (see releases.hpp); made inside the
//   host transport's own `close`, not even for that.
// - when the last of those references goes: the call during which it went
//   closes the connection the same way and, before it returns, waits until
//   the connection's tasks have let go of every host object of the
//   connection (transport, tool handlers, ports handler), releasing each on
//   its own thread. Made from inside a host callback on a library thread, it
//   does not wait for that work (which may be the callback itself): see
//   releases.hpp.
//
// In a process forked after the connection was made (inherited(): see
// fork_generation.hpp) the connection is closed for that process, and its
// objects there are only copies: nothing of the parent's session, locks or
// running calls is touched. The methods of the exported objects refuse every
// call (closed_in_child_error) before they reach the endpoint. close(), and
// the free of any handle or the last reference (let_go_if_inherited, through
// Exported::let_go_in_child), let go of the host objects the connection
// still holds (the child's copies of them), at once and each at most once,
// and do nothing else; no host method but the releases is called. Not only
// the last reference: a call that was under way on another thread of the
// parent at the fork holds a reference that the child never gives up. The
// exported objects that hold a connection are never destroyed in such a
// process (see Exported), so neither is the connection: its endpoint and
// transport are never closed there.
#pragma once

#include <memory>
#include <string_view>

#include "connect/ffi/ffi_error.hpp"
#include "connect/ffi/fork_generation.hpp"
#include "connect/ffi/releases.hpp"
#include "connect/transport/transport.hpp"

namespace korva::ffi {

class HostConnection {
 public:
  template <class Endpoint>
  HostConnection(std::shared_ptr<HostGroup> group, std::shared_ptr<connect::remote::Transport> transport,
                 std::shared_ptr<Endpoint> endpoint)
      : group_(std::move(group)),
        transport_(std::move(transport)),
        endpoint_(std::move(endpoint)),
        close_session_([](void* e) { static_cast<Endpoint*>(e)->close_session("local shutdown"); }),
        generation_(fork_generation()) {}
  HostConnection(const HostConnection&) = delete;
  HostConnection& operator=(const HostConnection&) = delete;
  // Records the closing on the scope of the call that let go.
  ~HostConnection();

  void close() const noexcept;
  const std::shared_ptr<HostGroup>& group() const noexcept { return group_; }
  // True in a process forked after the connection was made (one load).
  bool inherited() const noexcept { return generation_ != fork_generation(); }
  // The free of a handle: in such a process, lets go of the host objects.
  void let_go_if_inherited() const noexcept;

 private:
  std::shared_ptr<HostGroup> group_;
  std::shared_ptr<connect::remote::Transport> transport_;
  std::shared_ptr<void> endpoint_;
  void (*close_session_)(void*);
  std::uint64_t generation_;
};

// What every call on a connection made in the parent process gets in a
// forked child: the session-closed reject of a closed connection, with a
// text that says why.
FfiError closed_in_child_error();

// For a connection that failed before anyone held it (a refused
// handshake): closes the transport and waits until its host objects are
// released, as when the last reference goes. Called inside an exported call.
void let_go_of_failed_connection(std::shared_ptr<HostGroup> group,
                                 std::shared_ptr<connect::remote::Transport> transport) noexcept;

}  // namespace korva::ffi
