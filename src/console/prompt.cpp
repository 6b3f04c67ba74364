/*
 * Runs the selection list and the text input, and formats single lines in the same look. Each
 * prompt enters raw mode, then loops: it builds a full frame from its current state, LiveArea
 * replaces the previous frame with it, and one key changes the state or ends the prompt. Each way
 * out of the loop first leaves a final submitted or cancelled frame on screen. Escape and Ctrl+C
 * end as Interrupted, while a failed read or closed input ends as Io, a difference that callers
 * rely on to tell a cancellation from a failure.
 */
#include "console/prompt.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "console/keys.hpp"
#include "console/style.hpp"
#include "console/terminal.hpp"
#include "console/text_width.hpp"

namespace zarn::cli::console {
namespace {

constexpr std::size_t kPageSize = 10;  // entries on screen at once; the list scrolls past that
constexpr std::string_view kNavigationHint = "↑↓ Navigate · Enter Select";

// Ties every style here to standard error, because the prompts draw there by default and the
// colour setting is kept per stream.
constexpr Style on_stderr(Color fg, std::uint16_t attributes = 0) {
  return Style{.fg = fg, .attributes = attributes, .stream = Stream::Stderr};
}
constexpr Style kActive = on_stderr(Color::basic(BasicColor::Cyan, true));
constexpr Style kCancelled = on_stderr(Color::basic(BasicColor::Red, true));
constexpr Style kSubmitted = on_stderr(Color::basic(BasicColor::Black, true));
constexpr Style kDimmed = on_stderr({}, kDim);
constexpr Style kMark = on_stderr(Color::basic(BasicColor::Green, true));
constexpr Style kSuccess = on_stderr(Color::basic(BasicColor::Green, true), kBold);
constexpr Style kValue = on_stderr(Color::basic(BasicColor::Cyan, true));

const Style& state_style(PromptState s) {
  switch (s) {
    case PromptState::Active: return kActive;
    case PromptState::Submitted: return kSubmitted;
    case PromptState::Cancelled:
    case PromptState::Error: return kCancelled;
  }
  return kActive;
}

std::string_view state_symbol(PromptState s) {
  switch (s) {
    case PromptState::Active: return "◆";
    case PromptState::Submitted: return "◇";
    case PromptState::Cancelled:
    case PromptState::Error: return "■";
  }
  return "◆";
}

std::string bar(PromptState s) { return paint(state_style(s), "│"); }

std::string header(PromptState s, std::string_view prompt) {
  return paint(state_style(s), state_symbol(s)) + "  " + std::string(prompt);
}

// The footer: the bar when submitted, otherwise "└" and the state's text.
std::string footer(PromptState s, std::string_view own_hint, bool navigation, std::string_view error) {
  // The submitted form is a bare bar, so that whatever is printed next continues the same vertical
  // line. Cancelled and Error replace the hints with their own text; the active footer is put
  // together below the switch.
  switch (s) {
    case PromptState::Submitted: return bar(s);
    case PromptState::Cancelled: return paint(kCancelled, "└  Operation cancelled.");
    case PromptState::Error: return paint(kCancelled, "└  " + std::string(error));
    case PromptState::Active: break;
  }
  std::string out = paint(kActive, "└");
  if (navigation) {
    out += "  " + paint(kDimmed, kNavigationHint);
    if (!own_hint.empty()) out += "  " + std::string(own_hint);
  } else if (!own_hint.empty()) {
    out += "  " + std::string(own_hint);
  }
  return out;
}

// Returns at least one line, even for empty text, which lets callers use front() unchecked. A
// trailing newline yields a final empty line: "a\n" becomes "a" and "".
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto nl = text.find('\n', start);
    out.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}


std::size_t columns(const PromptIo& io) { return terminal_width_of(io.out).value_or(80); }

// The lines a prompt has on screen, redrawn in place: each frame replaces the previous one.
class LiveArea {
 public:
  // The width is read once here, and the row counts for the whole life of the prompt are based on
  // it. It is at least 1 because draw() divides by it.
  explicit LiveArea(const PromptIo& io) : io_(io), width_(std::max<std::size_t>(columns(io), 1)) {
    write_fd(io_.out, "\x1b[?25l");  // the prompts draw their own cursor
  }
  // Runs on every return path of a prompt, so the cursor does not stay hidden after an error.
  ~LiveArea() { write_fd(io_.out, "\x1b[?25h"); }
  LiveArea(const LiveArea&) = delete;
  LiveArea& operator=(const LiveArea&) = delete;

  std::size_t width() const { return width_; }

  void draw(const std::vector<std::string>& lines) {
    // The erase sequence and the new frame go out in one string, so the area is not left blank
    // between two separate writes.
    std::string out = clear();
    rows_ = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Newlines go between lines and not after the last, so the cursor stays on the frame's
      // bottom row, where clear() expects it.
      if (i > 0) out += '\n';
      out += lines[i];
      // Counts the screen rows after wrapping, rounded up: at width 80, a line of 81 columns takes
      // (81 + 79) / 80 = 2 rows. An empty line still takes one. Too low a count would leave old
      // rows above the new frame.
      rows_ += std::max<std::size_t>(1, (display_width(lines[i]) + width_ - 1) / width_);
    }
    write_fd(io_.out, out);
  }
  // The last frame, left on screen with the cursor on the line below it.
  void finish(const std::vector<std::string>& lines) {
    draw(lines);
    write_fd(io_.out, "\n");
    // Forgets the frame, so that a later draw would start below it instead of erasing it.
    rows_ = 0;
  }

 private:
  // Goes to the first column, up to the frame's first row and erases from there to the end of the
  // screen. The cursor is on the last row, so 4 rows need 3 steps up. A single row skips the move,
  // since terminals take a count of 0 as 1.
  std::string clear() const {
    if (rows_ == 0) return {};
    std::string out = "\r";
    if (rows_ > 1) out += "\x1b[" + std::to_string(rows_ - 1) + "A";
    return out + "\x1b[J";
  }

  PromptIo io_;
  std::size_t width_;
  std::size_t rows_ = 0;
};

PromptError io_error(std::string_view what, std::error_code ec) {
  return PromptError{.kind = PromptError::Kind::Io, .message = fmt::format("{}: {}", what, ec.message())};
}
PromptError interrupted() {
  return PromptError{.kind = PromptError::Kind::Interrupted, .message = "operation interrupted"};
}
PromptError input_closed() {
  return PromptError{.kind = PromptError::Kind::Io, .message = "could not read input: the input was closed"};
}

// A depth and not a flag, so that an inner scope ending does not switch the hint off for the outer
// one. Each thread has its own.
thread_local unsigned g_select_hint_depth = 0;

// The caller must keep the returned object for as long as it reads keys. A failure to enter raw
// mode becomes an Io error, so it is not mistaken for a cancellation.
std::expected<RawMode, PromptError> raw_mode(const PromptIo& io) {
  auto raw = RawMode::enter(io.in);
  if (!raw) return std::unexpected(io_error("could not read input", raw.error()));
  return std::move(*raw);
}

void append_framed(std::vector<std::string>& out, PromptState state, const std::vector<std::string>& lines) {
  for (const auto& l : lines) out.push_back(bar(state) + "  " + l);
}

}  // namespace

bool is_interactive(OutputMode mode, const PromptIo& io) { return is_interactive_on(is_machine(mode), io.in, io.out); }

// The hint appears just for the entry under the cursor, with its line breaks turned into commas:
// "usb\nleft" shows as "(usb, left)". The width is not used here; a label that is too long wraps,
// and LiveArea counts the extra rows.
std::vector<std::string> SelectTheme::entry_lines(const SelectItem& item, bool under_cursor, std::size_t) const {
  if (!under_cursor) return {paint(kDimmed, "○ " + item.label)};
  std::string line = paint(kMark, "●") + " " + item.label;
  if (!item.hint.empty()) {
    std::string hint;
    for (const auto& l : split_lines(item.hint)) hint += (hint.empty() ? "" : ", ") + l;
    line += " " + paint(kDimmed, "(" + hint + ")");
  }
  return {line};
}

SelectHintScope::SelectHintScope() {
  if (g_select_hint_depth != ~0u) ++g_select_hint_depth;
}
SelectHintScope::~SelectHintScope() {
  if (g_select_hint_depth > 0) --g_select_hint_depth;
}
bool select_hint_shown() { return g_select_hint_depth > 0; }

PromptResult<std::size_t> select(const SelectPrompt& p, const PromptIo& io) {
  // Checked before the terminal is touched; it also keeps `n - 1` below from wrapping round.
  if (p.items.empty()) return std::unexpected(PromptError{.kind = PromptError::Kind::Io, .message = "no entries to choose from"});
  auto raw = raw_mode(io);
  if (!raw) return std::unexpected(raw.error());
  const SelectTheme default_theme;
  const SelectTheme& theme = p.theme != nullptr ? *p.theme : default_theme;
  KeyReader keys(io.in);
  LiveArea area(io);
  const std::size_t n = p.items.size();
  // An initial index past the end selects the last entry.
  std::size_t cursor = std::min(p.initial, n - 1);
  std::size_t top = 0;  // first entry on screen

  // Also scrolls: it moves `top` as little as needed to bring the cursor into the page. With 25
  // entries, stepping from index 9 to 10 moves `top` from 0 to 1, and going up from the first
  // entry to index 24 moves it to 15. The submitted frame shrinks to the chosen label, and the
  // cancelled one shows no entries.
  const auto frame = [&](PromptState state) {
    std::vector<std::string> lines{bar(state), header(state, p.prompt)};
    if (state == PromptState::Submitted) {
      lines.push_back(bar(state) + "  " + paint(kDimmed, p.items[cursor].label));
    } else if (state != PromptState::Cancelled) {
      if (cursor < top) top = cursor;
      if (cursor >= top + kPageSize) top = cursor + 1 - kPageSize;
      // The bar and two blanks that append_framed puts before each line take 3 columns; at least 1
      // is left for the theme.
      const std::size_t entry_width = area.width() > 3 ? area.width() - 3 : 1;
      for (std::size_t i = top; i < std::min(n, top + kPageSize); ++i) {
        append_framed(lines, state, theme.entry_lines(p.items[i], i == cursor, entry_width));
      }
    }
    lines.push_back(footer(state, p.hint, select_hint_shown(), {}));
    return lines;
  };

  for (;;) {
    area.draw(frame(PromptState::Active));
    auto key = keys.next();
    if (!key) {
      area.finish(frame(PromptState::Cancelled));
      return std::unexpected(io_error("could not read input", key.error()));
    }
    switch (key->kind) {
      case Key::Kind::Up:
      // Moving past either end wraps round to the other. The ends are tested first because the
      // index is unsigned.
      case Key::Kind::Left: cursor = cursor == 0 ? n - 1 : cursor - 1; break;
      case Key::Kind::Down:
      case Key::Kind::Right:
      case Key::Kind::Tab: cursor = cursor + 1 == n ? 0 : cursor + 1; break;
      case Key::Kind::Home: cursor = 0; break;
      case Key::Kind::End: cursor = n - 1; break;
      case Key::Kind::Enter: area.finish(frame(PromptState::Submitted)); return cursor;
      case Key::Kind::Escape:
      case Key::Kind::Interrupt: area.finish(frame(PromptState::Cancelled)); return std::unexpected(interrupted());
      // Closed input is an Io error and not an interruption, so prompt_cancelled_to_none passes it
      // on instead of reporting "no value".
      case Key::Kind::Eof: area.finish(frame(PromptState::Cancelled)); return std::unexpected(input_closed());
      default: break;
    }
  }
}

PromptResult<std::optional<bool>> select_yes_no(std::string_view prompt, std::string_view first,
                                                std::string_view second, bool default_first, const PromptIo& io) {
  SelectPrompt p{.prompt = std::string(prompt),
                 .items = {{.label = std::string(first)}, {.label = std::string(second)}},
                 .initial = default_first ? 0u : 1u};
  // The scope covers this one list, so the navigation hint shows here whatever the caller has set.
  auto chosen = with_select_hint([&] { return select(p, io); });
  auto answer = prompt_cancelled_to_none(std::move(chosen));
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!*answer) return std::optional<bool>();
  // There are three outcomes: true for the first entry, false for the second, and an empty
  // optional for a cancellation. Callers must test the optional before reading the answer.
  return std::optional<bool>(**answer == 0);
}

PromptResult<std::string> text_input(const TextPrompt& p, const PromptIo& io) {
  auto raw = raw_mode(io);
  if (!raw) return std::unexpected(raw.error());
  KeyReader keys(io.in);
  LiveArea area(io);
  std::string text = p.initial;
  // Doubles as the state: while it holds a message the prompt is drawn as an error, and the next
  // edit clears it.
  std::string error;

  const auto frame = [&](PromptState state) {
    std::vector<std::string> lines{bar(state), header(state, p.prompt)};
    if (state == PromptState::Submitted) {
      lines.push_back(bar(state) + "  " + paint(kDimmed, text));
    } else if (state != PromptState::Cancelled) {
      // The placeholder is display only; pressing Enter on empty input submits an empty string,
      // not the placeholder.
      const std::string shown = text.empty() && !p.placeholder.empty() ? paint(kDimmed, p.placeholder) : text;
      lines.push_back(bar(state) + "  " + shown + "█");
    }
    lines.push_back(footer(state, p.hint, false, error));
    return lines;
  };

  for (;;) {
    area.draw(frame(error.empty() ? PromptState::Active : PromptState::Error));
    auto key = keys.next();
    if (!key) {
      area.finish(frame(PromptState::Cancelled));
      return std::unexpected(io_error("could not read input", key.error()));
    }
    switch (key->kind) {
      case Key::Kind::Char:
        text += key->text;
        error.clear();
        break;
      case Key::Kind::Backspace:
        // Drop the last UTF-8 character whole.
        while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
        // The loop above removed the continuation bytes, and this removes the byte that starts the
        // character: for "é" (C3 A9), A9 goes first and C3 here. On empty text both steps do
        // nothing.
        if (!text.empty()) text.pop_back();
        error.clear();
        break;
      case Key::Kind::Enter:
        if (p.validate) {
          if (auto refused = p.validate(text)) {
            error = std::move(*refused);
            // Leaves the switch, not the prompt: the loop redraws with the message, and the typed
            // text is kept for correction.
            break;
          }
        }
        area.finish(frame(PromptState::Submitted));
        return text;
      case Key::Kind::Escape:
      case Key::Kind::Interrupt: area.finish(frame(PromptState::Cancelled)); return std::unexpected(interrupted());
      case Key::Kind::Eof: area.finish(frame(PromptState::Cancelled)); return std::unexpected(input_closed());
      default: break;
    }
  }
}

std::string finished_step(std::string_view title, std::string_view body) {
  std::string out = header(PromptState::Submitted, title) + "\n";
  // An empty body still gives one line with the bar. Each line ends with a newline here, unlike in
  // remark_line and success_line, where the caller adds the last one.
  for (const auto& l : split_lines(body)) out += bar(PromptState::Submitted) + "  " + l + "\n";
  return out;
}

std::string remark_line(std::string_view message) {
  const auto lines = split_lines(message);
  std::string out = paint(kActive, state_symbol(PromptState::Active)) + "  " + lines.front();
  for (std::size_t i = 1; i < lines.size(); ++i) out += "\n" + bar(PromptState::Active) + "  " + lines[i];
  return out;
}

std::string success_line(std::string_view message) {
  const auto lines = split_lines(message);
  std::string out = paint(kMark, "◇") + "  " + paint(kSuccess, lines.front());
  for (std::size_t i = 1; i < lines.size(); ++i) out += "\n" + bar(PromptState::Submitted) + "  " + lines[i];
  return out;
}

std::string spinner_frame_line(std::uint32_t frame, std::string_view message) {
  static constexpr std::string_view kFrames[] = {"◒", "◐", "◓", "◑"};
  // The modulo lets callers pass a counter that just keeps growing; 2^32 is a multiple of 4, so
  // the order of the symbols holds even when it overflows.
  return paint(kActive, kFrames[frame % 4]) + "  " + paint(kValue, message);
}

}  // namespace zarn::cli::console
