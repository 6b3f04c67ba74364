#pragma once
// The prefixed lines on standard error: "error:", "warning:" and "hint:".

#include <expected>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace zarn::cli::console {

// "error: " and the error in its alternate form (its message and every cause, joined by ": "), with control
// characters shown as \xNN: an error can carry text a service sent.
void print_error(const Error& error);
void print_warning(std::string_view message);
inline void print_warning(const Error& error) { print_warning(error.alternate()); }
void print_hint(std::string_view message);

// The same lines as text (with the trailing newline), styled when `color` is on.
std::string error_line(const Error& error, bool color);
std::string warning_line(std::string_view message, bool color);
std::string hint_line(std::string_view message, bool color);

// The text with each control character (U+0000-001F, U+007F-009F) but line feed and tab written as "\x" and two
// lower-case hex digits: what a terminal would act on (escape sequences, carriage returns) is shown, not run.
std::string escape_control_chars(std::string_view text);

// Writes to standard error / standard output as they are; a failed write (a closed pipe) is ignored.
void write_stderr(std::string_view text);
void write_stdout(std::string_view text);
// Every byte of `text` to the descriptor, past interruptions and short writes; false on an error (errno tells which).
bool write_all(int fd, std::string_view text);

// Writes a report to standard output. A closed pipe is not an error (the reader has what it wanted); any other
// failed write (a full disk) is, so a report that was not written is not reported as a success.
std::expected<void, Error> write_report(std::string_view text);
// The same for a report whose reader is the point of the command (a script waiting for it): every failed write,
// a closed pipe included, is an error.
std::expected<void, Error> write_report_strict(std::string_view text);

}  // namespace zarn::cli::console
