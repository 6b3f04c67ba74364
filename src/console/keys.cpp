#include "console/keys.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace zarn::cli::console {
namespace {

// How long a byte after Escape may take to count as part of the same sequence.
constexpr int kEscapeWaitMs = 50;

std::error_code last_error() { return {errno, std::generic_category()}; }

Key of(Key::Kind kind) { return Key{.kind = kind, .text = {}}; }

std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

}  // namespace

struct RawMode::Saved {
  termios attrs;
};

std::expected<RawMode, std::error_code> RawMode::enter(int fd) {
  termios attrs{};
  if (tcgetattr(fd, &attrs) != 0) return std::unexpected(last_error());
  auto* saved = new Saved{attrs};
  attrs.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  attrs.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT);
  attrs.c_cc[VMIN] = 1;
  attrs.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &attrs) != 0) {
    const auto e = last_error();
    delete saved;
    return std::unexpected(e);
  }
  return RawMode(fd, saved);
}

RawMode::RawMode(RawMode&& other) noexcept : fd_(other.fd_), saved_(other.saved_) { other.saved_ = nullptr; }

RawMode::~RawMode() {
  if (saved_ == nullptr) return;
  tcsetattr(fd_, TCSANOW, &saved_->attrs);
  delete saved_;
}

std::expected<std::optional<unsigned char>, std::error_code> KeyReader::byte(int timeout_ms) {
  for (;;) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    const int ready = poll(&p, 1, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (ready == 0) return std::nullopt;
    unsigned char b = 0;
    const ssize_t n = read(fd_, &b, 1);
    if (n == 1) return b;
    if (n == 0) return std::nullopt;
    if (errno == EINTR || errno == EAGAIN) continue;
    // A pseudo-terminal whose other side closed reports EIO: that is the end of the input.
    if (errno == EIO) return std::nullopt;
    return std::unexpected(last_error());
  }
}

std::expected<Key, std::error_code> KeyReader::next() {
  auto first = byte(-1);
  if (!first) return std::unexpected(first.error());
  if (!*first) return of(Key::Kind::Eof);
  const unsigned char b = **first;
  switch (b) {
    case 0x03: return of(Key::Kind::Interrupt);
    case 0x04: return of(Key::Kind::Eof);
    case '\r':
    case '\n': return of(Key::Kind::Enter);
    case '\t': return of(Key::Kind::Tab);
    case 0x7F:
    case 0x08: return of(Key::Kind::Backspace);
    case 0x1B: return escape_sequence();
    default: break;
  }
  if (b < 0x20) return of(Key::Kind::Unknown);
  const std::size_t len = utf8_length(b);
  if (len == 0) return of(Key::Kind::Unknown);
  std::string text(1, static_cast<char>(b));
  while (text.size() < len) {
    auto more = byte(kEscapeWaitMs);
    if (!more) return std::unexpected(more.error());
    if (!*more || (**more & 0xC0) != 0x80) return of(Key::Kind::Unknown);
    text += static_cast<char>(**more);
  }
  return Key{.kind = Key::Kind::Char, .text = std::move(text)};
}

std::expected<Key, std::error_code> KeyReader::escape_sequence() {
  auto intro = byte(kEscapeWaitMs);
  if (!intro) return std::unexpected(intro.error());
  if (!*intro) return of(Key::Kind::Escape);
  if (**intro != '[' && **intro != 'O') return of(Key::Kind::Unknown);  // Alt with a key
  // Parameters (digits and ';') up to the final byte.
  std::string params;
  for (;;) {
    auto next = byte(kEscapeWaitMs);
    if (!next) return std::unexpected(next.error());
    if (!*next) return of(Key::Kind::Unknown);
    const unsigned char c = **next;
    if (c >= 0x40 && c <= 0x7E) {
      switch (c) {
        case 'A': return of(Key::Kind::Up);
        case 'B': return of(Key::Kind::Down);
        case 'C': return of(Key::Kind::Right);
        case 'D': return of(Key::Kind::Left);
        case 'H': return of(Key::Kind::Home);
        case 'F': return of(Key::Kind::End);
        case '~':
          if (params == "3") return of(Key::Kind::Delete);
          if (params == "1" || params == "7") return of(Key::Kind::Home);
          if (params == "4" || params == "8") return of(Key::Kind::End);
          return of(Key::Kind::Unknown);
        default: return of(Key::Kind::Unknown);
      }
    }
    params += static_cast<char>(c);
    if (params.size() > 16) return of(Key::Kind::Unknown);
  }
}

}  // namespace zarn::cli::console
