#include "connect/runtime/os_thread.hpp"

#include <cxxabi.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace korva::rt::detail {

namespace {

void* thread_entry(void* arg) {
  std::unique_ptr<UniqueFunction<void()>> body(static_cast<UniqueFunction<void()>*>(arg));
  try {
    (*body)();
  } catch (const abi::__forced_unwind&) {
    throw;  // pthread_exit or cancellation inside a host call: the thread ends
  } catch (...) {
    // A thread body reports its own faults; nothing may unwind past here.
  }
  return nullptr;
}

// Closes a pthread attribute object on every path.
struct Attr {
  pthread_attr_t a;
  Attr() {
    if (int e = pthread_attr_init(&a); e != 0) throw std::system_error(e, std::generic_category(), "pthread_attr_init");
  }
  ~Attr() { pthread_attr_destroy(&a); }
  Attr(const Attr&) = delete;
  Attr& operator=(const Attr&) = delete;
};

}  // namespace

pthread_t start_thread(std::size_t stack_size, UniqueFunction<void()> body, bool detached) {
  Attr attr;
  if (int e = pthread_attr_setstacksize(&attr.a, stack_size); e != 0)
    throw std::system_error(e, std::generic_category(), "pthread_attr_setstacksize");
  if (detached) {
    if (int e = pthread_attr_setdetachstate(&attr.a, PTHREAD_CREATE_DETACHED); e != 0)
      throw std::system_error(e, std::generic_category(), "pthread_attr_setdetachstate");
  }
  auto owned = std::make_unique<UniqueFunction<void()>>(std::move(body));
  pthread_t id;
  if (int e = pthread_create(&id, &attr.a, &thread_entry, owned.get()); e != 0)
    throw std::system_error(e, std::generic_category(), "pthread_create");
  owned.release();  // the thread owns it now
  return id;
}

std::size_t current_thread_stack_size() noexcept {
  pthread_attr_t a;
  if (pthread_getattr_np(pthread_self(), &a) != 0) return 0;
  std::size_t size = 0;
  if (pthread_attr_getstacksize(&a, &size) != 0) size = 0;
  pthread_attr_destroy(&a);
  return size;
}

}  // namespace korva::rt::detail
