// The text of a caught fault.
#pragma once

#include <exception>
#include <string>

namespace korva::ffi {

// The fault's text: what() of a std::exception, a thrown std::string or C
// string itself; "unknown panic payload" for anything else.
std::string panic_payload_message(const std::exception_ptr& fault);

}  // namespace korva::ffi
