#pragma once
// The result of an upgrade run (from the catalog or a --file) in the invocation's output mode:
//
//   2 upgraded, 1 skipped (3 device(s))
//   ┌──────────┬─────────┬────────┬────────┬──────────┐
//   │ SN       ┆ Status  ┆ Before ┆ After  ┆ Duration │ ...

#include <expected>
#include <span>

#include "console/output_mode.hpp"
#include "error/error.hpp"
#include "report/upgrade.hpp"

namespace zarn::cli::upgrade {

// Prints the report; true when any device failed. Only a failure to write or serialise is an error.
std::expected<bool, Error> emit_upgrade_summary(OutputMode mode, std::span<const report::UpgradeRow> rows);

}  // namespace zarn::cli::upgrade
