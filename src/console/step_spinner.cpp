/*
 * Drives a spinner through one step and, in interactive use, follows it with a bold green line on
 * standard error.
 */
#include "console/step_spinner.hpp"

#include "console/lines.hpp"
#include "console/style.hpp"
#include "console/terminal.hpp"

namespace zarn::cli::console {

// The message's initializer reads interactive_, so that member must stay declared before spinner_.
StepSpinner::StepSpinner(OutputMode mode, std::string_view message)
    : interactive_(is_interactive(mode)),
      spinner_(new_spinner_string(is_machine(mode),
                                  interactive_ ? style_cyan(message, Stream::Stderr) : std::string(message))) {}

void StepSpinner::finish(std::string_view message) {
  spinner_.finish_and_clear();
  if (interactive_) write_stderr(style_green_bold(message, Stream::Stderr) + "\n");
}

void StepSpinner::abandon() { spinner_.finish_and_clear(); }

}  // namespace zarn::cli::console
