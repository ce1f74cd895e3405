/*
 * Turns a captured fault into reject text by rethrowing it and matching the thrown type. A null
 * pointer, a null C string and any other thrown type all fall back to one fixed text.
 */
#include "connect/session/panic_message.hpp"

namespace korva::connect::remote {

std::string panic_payload_message(const std::exception_ptr& fault) {
  if (!fault) return "tool handler panicked";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const char* text) {
    return text != nullptr ? std::string(text) : std::string("tool handler panicked");
  } catch (const std::string& text) {
    return text;
  } catch (...) {
    return "tool handler panicked";
  }
}

}  // namespace korva::connect::remote
