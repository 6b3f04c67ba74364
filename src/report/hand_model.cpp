/*
 * Turns a failure class into the kind word, code and message carried by the final error event.
 */
#include "report/hand_model.hpp"

namespace zarn::cli::report::calibration {

ErrorBody error_body(FailureClass failure, std::string message) {
  // Moves the message out, so it may run only once per call; each path through the switch runs it
  // exactly once.
  const auto body = [&](std::string_view kind, std::uint8_t code) {
    return ErrorBody{.kind = std::string(kind), .code = code, .message = std::move(message)};
  };
  switch (failure) {
    case FailureClass::User: return body("user", 1);
    // The only class whose code differs from 1.
    case FailureClass::DefaultUser: return body("default_user", 5);
    case FailureClass::Connection: return body("connection", 1);
    case FailureClass::Execution: return body("execution", 1);
    case FailureClass::Timeout: return body("timeout", 1);
    case FailureClass::ResultDecode: return body("result_decode", 1);
    case FailureClass::Output: break;
  }
  return body("output", 1);
}

}  // namespace zarn::cli::report::calibration
