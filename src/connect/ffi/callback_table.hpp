// The host's callback tables, and the library's proxy for one host object.
//
// One process-wide cell per callback interface holds the pointer to the
// table the host installed (never copied, never freed, never cleared). The
// cell is atomic: an install publishes the table (release) and every call
// and release loads it (acquire), so a table installed while another thread
// uses the interface is seen whole.
//
// A proxy holds the host's handle and has slot 0 (free) called exactly once
// when it goes. The release is a job of its own on the runtime's blocking
// pool, like every other host call: the last reference may be dropped on any
// thread (a runtime worker, a destructor during an unwind), and a host may
// end the thread that runs its callback (pthread_exit), whose unwind must
// meet no destructor or noexcept frame. The job is queued when the proxy
// goes, so it comes after the object's last call. Only when the pool cannot
// take it (no thread can be created) is the release made on the dropping
// thread. A release with no table, or no free slot, cannot be reported to
// anyone: it is written to standard error and skipped.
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

// One release, in the frame of the job that makes it: the host's free is
// called straight from here, so an unwind that ends the thread inside it
// passes through.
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

// Runs release(handle) as a job on the process runtime's blocking pool
// (building the runtime if none exists yet); when the runtime cannot be
// built or the pool cannot take the job, runs it here.
void release_on_pool(void (*release)(std::uint64_t), std::uint64_t handle) noexcept;

template <class VTable>
class CallbackProxy {
 public:
  explicit CallbackProxy(std::uint64_t handle) noexcept : handle_(handle) {}
  CallbackProxy(const CallbackProxy&) = delete;
  CallbackProxy& operator=(const CallbackProxy&) = delete;
  ~CallbackProxy() { release_on_pool(&release_host_object<VTable>, handle_); }

  std::uint64_t handle() const noexcept { return handle_; }

 protected:
  // The installed table for a call; none installed is a fault.
  const VTable& table(std::string_view interface_name) const {
    const VTable* t = load_callback_table<VTable>();
    if (t == nullptr) throw std::logic_error("no " + std::string(interface_name) + " callback table installed");
    return *t;
  }

 private:
  std::uint64_t handle_;
};

}  // namespace korva::ffi
