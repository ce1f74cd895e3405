#include "connect/ffi/host_connection.hpp"


#include "connect/ffi/facade.hpp"
#include "connect/ffi/result_mapping.hpp"
#include "connect/session/remote_error.hpp"

namespace korva::ffi {

namespace {

void close_and_wait(const std::shared_ptr<void>& endpoint, void (*close_session)(void*),
                    const std::shared_ptr<connect::remote::Transport>& transport) noexcept {
  close_facade(
      [endpoint, close_session] {
        if (endpoint) close_session(endpoint.get());
      },
      transport);
}

// True when the caller runs inside a host callback (a pool job below it on
// this thread): then it must not wait for the connection's running calls,
// its own among them.
bool in_host_callback() noexcept {
  const ReleaseScope* scope = ReleaseScope::current();
  return scope != nullptr && scope->on_library_thread();
}

// After the transport's close: a caller on a host thread waits until every
// call into the connection's host objects that started before has returned.
void wait_for_host_calls(HostGroup* group) noexcept {
  if (group == nullptr) return;
  try {
    group->close_and_wait_for_calls();
  } catch (...) {
    // A failed wait (no resources for it) leaves the calls to end alone.
  }
}

class ConnectionClosing final : public Closing {
 public:
  ConnectionClosing(std::shared_ptr<HostGroup> group, std::shared_ptr<connect::remote::Transport> transport,
                    std::shared_ptr<void> endpoint, void (*close_session)(void*)) noexcept
      : group_(std::move(group)),
        transport_(std::move(transport)),
        endpoint_(std::move(endpoint)),
        close_session_(close_session) {}

  void finish(bool in_callback) override {
    close_and_wait(endpoint_, close_session_, transport_);
    if (group_) group_->close();
    if (!in_callback) wait_for_host_calls(group_.get());
    // The references dropped here are recorded on this scope, ahead of the
    // wait below; those the connection's tasks drop are handed to the group.
    endpoint_.reset();
    transport_.reset();
    ReleaseScope* scope = ReleaseScope::current();
    if (!group_ || scope == nullptr) return;
    try {
      if (in_callback) {
        scope->record_abandon(group_);
      } else {
        scope->record_wait(group_);
      }
    } catch (...) {
      // No memory to record the wait: the members are released by pool
      // jobs of their own instead (the connection is closed and no call
      // into them starts, but this call returns without waiting for them).
      group_->abandon_to_pool();
    }
    group_.reset();
  }

 private:
  std::shared_ptr<HostGroup> group_;
  std::shared_ptr<connect::remote::Transport> transport_;
  std::shared_ptr<void> endpoint_;
  void (*close_session_)(void*);
};

void record_closing(std::shared_ptr<HostGroup> group, std::shared_ptr<connect::remote::Transport> transport,
                    std::shared_ptr<void> endpoint, void (*close_session)(void*)) noexcept {
  ReleaseScope* scope = ReleaseScope::current();
  if (scope != nullptr) {
    try {
      scope->record_closing(
          std::make_shared<ConnectionClosing>(group, transport, endpoint, close_session));
      return;
    } catch (...) {
      // No memory to record it: closed without waiting below.
    }
  }
  // Outside every exported call (a test's own object): the session is
  // closed without waiting, and the host objects are released by whoever
  // drops them last.
  try {
    if (endpoint) close_session(endpoint.get());
  } catch (...) {
    // A close that faults here has nobody to report to.
  }
  if (group) group->abandon();
}

}  // namespace

HostConnection::~HostConnection() {
  record_closing(std::move(group_), std::move(transport_), std::move(endpoint_), close_session_);
}

void HostConnection::close() const noexcept {
  if (inherited()) {
    // Closed for this process already; the parent's session is not ours to
    // close. Its host objects are let go of as by a free (see below).
    if (group_) group_->let_go_in_child();
    return;
  }
  close_and_wait(endpoint_, close_session_, transport_);
  if (!in_host_callback()) wait_for_host_calls(group_.get());
}

void HostConnection::let_go_if_inherited() const noexcept {
  if (inherited() && group_) group_->let_go_in_child();
}

void let_go_of_failed_connection(std::shared_ptr<HostGroup> group,
                                 std::shared_ptr<connect::remote::Transport> transport) noexcept {
  record_closing(std::move(group), std::move(transport), nullptr, nullptr);
}

FfiError closed_in_child_error() {
  return map_korva_reject(connect::remote::internal_error(connect::remote::RemoteError::session_closed(
      "connect session closed: the connection was made in the parent process")));
}

}  // namespace korva::ffi
