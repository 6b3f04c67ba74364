#pragma once
// The one interactive line at the foot of a terminal (a spinner, a progress bar) and the lines written while it
// shows: every such line goes above it, and the live line is drawn again beneath, so neither overwrites the other.
//
//   console::draw_live_line(fd, frame + " " + message);   // redraws in place, remembered
//   console::write_above_live_line(log_line);             // from any thread
//   console::clear_live_line(fd);                         // erased and forgotten

#include <string_view>

namespace zarn::cli::console {

void draw_live_line(int fd, std::string_view text);
void clear_live_line(int fd);
// The text (whole lines) on standard error, above the live line when one shows there.
void write_above_live_line(std::string_view text);

}  // namespace zarn::cli::console
