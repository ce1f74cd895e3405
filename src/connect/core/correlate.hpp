// The echo fields that a response must repeat from its request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "connect/core/error.hpp"
#include "schemas/connect/connect_invoke_request.hpp"

namespace korva::connect::core {

struct Correlation {
  std::string session_id;
  std::string request_id;
  std::int64_t sequence = 0;

  // The echo fields of a request the caller has sent.
  static Correlation from(const schemas::ConnectInvokeRequest& request);

  // A response correlates when all three echo fields equal this request's
  // (texts byte for byte); otherwise CorrelationMismatch.
  Result<void, CoreInvokeError> check(std::string_view response_session_id,
                                      std::string_view response_request_id,
                                      std::int64_t response_sequence) const;
  Result<void, CoreInvokeError> check(const Correlation& response) const;

  bool operator==(const Correlation&) const = default;
};

}  // namespace korva::connect::core
