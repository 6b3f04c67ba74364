#pragma once
// The failure to turn a device payload into JSON for printing (`sub`, `get`).

#include <cstdint>
#include <optional>
#include <string_view>

#include "error/error.hpp"

namespace zarn::cli {

class PayloadDecodeError {
 public:
  enum class Kind : std::uint8_t {
    NoSchema,  // the schema id is not in the front end's schema table
    Postcard,  // the payload bytes do not decode as the schema type
    Json,      // the decoded value does not convert to or from its JSON form
  };

  static PayloadDecodeError no_schema() { return PayloadDecodeError(Kind::NoSchema, std::nullopt); }
  static PayloadDecodeError postcard(Error cause) { return PayloadDecodeError(Kind::Postcard, std::move(cause)); }
  static PayloadDecodeError json(Error cause) { return PayloadDecodeError(Kind::Json, std::move(cause)); }

  Kind kind() const { return kind_; }
  // The display text, without the carried error.
  std::string_view display() const;
  // The carried error (none for NoSchema).
  const Error* source() const { return source_ ? &*source_ : nullptr; }

 private:
  PayloadDecodeError(Kind kind, std::optional<Error> source) : kind_(kind), source_(std::move(source)) {}

  Kind kind_;
  std::optional<Error> source_;
};

std::string_view to_string(PayloadDecodeError::Kind kind);
// The display text followed by the carried error's chain.
Error to_error(const PayloadDecodeError& e);

}  // namespace zarn::cli
