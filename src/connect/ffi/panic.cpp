/*
 * Turns a caught exception into text by rethrowing it and matching, in order, std::exception,
 * std::string, C string, and anything else.
 */
#include "connect/ffi/panic.hpp"

namespace korva::ffi {

std::string panic_payload_message(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? s : "unknown panic payload";
  } catch (...) {
    return "unknown panic payload";
  }
}

}  // namespace korva::ffi
