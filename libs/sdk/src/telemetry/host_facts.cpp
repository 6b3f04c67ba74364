/*
 * Finds the operating system's name and the machine's name by trying candidate files in order
 * until one gives usable text. Both readers share the same file reading and trimming, and
 * host_facts caches their results for the life of the process.
 */
#include "telemetry/host_facts.hpp"

#include <fstream>
#include <iterator>

#include "telemetry/text.hpp"

namespace zarn::sdk::telemetry {
namespace {

// An empty file gives an empty string, not nothing; the callers decide whether that is usable.
std::optional<std::string> read_utf8_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad() || !valid_utf8(text)) return std::nullopt;
  return text;
}

// An os-release value: bare, or in single or double quotes (backslash escapes inside double quotes).
std::string unquote(std::string_view value) {
  // The size test keeps a lone quote from counting as both ends, where size minus 2 would wrap
  // around.
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    std::string out;
    const auto inner = value.substr(1, value.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      // Skips the backslash and keeps the character after it, so A\"B becomes A"B. A backslash at
      // the very end has nothing to escape and is kept.
      if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
      out += inner[i];
    }
    return out;
  }
  return std::string(value);
}

// Matches at the start of the trimmed line, so PRETTY_NAME= is not taken for NAME=. A blank NAME
// does not end the search; later lines are still tried.
std::optional<std::string> os_release_name(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = trim_unicode_whitespace(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.starts_with("NAME=")) {
      auto name = unquote(line.substr(5));
      // Trimmed again after unquoting, since quotes can hold blanks of their own: NAME=" Debian "
      // gives Debian.
      if (!trim_unicode_whitespace(name).empty()) return std::string(trim_unicode_whitespace(name));
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_hardware_name(std::initializer_list<std::filesystem::path> candidates) {
  for (const auto& path : candidates) {
    if (const auto text = read_utf8_text(path)) {
      const auto trimmed = trim_unicode_whitespace(*text);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return std::nullopt;
}

std::string read_os_name(std::initializer_list<std::filesystem::path> candidates) {
  for (const auto& path : candidates) {
    if (const auto text = read_utf8_text(path)) {
      // A file that reads well but has no usable NAME also passes the turn to the next candidate.
      if (auto name = os_release_name(*text)) return *name;
    }
  }
  return "Linux";
}

const HostFacts& host_facts() {
  // The language runs this initialiser once even when several threads call first; later changes to
  // the files are not seen.
  static const HostFacts facts{
      read_os_name({"/etc/os-release", "/usr/lib/os-release"}),
      read_hardware_name({"/sys/devices/virtual/dmi/id/product_name", "/sys/devices/virtual/dmi/id/board_name"}),
  };
  return facts;
}

}  // namespace zarn::sdk::telemetry
