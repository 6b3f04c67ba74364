#include "error/payload_decode_error.hpp"

namespace zarn::cli {

std::string_view to_string(PayloadDecodeError::Kind kind) {
  switch (kind) {
    case PayloadDecodeError::Kind::NoSchema: return "message type not recognized by this CLI";
    case PayloadDecodeError::Kind::Postcard: return "failed to parse data";
    case PayloadDecodeError::Kind::Json: return "value does not match the expected type";
  }
  return "failed to parse data";
}

std::string_view PayloadDecodeError::display() const { return to_string(kind_); }

Error to_error(const PayloadDecodeError& e) {
  if (const Error* cause = e.source()) return Error::caused_by(std::string(e.display()), *cause);
  return Error(std::string(e.display()));
}

}  // namespace zarn::cli
