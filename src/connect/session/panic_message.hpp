// The message of a fault raised while a tool handler ran, for the
// "INTERNAL_ERROR" reject that answers the invoke (dialing and serving side).
#pragma once

#include <exception>
#include <string>

namespace korva::connect::remote {

// A std::exception's what(); a thrown C string or std::string as is;
// anything else "tool handler panicked". rt::Aborted is not a fault and must
// not reach here (callers rethrow it).
std::string panic_payload_message(const std::exception_ptr& fault);

}  // namespace korva::connect::remote
