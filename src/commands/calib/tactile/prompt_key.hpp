#pragma once
// One key for a tactile calibration prompt, read from the terminal in raw mode (no echo; Ctrl+C is a key there,
// not a signal).

#include <expected>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace zarn::cli::calib::tactile {

// Why read_prompt_key fails without a terminal.
inline constexpr std::string_view kPromptsNeedTerminal =
    "tactile calibration prompts require an interactive terminal; use --non-interactive to automatically accept "
    "prompts";

struct PromptKey {
  bool valid = true;      // false: a key that is not a character (an arrow, Escape, ...)
  std::string text = {};  // the character; empty for Enter
  bool ctrl_c = false;    // the key was Ctrl+C (given as "q")
  bool operator==(const PromptKey&) const = default;
};

// Prints `prompt` to standard error, reads one key and ends the line. Fails without a terminal on standard input,
// and when the input has ended (there will be no key to wait for).
std::expected<PromptKey, Error> read_prompt_key(std::string_view prompt);

}  // namespace zarn::cli::calib::tactile
