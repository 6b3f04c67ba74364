#pragma once
// How the process reports what went wrong: parser errors (exit 2, or 0 for help), command errors (the exit
// code their kind decides), the JSON error object of the JSON modes, and the reinstall hint.

#include <optional>
#include <span>
#include <string>

#include "build_info.hpp"
#include "console/output_mode.hpp"
#include "error/error.hpp"
#include "grammar/parse_error.hpp"

namespace zarn::cli {

// The output mode read from raw arguments, for errors found before parsing succeeded: "--jsonl" anywhere
// before a "--" wins, then "--json", else human.
OutputMode output_mode_from_args(std::span<const std::string> args);

// Exit code of a command error: UsageError 2, SelectionCancelled 9, DoctorAborted 9, TactileCalibrationCancelled
// 130, DoctorParamError its code, anything else 1.
std::uint8_t exit_code_for(const Error& error);
bool wants_reinstall_hint(const Error& error);

// {"error": {"argv": [...], "message": ..., + the members of an UnsupportedOperation}}, keys sorted; pretty for
// Json, one line for Jsonl; nothing in human mode. No trailing newline.
std::optional<std::string> write_json_error(OutputMode mode, std::string_view message,
                                            std::span<const std::string> args, const Error* error = nullptr);

// Prints a parser error (help on stdout; errors on stderr, as the JSON error object in the JSON modes).
int handle_parse_error(const ParseError& error, std::span<const std::string> args);

// Prints a command error and returns its exit code.
std::uint8_t report_command_error(OutputMode mode, const Error& error, std::span<const std::string> args);

void print_reinstall_hint(const BuildInfo& build);

}  // namespace zarn::cli
