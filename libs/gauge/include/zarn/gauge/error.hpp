#pragma once
// The failure value of gauge's operations: a fixed display text naming the failed step, with the
// failure that caused it (if any) kept below it. Callers add context by wrapping, never by rewording.

#include <memory>
#include <string>
#include <utility>

namespace zarn::gauge {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The display text of this level alone.
  [[nodiscard]] const std::string& message() const { return message_; }
  // The failure below this one, or null.
  [[nodiscard]] const Error* cause() const { return cause_.get(); }
  // Every level, outermost first, joined by ": ".
  [[nodiscard]] std::string chain() const {
    std::string out = message_;
    for (const Error* c = cause(); c != nullptr; c = c->cause()) out += ": " + c->message();
    return out;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

}  // namespace zarn::gauge
