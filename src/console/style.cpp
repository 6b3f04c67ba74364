/*
 * Turns a Style into SGR escape sequences and decides whether its stream gets them. paint builds
 * on sgr_prefix, which first asks whether the style is active; Force::Auto leaves that to the
 * stream's entry in g_switch, an atomic shared by the whole process. Switching a stream off
 * affects only text painted afterwards, so the NO_COLOR check belongs before the first output.
 */
#include "console/style.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "console/terminal.hpp"

namespace zarn::cli::console {
namespace {

// -1: not yet decided, 0: off, 1: on. Decided once per stream, on first use.
std::atomic<int> g_switch[2] = {-1, -1};

bool auto_decision(Stream s) {
  if (!is_terminal(s)) return false;
  const char* term = std::getenv("TERM");
  // An unset TERM does not count against colour.
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

void append_color(std::string& out, const Color& c, bool background) {
  const int base = background ? 40 : 30;
  const char* ext = background ? "48" : "38";
  switch (c.kind) {
    case Color::Kind::None: return;
    case Color::Kind::Basic:
      if (c.bright) {
        // Bright colours use the 256-colour form, where they sit 8 above the plain ones: bright
        // red is "\x1b[38;5;9m", plain red "\x1b[31m".
        out += std::string("\x1b[") + ext + ";5;" + std::to_string(c.value + 8) + "m";
      } else {
        out += "\x1b[" + std::to_string(base + c.value) + "m";
      }
      return;
    case Color::Kind::Index256: out += std::string("\x1b[") + ext + ";5;" + std::to_string(c.value) + "m"; return;
    case Color::Kind::TrueColor:
      out += std::string("\x1b[") + ext + ";2;" + std::to_string(c.value) + ";" + std::to_string(c.green) + ";" +
             std::to_string(c.blue) + "m";
      return;
  }
}

bool active(const Style& style) {
  switch (style.force) {
    case Force::Always: return true;
    case Force::Never: return false;
    case Force::Auto: return colors_enabled(style.stream);
  }
  return false;
}

}  // namespace

bool colors_enabled(Stream stream) {
  auto& sw = g_switch[static_cast<int>(stream)];
  int v = sw.load(std::memory_order_relaxed);
  if (v < 0) {
    int decided = auto_decision(stream) ? 1 : 0;
    // A concurrent disable wins over a late automatic decision.
    sw.compare_exchange_strong(v, decided, std::memory_order_relaxed);
    // Reread instead of using `decided`: if a disable stored 0 in between, the exchange failed and
    // that 0 is the answer.
    v = sw.load(std::memory_order_relaxed);
  }
  return v == 1;
}

void disable_colors(Stream stream) { g_switch[static_cast<int>(stream)].store(0, std::memory_order_relaxed); }

void apply_no_color(const char* no_color) {
  if (no_color != nullptr && no_color[0] != '\0') {
    disable_colors(Stream::Stdout);
    disable_colors(Stream::Stderr);
  }
}

void init_color_from_env() { apply_no_color(std::getenv("NO_COLOR")); }

void set_colors_for_tests(Stream stream, bool on) {
  g_switch[static_cast<int>(stream)].store(on ? 1 : 0, std::memory_order_relaxed);
}

std::string sgr_prefix(const Style& style) {
  if (!active(style)) return {};
  std::string out;
  append_color(out, style.fg, false);
  append_color(out, style.bg, true);
  for (int bit = 0; bit < 9; ++bit) {
    // Bit n stands for SGR code n + 1, so kBold (bit 0) gives 1 and kStrikethrough (bit 8) gives
    // 9.
    if (style.attributes & (1u << bit)) out += "\x1b[" + std::to_string(bit + 1) + "m";
  }
  return out;
}

std::string paint(const Style& style, std::string_view text) {
  std::string out = sgr_prefix(style);
  // An active style with no colour or attribute also ends here, so the text gets no stray reset.
  if (out.empty()) return std::string(text);
  out += text;
  out += kSgrReset;
  return out;
}

}  // namespace zarn::cli::console
