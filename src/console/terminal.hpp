#pragma once
// Facts about the terminal the process runs on.

#include <cstdint>
#include <optional>

#include "console/output_mode.hpp"
#include "console/style.hpp"

namespace zarn::cli::console {

bool is_terminal(Stream stream);
bool stdin_is_terminal();
// Columns of the terminal behind `stream`; none when it is not a terminal or the size cannot be read.
std::optional<std::uint16_t> terminal_width(Stream stream);
// The same for any file descriptor.
std::optional<std::uint16_t> terminal_width_of(int fd);

// Prompts, spinners and selection lists are offered only then: human output with stdin and stderr on a terminal.
bool is_interactive(bool machine_output);
inline bool is_interactive(OutputMode mode) { return is_interactive(is_machine(mode)); }

}  // namespace zarn::cli::console
