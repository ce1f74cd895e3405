#include "connect/ffi/transport_bridge.hpp"

#include "connect/ffi/value_codec.hpp"
#include "connect/runtime/run_blocking.hpp"

namespace korva::ffi {

namespace {

constexpr std::string_view kInterface = "Transport";

Result<void, TransportError> settle_void(std::string_view method, CallStatus& status) {
  if (auto err = settle_host_status<TransportError>(method, status)) return unexpected(std::move(*err));
  return {};
}

rt::BlockingPool& pool_or_runtime(rt::BlockingPool* pool) {
  return pool != nullptr ? *pool : ffi_runtime().blocking_pool();
}

Unexpected<TransportError> failed_task(std::string_view prefix) {
  return unexpected(TransportError::io(std::string(prefix) + panic_payload_message(std::current_exception())));
}

// The coroutines own what they use (parameters by value). The pool job is
// built before the co_await, never as a temporary inside its operand: g++ 12
// mishandles lambda temporaries in a co_await expression (double release).
rt::Async<Result<void, TransportError>> send_on_pool(std::shared_ptr<TransportProxy> proxy, rt::BlockingPool* pool,
                                                     std::string message) {
  try {
    auto job = rt::run_blocking(pool_or_runtime(pool), [proxy = std::move(proxy), message = std::move(message)] {
      return proxy->send(message);
    });
    co_return co_await std::move(job);
  } catch (const rt::Aborted&) {
    throw;
  } catch (...) {
    co_return failed_task("send task failed: ");
  }
}

rt::Async<Result<std::string, TransportError>> recv_on_pool(std::shared_ptr<TransportProxy> proxy,
                                                            rt::BlockingPool* pool) {
  try {
    auto job = rt::run_blocking_keeping_free(pool_or_runtime(pool), 1, [proxy = std::move(proxy)] { return proxy->recv(); });
    co_return co_await std::move(job);
  } catch (const rt::Aborted&) {
    throw;
  } catch (...) {
    co_return failed_task("recv task failed: ");
  }
}

rt::Async<Result<void, TransportError>> close_on_pool(std::shared_ptr<TransportProxy> proxy, rt::BlockingPool* pool) {
  try {
    auto job = rt::run_blocking(pool_or_runtime(pool), [proxy = std::move(proxy)] { return proxy->close(); });
    co_return co_await std::move(job);
  } catch (const rt::Aborted&) {
    throw;
  } catch (...) {
    co_return failed_task("close task failed: ");
  }
}

}  // namespace

Result<void, TransportError> TransportProxy::send(std::string_view message) const {
  const auto send = host_slot("send", table(kInterface).send);
  ByteBuffer envelope = buffer_copy(write_whole<ty::Bytes>(std::string(message)));
  CallStatus status{kStatusOk, empty_buffer()};
  ByteBuffer placeholder = empty_buffer();
  send(handle(), envelope, &placeholder, &status);  // the host owns `envelope` now
  return settle_void("send", status);
}

Result<std::string, TransportError> TransportProxy::recv() const {
  const auto recv = host_slot("recv", table(kInterface).recv);
  CallStatus status{kStatusOk, empty_buffer()};
  ByteBuffer ret = empty_buffer();
  recv(handle(), &ret, &status);
  OwnedBuffer owned(ret);
  if (auto err = settle_host_status<TransportError>("recv", status)) return unexpected(std::move(*err));
  const std::string_view bytes = host_buffer_view("recv", "buffer", owned);
  try {
    return read_whole<ty::Bytes>(bytes);
  } catch (const LiftError& e) {
    throw std::runtime_error(std::string("host recv returned an unreadable buffer: ") + e.what());
  }
}

Result<void, TransportError> TransportProxy::close() const {
  const auto close = host_slot("close", table(kInterface).close);
  CallStatus status{kStatusOk, empty_buffer()};
  ByteBuffer placeholder = empty_buffer();
  close(handle(), &placeholder, &status);
  return settle_void("close", status);
}

rt::Async<Result<void, TransportError>> ForeignCallbackTransport::send(connect::remote::Bytes message) {
  return send_on_pool(proxy_, pool_, std::move(message));
}

rt::Async<Result<connect::remote::Bytes, TransportError>> ForeignCallbackTransport::recv() {
  return recv_on_pool(proxy_, pool_);
}

rt::Async<Result<void, TransportError>> ForeignCallbackTransport::close() { return close_on_pool(proxy_, pool_); }

}  // namespace korva::ffi
