#include "commands/calib/tactile/prompt_key.hpp"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "commands/calib/tactile/output.hpp"
#include "console/keys.hpp"
#include "console/terminal.hpp"
#include "zarn/runtime/signal.hpp"

namespace zarn::cli::calib::tactile {
namespace {

// The terminal settings from before the prompt that holds raw mode now. A second Ctrl+C ends the process while a
// prompt blocks on the SDK's thread, whose RawMode then never restores them: the exit hook does.
struct HeldTerminal {
  termios saved{};
  std::atomic<bool> held{false};
};
HeldTerminal& held_terminal() {
  static HeldTerminal h;
  return h;
}

void restore_on_forced_exit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rt::on_exit_flush([] {
      auto& h = held_terminal();
      if (h.held.load()) tcsetattr(STDIN_FILENO, TCSANOW, &h.saved);
    });
  });
}

// Raw mode for one key, with the settings it replaced published to the exit hook meanwhile.
std::expected<console::Key, std::error_code> one_raw_key() {
  auto& h = held_terminal();
  termios before{};
  if (tcgetattr(STDIN_FILENO, &before) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  h.saved = before;
  h.held.store(true);
  std::optional<console::RawMode> raw;
  if (auto entered = console::RawMode::enter(STDIN_FILENO)) {
    raw.emplace(std::move(*entered));
  } else {
    h.held.store(false);
    return std::unexpected(entered.error());
  }
  auto key = console::KeyReader(STDIN_FILENO).next();
  raw.reset();
  h.held.store(false);
  return key;
}

}  // namespace

std::expected<PromptKey, Error> read_prompt_key(std::string_view prompt) {
  if (!console::stdin_is_terminal()) return fail(std::string(kPromptsNeedTerminal));
  restore_on_forced_exit();
  write_tactile_stderr(prompt);
  auto key = one_raw_key();
  write_tactile_stderr("\n");
  if (!key) return fail(key.error().message());
  using Kind = console::Key::Kind;
  switch (key->kind) {
    case Kind::Enter: return PromptKey{};
    case Kind::Interrupt: return PromptKey{.valid = true, .text = "q", .ctrl_c = true};
    case Kind::Char:
      if (key->text == "\x03") return PromptKey{.valid = true, .text = "q", .ctrl_c = true};
      return PromptKey{.valid = true, .text = key->text, .ctrl_c = false};
    // Asking again would spin on a closed input for ever.
    case Kind::Eof: return fail("end of input");
    default: return PromptKey{.valid = false, .text = {}, .ctrl_c = false};
  }
}

}  // namespace zarn::cli::calib::tactile
