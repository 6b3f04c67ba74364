#pragma once
// Text styles written as ANSI SGR sequences, the process-wide colour switches of stdout and stderr, and the
// palette every command uses. Styled text is bare when colouring is off for the style's stream.

#include <cstdint>
#include <string>
#include <string_view>

namespace zarn::cli::console {

enum class Stream : std::uint8_t { Stdout, Stderr };

enum class BasicColor : std::uint8_t { Black, Red, Green, Yellow, Blue, Magenta, Cyan, White };

struct Color {
  enum class Kind : std::uint8_t { None, Basic, Index256, TrueColor };
  Kind kind = Kind::None;
  std::uint8_t value = 0;  // the basic colour or the 256-colour index; red of a true colour
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  bool bright = false;     // basic colours only

  static constexpr Color basic(BasicColor c, bool bright = false) {
    return {.kind = Kind::Basic, .value = static_cast<std::uint8_t>(c), .bright = bright};
  }
  static constexpr Color index256(std::uint8_t i) { return {.kind = Kind::Index256, .value = i}; }
  static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return {.kind = Kind::TrueColor, .value = r, .green = g, .blue = b};
  }
};

enum Attribute : std::uint16_t {
  kBold = 1 << 0,
  kDim = 1 << 1,
  kItalic = 1 << 2,
  kUnderlined = 1 << 3,
  kBlink = 1 << 4,
  kBlinkFast = 1 << 5,
  kReverse = 1 << 6,
  kHidden = 1 << 7,
  kStrikethrough = 1 << 8,
};

enum class Force : std::uint8_t { Auto, Always, Never };

struct Style {
  Color fg = {};
  Color bg = {};
  std::uint16_t attributes = 0;
  Force force = Force::Auto;
  Stream stream = Stream::Stdout;  // whose colour switch decides Force::Auto

  constexpr Style for_stderr() const {
    Style s = *this;
    s.stream = Stream::Stderr;
    return s;
  }
};

// The styled text; bare when the style is not active.
std::string paint(const Style& style, std::string_view text);
// The SGR prefix alone (empty when nothing would be emitted), for writers that style pieces themselves.
std::string sgr_prefix(const Style& style);
inline constexpr std::string_view kSgrReset = "\x1b[0m";

// Colour switches. Automatic until switched off: on when the stream is a terminal and TERM is not "dumb".
bool colors_enabled(Stream stream);
void disable_colors(Stream stream);
// Switches both streams off when NO_COLOR holds a non-empty value; an empty value leaves them automatic.
void apply_no_color(const char* no_color);
// Called first in main: apply_no_color(getenv("NO_COLOR")).
void init_color_from_env();

// ---- the palette ----
inline constexpr Style kRedBold{.fg = Color::basic(BasicColor::Red, true), .attributes = kBold};
inline constexpr Style kYellowBold{.fg = Color::basic(BasicColor::Yellow, true), .attributes = kBold};
inline constexpr Style kGreenBold{.fg = Color::basic(BasicColor::Green, true), .attributes = kBold};
inline constexpr Style kDimStyle{.attributes = kDim};
inline constexpr Style kCyan{.fg = Color::basic(BasicColor::Cyan, true)};
inline constexpr Style kCyanBold{.fg = Color::basic(BasicColor::Cyan, true), .attributes = kBold};
// Forced on whatever the switches say; used only by the after-help text of `zarn`.
inline constexpr Style kCommandStyle{.fg = Color::basic(BasicColor::Cyan, true), .attributes = kBold,
                                     .force = Force::Always};
inline constexpr Style kLinkStyle{.fg = Color::basic(BasicColor::Blue, true), .force = Force::Always};

inline std::string style_red_bold(std::string_view t, Stream s = Stream::Stdout) {
  return paint(s == Stream::Stdout ? kRedBold : kRedBold.for_stderr(), t);
}
inline std::string style_yellow_bold(std::string_view t, Stream s = Stream::Stdout) {
  return paint(s == Stream::Stdout ? kYellowBold : kYellowBold.for_stderr(), t);
}
inline std::string style_green_bold(std::string_view t, Stream s = Stream::Stdout) {
  return paint(s == Stream::Stdout ? kGreenBold : kGreenBold.for_stderr(), t);
}
inline std::string style_dim(std::string_view t, Stream s = Stream::Stdout) {
  return paint(s == Stream::Stdout ? kDimStyle : kDimStyle.for_stderr(), t);
}
inline std::string style_cyan(std::string_view t, Stream s = Stream::Stdout) {
  return paint(s == Stream::Stdout ? kCyan : kCyan.for_stderr(), t);
}
inline std::string style_cyan_bold(std::string_view t, Stream s = Stream::Stdout) {
  return paint(s == Stream::Stdout ? kCyanBold : kCyanBold.for_stderr(), t);
}

}  // namespace zarn::cli::console
