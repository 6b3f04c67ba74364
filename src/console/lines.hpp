#pragma once
// The prefixed lines on standard error: "error:", "warning:" and "hint:".

#include <expected>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace zarn::cli::console {

// "error: " and the error in its alternate form (its message and every cause, joined by ": ").
void print_error(const Error& error);
void print_warning(std::string_view message);
inline void print_warning(const Error& error) { print_warning(error.alternate()); }
void print_hint(std::string_view message);

// The same lines as text (with the trailing newline), styled when `color` is on.
std::string error_line(const Error& error, bool color);
std::string warning_line(std::string_view message, bool color);
std::string hint_line(std::string_view message, bool color);

// Writes to standard error / standard output as they are; a failed write (a closed pipe) is ignored.
void write_stderr(std::string_view text);
void write_stdout(std::string_view text);

// Writes a report to standard output. A closed pipe is not an error (the reader has what it wanted); any other
// failed write (a full disk) is, so a report that was not written is not reported as a success.
std::expected<void, Error> write_report(std::string_view text);

}  // namespace zarn::cli::console
