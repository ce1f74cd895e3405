#include "connect/ffi/host_connection.hpp"

#include <cstdio>
#include <exception>
#include <string>

#include "connect/ffi/facade.hpp"
#include "connect/ffi/panic.hpp"

namespace korva::ffi {

namespace {

// The endpoint's close_session (which must not wait), then the transport's
// close, awaited. A fault of close_session does not keep the transport open.
rt::Async<void> close_steps(std::shared_ptr<void> endpoint, void (*close_session)(void*),
                            std::shared_ptr<connect::remote::Transport> transport) {
  std::exception_ptr fault;
  try {
    if (endpoint) close_session(endpoint.get());
  } catch (const rt::Aborted&) {
    throw;
  } catch (...) {
    fault = std::current_exception();
  }
  if (transport) {
    auto closing = transport->close();
    (void)co_await std::move(closing);
  }
  if (fault) std::rethrow_exception(fault);
}

void close_and_wait(const std::shared_ptr<void>& endpoint, void (*close_session)(void*),
                    const std::shared_ptr<connect::remote::Transport>& transport) noexcept {
  try {
    ffi_runtime();
    rt::block_on(close_steps(endpoint, close_session, transport));
  } catch (...) {
    try {
      const std::string line =
          "ffi: swallowed panic during close: " + panic_payload_message(std::current_exception()) + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    } catch (...) {
      // Nothing more can be reported.
    }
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
    // The references dropped here are recorded on this scope, ahead of the
    // wait below; those the connection's tasks drop are handed to the group.
    endpoint_.reset();
    transport_.reset();
    ReleaseScope* scope = ReleaseScope::current();
    if (!group_ || scope == nullptr) return;
    if (in_callback) {
      scope->record_abandon(std::move(group_));
    } else {
      scope->record_wait(std::move(group_));
    }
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
      scope->record_closing(std::make_shared<ConnectionClosing>(group, transport, endpoint, close_session));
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

void HostConnection::close() const noexcept { close_and_wait(endpoint_, close_session_, transport_); }

void let_go_of_failed_connection(std::shared_ptr<HostGroup> group,
                                 std::shared_ptr<connect::remote::Transport> transport) noexcept {
  record_closing(std::move(group), std::move(transport), nullptr, nullptr);
}

}  // namespace korva::ffi
