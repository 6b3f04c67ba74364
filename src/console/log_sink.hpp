#pragma once
// Where the libraries' diagnostic records go in the command-line programs: standard error, above an interactive
// line that shows there, with the level coloured only when standard error takes colour (NO_COLOR, TERM, a
// terminal).

namespace zarn::cli::console {

// Sends every record of rt::log through the console from now on.
void use_console_log_sink();

}  // namespace zarn::cli::console
