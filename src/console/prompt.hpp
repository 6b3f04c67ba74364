#pragma once
// The interactive prompts, drawn on standard error in the prompt theme:
//
//   │
//   ◆  Select a device            ◆ active (cyan), ◇ submitted (grey), ■ cancelled or error (red)
//   │  ● ZH2A0001  zarn_hand_2
//   │  ○ ZG1A0002  zarn_glove
//   └  ↑↓ Navigate · Enter Select
//
// Keys are read in raw mode. Escape and Ctrl+C leave a prompt with an Interrupted error, which callers turn
// into cancellation (`prompt_cancelled_to_none`). Prompts are offered only where `is_interactive` holds; the
// caller checks, and a prompt whose input is not a terminal fails with an Io error.

#include <unistd.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/output_mode.hpp"

namespace zarn::cli::console {

// Where a prompt reads keys and draws. Tests hand in a pseudo-terminal.
struct PromptIo {
  int in = STDIN_FILENO;
  int out = STDERR_FILENO;
};

// Human output with the prompt's input and output both on a terminal.
bool is_interactive(OutputMode mode, const PromptIo& io);

struct PromptError {
  enum class Kind { Interrupted, Io };
  Kind kind = Kind::Io;
  std::string message = {};

  bool interrupted() const { return kind == Kind::Interrupted; }
};
inline const std::string& to_string(const PromptError& e) { return e.message; }

template <class T>
using PromptResult = std::expected<T, PromptError>;

enum class PromptState { Active, Submitted, Cancelled, Error };

struct SelectItem {
  std::string label = {};
  std::string hint = {};  // may hold line breaks
};

// How a selection list draws its entries; the frame around them (header, bars, footer) is the prompt theme's.
class SelectTheme {
 public:
  virtual ~SelectTheme() = default;
  // The lines of one entry (without the left bar) while the prompt is active or shows an error. `width` is
  // what is left of the terminal's columns after the bar.
  virtual std::vector<std::string> entry_lines(const SelectItem& item, bool under_cursor, std::size_t width) const;
};

struct SelectPrompt {
  std::string prompt = {};
  std::vector<SelectItem> items = {};
  std::size_t initial = 0;
  std::string hint = {};                // the prompt's own hint on the footer
  const SelectTheme* theme = nullptr;   // null: the theme's usual look
};

// The index of the chosen entry.
PromptResult<std::size_t> select(const SelectPrompt& prompt, const PromptIo& io = {});

// While one is alive on this thread, selection lists show the navigation hint "↑↓ Navigate · Enter Select".
class SelectHintScope {
 public:
  SelectHintScope();
  ~SelectHintScope();
  SelectHintScope(const SelectHintScope&) = delete;
  SelectHintScope& operator=(const SelectHintScope&) = delete;
};
bool select_hint_shown();

template <class F>
auto with_select_hint(F&& show) {
  SelectHintScope scope;
  return std::forward<F>(show)();
}

// A two-entry list in place of a plain confirmation; the first entry stands for yes. Nothing when cancelled.
PromptResult<std::optional<bool>> select_yes_no(std::string_view prompt, std::string_view first,
                                                std::string_view second, bool default_first,
                                                const PromptIo& io = {});

struct TextPrompt {
  std::string prompt = {};
  std::string initial = {};
  std::string placeholder = {};  // shown dimmed while the input is empty
  std::string hint = {};
  // An error message for text that cannot be taken; the prompt then shows it and goes on.
  std::function<std::optional<std::string>(std::string_view)> validate = {};
};

PromptResult<std::string> text_input(const TextPrompt& prompt, const PromptIo& io = {});

// An interruption (Escape or Ctrl+C) becomes "no value"; every other error is passed on.
template <class T>
PromptResult<std::optional<T>> prompt_cancelled_to_none(PromptResult<T> result) {
  if (result) return std::optional<T>(std::move(*result));
  if (result.error().interrupted()) return std::optional<T>();
  return std::unexpected(std::move(result.error()));
}

// ---- lines of the theme, for the interactive renderers ----

// The finished-step form: "◇  title", then each body line after the bar, styled for standard error.
std::string finished_step(std::string_view title, std::string_view body);
// The active symbol, two blanks and the message; continuation lines keep the bar.
std::string remark_line(std::string_view message);
// "◇" and the message in bright green bold; continuation lines keep the bar.
std::string success_line(std::string_view message);
// "◒", "◐", "◓" or "◑" by `frame` modulo 4 in the active style, two blanks, the message in bright cyan.
std::string spinner_frame_line(std::uint32_t frame, std::string_view message);

}  // namespace zarn::cli::console
