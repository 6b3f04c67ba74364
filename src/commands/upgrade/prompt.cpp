#include "commands/upgrade/prompt.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "console/terminal.hpp"

namespace zarn::cli::upgrade {

namespace {

// One line without its end; none at the end of input before any byte. Bytes are read one at a time so that
// nothing after the answer is taken from the stream.
std::expected<std::optional<std::string>, Error> read_line(int fd) {
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    // A signal (Ctrl+C) while waiting is no answer.
    if (n < 0 && errno == EINTR) return std::optional<std::string>();
    if (n < 0) return fail(std::string("failed to read the answer: ") + std::strerror(errno));
    if (n == 0) return line.empty() ? std::nullopt : std::optional(std::move(line));
    if (c == '\n') return std::optional(std::move(line));
    line += c;
  }
}

std::string trimmed_lower(std::string_view s) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::expected<void, Error> confirm_proceed(std::span<const std::string> lines, const console::PromptIo& io) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  text += "\nproceed? [y/N] ";
  // Unbuffered: the question is on the screen before the read waits. A prompt that cannot be shown is not
  // answered either; the read below decides.
  console::write_fd(io.out, text);
  auto answer = read_line(io.in);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (*answer) {
    const std::string word = trimmed_lower(**answer);
    if (word == "y" || word == "yes") return {};
  }
  return fail("aborted");
}

}  // namespace zarn::cli::upgrade
