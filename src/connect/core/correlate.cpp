/*
 * Remembers the three echo fields of a sent request and checks a response against them. Both check
 * overloads end in the same three-way comparison, so a single differing field is enough to fail.
 */
#include "connect/core/correlate.hpp"

namespace korva::connect::core {

Correlation Correlation::from(const schemas::ConnectInvokeRequest& request) {
  return Correlation{request.session_id.str(), request.request_id.str(), request.sequence};
}

Result<void, CoreInvokeError> Correlation::check(std::string_view response_session_id,
                                                 std::string_view response_request_id,
                                                 std::int64_t response_sequence) const {
  if (response_session_id == session_id && response_sequence == sequence &&
      response_request_id == request_id) {
    return {};
  }
  return unexpected(CoreInvokeError::correlation_mismatch());
}

// Delegates, so a received Correlation and loose response fields are judged by one rule.
Result<void, CoreInvokeError> Correlation::check(const Correlation& response) const {
  return check(response.session_id, response.request_id, response.sequence);
}

}  // namespace korva::connect::core
