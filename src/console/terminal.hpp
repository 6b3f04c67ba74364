#pragma once
// Facts about the terminal the process runs on.

#include <cstdint>
#include <optional>
#include <string_view>

#include "console/output_mode.hpp"
#include "console/style.hpp"

namespace zarn::cli::console {

bool is_terminal(Stream stream);
bool stdin_is_terminal();
// Columns of the terminal behind `stream`; none when it is not a terminal or the size cannot be read.
std::optional<std::uint16_t> terminal_width(Stream stream);
// The same for any file descriptor.
std::optional<std::uint16_t> terminal_width_of(int fd);

struct TerminalSize {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
};
// Columns and rows of the terminal behind `stream` (or `fd`); none when it is not a terminal or either is unknown.
std::optional<TerminalSize> terminal_size(Stream stream);
std::optional<TerminalSize> terminal_size_of(int fd);

// Writes all of `text` to `fd`, retrying interrupted writes; a failed write (a closed terminal) is dropped.
void write_fd(int fd, std::string_view text);

// Prompts, spinners and selection lists are offered only then: human output with stdin and stderr on a terminal.
bool is_interactive(bool machine_output);
// The same rule for a prompt that reads `in_fd` and draws on `out_fd`.
bool is_interactive_on(bool machine_output, int in_fd, int out_fd);
inline bool is_interactive(OutputMode mode) { return is_interactive(is_machine(mode)); }

}  // namespace zarn::cli::console
