// The host's callback tables, and the library's proxy for one host object.
//
// One process-wide cell per callback interface holds the pointer to the
// table the host installed (never copied, never freed, never cleared). The
// cell is atomic: an install publishes the table (release) and every call
// and release loads it (acquire), so a table installed while another thread
// uses the interface is seen whole.
//
// A proxy holds the host's handle and has slot 0 (free) called exactly once
// after it goes, by whoever let go of it (see releases.hpp): the exported
// call or pool job during which the last reference dropped, at its end, or
// the call that lets go of the connection the object belongs to. Every call
// into the host is one HostCall of the proxy's group, opened after its
// arguments are built (copies cost a closing connection no wait) and ended
// when the host returns: once the connection began to close none starts,
// and the close a host makes waits for those that started. A release with
// no table, or no free slot, cannot be reported to anyone: it is written to
// standard error and skipped.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "connect/ffi/abi.hpp"
#include "connect/ffi/ffi_error.hpp"
#include "connect/ffi/releases.hpp"

namespace korva::ffi {

// Constant-initialised: no code runs when the library is loaded.
template <class VTable>
std::atomic<const VTable*>& callback_cell() noexcept {
  static std::atomic<const VTable*> cell{nullptr};
  return cell;
}

template <class VTable>
void install_callback_table(const VTable* table) noexcept {
  callback_cell<VTable>().store(table, std::memory_order_release);
}

template <class VTable>
const VTable* load_callback_table() noexcept {
  return callback_cell<VTable>().load(std::memory_order_acquire);
}

// A buffer the host handed back (a return slot or an error buffer), checked
// before a byte of it is read: one that breaks the convention is a fault
// naming the method and `what`.
inline std::string_view host_buffer_view(std::string_view method, std::string_view what, const OwnedBuffer& b) {
  if (const char* fault = buffer_fault(b.get())) {
    throw std::runtime_error("host " + std::string(method) + " returned an unreadable " + std::string(what) + ": " +
                             fault);
  }
  return b.view();
}

// A method slot of the host's table, before the call: a null slot is a fault.
template <class Slot>
Slot* host_slot(std::string_view method, Slot* slot) {
  if (slot == nullptr) throw std::logic_error("host table has no " + std::string(method) + " slot");
  return slot;
}

// What a host call answered: nothing on success, E for status 1. Status 1
// with an unreadable error buffer, and any other status, are faults (the
// host's own text for status 2 and beyond). The error buffer is released.
template <class E>
std::optional<E> settle_host_status(std::string_view method, CallStatus& status) {
  OwnedBuffer err(status.error_buf);
  status.error_buf = empty_buffer();
  if (status.code == kStatusOk) return std::nullopt;
  host_buffer_view(method, "error buffer", err);
  if (status.code == kStatusError) {
    try {
      return read_error<E>(err.view());
    } catch (const LiftError& e) {
      throw std::runtime_error("host " + std::string(method) + " returned an unreadable error buffer: " + e.what());
    }
  }
  throw std::runtime_error("host " + std::string(method) + " failed with status " + std::to_string(status.code) +
                           ": " + std::string(err.view()));
}

// One release, made by drain() or a group from a plain frame: the host's
// free is called straight from here, so an unwind that ends the thread
// inside it passes through.
template <class VTable>
void release_host_object(std::uint64_t handle) {
  const VTable* t = load_callback_table<VTable>();
  if (t != nullptr && t->free != nullptr) {
    t->free(handle);
  } else if (t != nullptr) {
    std::fprintf(stderr, "korva_connect: host table has no free slot to release host object %llu\n",
                 static_cast<unsigned long long>(handle));
  } else {
    std::fprintf(stderr, "korva_connect: no callback table installed to release host object %llu\n",
                 static_cast<unsigned long long>(handle));
  }
}

// The fault of a call that found its connection closing (a handler's call;
// a transport's send and recv fail with Closed instead).
[[noreturn]] inline void throw_connection_closed(std::string_view interface_name) {
  throw std::logic_error("the connection of this " + std::string(interface_name) + " was closed or let go");
}

template <class VTable>
class CallbackProxy {
 public:
  explicit CallbackProxy(std::uint64_t handle) noexcept : handle_(handle) {}
  CallbackProxy(const CallbackProxy&) = delete;
  CallbackProxy& operator=(const CallbackProxy&) = delete;
  ~CallbackProxy() { let_go(&release_host_object<VTable>, handle_, std::move(group_)); }

  std::uint64_t handle() const noexcept { return handle_; }

  // Makes the object a member of a connection's group (once, before the
  // proxy is shared with the connection's tasks).
  void join_group(std::shared_ptr<HostGroup> group) noexcept {
    if (group_ || !group) return;
    group->join(&release_host_object<VTable>, handle_);
    group_ = std::move(group);
  }
  const std::shared_ptr<HostGroup>& group() const noexcept { return group_; }

 protected:
  // The installed table for a call; none installed is a fault.
  const VTable& table(std::string_view interface_name) const {
    const VTable* t = load_callback_table<VTable>();
    if (t == nullptr) throw std::logic_error("no " + std::string(interface_name) + " callback table installed");
    return *t;
  }
  // One call into the host, right before the host function is called.
  HostCall start_call() const noexcept { return HostCall(group_.get()); }

 private:
  std::uint64_t handle_;
  std::shared_ptr<HostGroup> group_;
};

}  // namespace korva::ffi
