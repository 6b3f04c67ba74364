#pragma once
// `zarn user export` and `zarn user import`: a user's calibration data as one bundle file, and back.

#include <expected>

#include "commands/user/errors.hpp"
#include "commands/user/interrupt.hpp"
#include "console/output_mode.hpp"
#include "grammar/cli.hpp"

namespace zarn::cli::user {

// A press of Ctrl+C ends either as a failure; the caller then reports it with `ctrl_c` instead.
std::expected<void, UserError> run_export(OutputMode mode, const ExportArgs& args, BundleInterrupt& ctrl_c);
std::expected<void, UserError> run_import(OutputMode mode, const ImportArgs& args);

}  // namespace zarn::cli::user
