#pragma once
// The error of every JSON reader: a message and, for JSON text, the position where the reader stood.

#include <cstddef>
#include <string>

namespace zarn::core::json {

struct JsonError {
  std::string message;
  std::size_t line = 0;    // from 1; 0 when the error has no position (a reader of JSON values)
  std::size_t column = 0;  // bytes from the start of the line up to the reader's position

  bool has_position() const { return line != 0; }
  // The message, followed by " at line <L> column <C>" when the error has a position.
  std::string to_string() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;
};

}  // namespace zarn::core::json
