#pragma once
// What a step of the dialogue gives back: its value, the operator leaving (the Exit entry, or a prompt left
// with Escape or Ctrl+C, whose cancellation line the prompt has shown already), or a failure with its kind.

#include <expected>
#include <variant>

#include "commands/calib/hand_model/outcome.hpp"

namespace zarn::cli::calib::hand_model {

enum class Left : std::uint8_t { Exit, PromptCancelled };

template <class T>
using Step = std::expected<std::variant<T, Left>, HandModelError>;

inline HandModelError output_error(std::string message) {
  return {.kind = HandModelErrorKind::Output, .message = std::move(message)};
}

}  // namespace zarn::cli::calib::hand_model
