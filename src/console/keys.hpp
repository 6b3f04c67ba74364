#pragma once
// Keys read from a terminal in raw mode, for the interactive prompts.
//
// In raw mode the terminal neither echoes nor turns Ctrl+C into a signal: a prompt sees Ctrl+C as a key
// (`Key::Interrupt`) and ends itself the way it ends on Escape.

#include <expected>
#include <optional>
#include <string>
#include <system_error>

namespace zarn::cli::console {

struct Key {
  enum class Kind {
    Char,       // `text` holds one UTF-8 character
    Enter,
    Escape,
    Interrupt,  // Ctrl+C
    Eof,        // Ctrl+D, or the input closed
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    Backspace,
    Delete,
    Tab,
    Unknown,  // a control byte or escape sequence no prompt uses
  };
  Kind kind = Kind::Unknown;
  std::string text = {};

  friend bool operator==(const Key&, const Key&) = default;
};

// The terminal behind `fd` in raw mode for the object's lifetime; the previous settings come back when it goes.
// Output processing stays on, so "\n" still starts a new line at the left edge.
class RawMode {
 public:
  static std::expected<RawMode, std::error_code> enter(int fd);
  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&&) = delete;
  ~RawMode();

 private:
  struct Saved;
  RawMode(int fd, Saved* saved) : fd_(fd), saved_(saved) {}
  int fd_;
  Saved* saved_;
};

// Reads one key at a time from `fd`, waiting as long as it takes. A lone Escape is told from the start of an
// escape sequence by waiting briefly for the next byte.
class KeyReader {
 public:
  explicit KeyReader(int fd) : fd_(fd) {}
  std::expected<Key, std::error_code> next();

 private:
  // One byte; none at the end of input, or when `timeout_ms` (>= 0) passes first.
  std::expected<std::optional<unsigned char>, std::error_code> byte(int timeout_ms);
  std::expected<Key, std::error_code> escape_sequence();

  int fd_;
};

}  // namespace zarn::cli::console
