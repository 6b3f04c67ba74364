#include "commands/calib/hand_model/dialogue.hpp"

#include "console/lines.hpp"
#include "console/note.hpp"
#include "console/prompt.hpp"
#include "console/style.hpp"
#include "console/terminal.hpp"

namespace zarn::cli::calib::hand_model {
namespace {

using console::Stream;

constexpr console::Style kBar{.fg = console::Color::basic(console::BasicColor::Black, true), .stream = Stream::Stderr};
constexpr console::Style kRed{.fg = console::Color::basic(console::BasicColor::Red, true), .stream = Stream::Stderr};

std::string bar() { return console::paint(kBar, "│"); }

// The first line after `mark`, later lines after the bar.
std::string marked(std::string_view mark, std::string_view message) {
  std::string out = std::string(mark) + "  ";
  for (char c : message) {
    out += c;
    if (c == '\n') out += bar() + "  ";
  }
  return out;
}

}  // namespace

std::string hand_model_intro() { return console::paint(kBar, "┌") + "  Hand Model Calibration"; }

std::string finished_outro() {
  return bar() + "\n" + console::paint(kBar, "└") + "  " + console::style_green_bold("✔ Finished", Stream::Stderr);
}

std::string cancelled_outro() { return bar() + "\n" + console::paint(kRed, "└  Calibration cancelled"); }

std::string warning_log(std::string_view message) {
  return bar() + "\n" + marked(console::style_yellow_bold("▲", Stream::Stderr),
                               console::style_yellow_bold(message, Stream::Stderr));
}

std::string success_log(std::string_view message) { return bar() + "\n" + console::success_line(message); }

std::string error_log(std::string_view message) {
  return bar() + "\n" + marked(console::paint(kRed, "■"), console::paint(kRed, message));
}

std::string note(std::string_view title, std::string_view body) {
  const console::NoteFrame frame{.width = console::terminal_width(Stream::Stderr).value_or(80),
                                 .unicode = console::locale_is_utf8(),
                                 .stream = Stream::Stderr};
  return console::format_note(title, body, frame);
}

void show(std::string_view lines) {
  std::string text(lines);
  if (!text.ends_with('\n')) text += '\n';
  console::write_stderr(text);
}

}  // namespace zarn::cli::calib::hand_model
