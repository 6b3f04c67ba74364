/*
 * Wraps the rows in one report, emits it in the given mode, and answers whether a row has the
 * status "failed", so the caller can choose its exit code.
 */
#include "commands/upgrade/summary.hpp"

#include <algorithm>

#include "report/emit.hpp"

namespace zarn::cli::upgrade {

std::expected<bool, Error> emit_upgrade_summary(OutputMode mode, std::span<const report::UpgradeRow> rows) {
  const report::UpgradeReport record{.devices = {rows.begin(), rows.end()}};
  if (auto printed = report::emit(mode, record); !printed) return std::unexpected(std::move(printed.error()));
  return std::any_of(rows.begin(), rows.end(), [](const report::UpgradeRow& r) { return r.status == "failed"; });
}

}  // namespace zarn::cli::upgrade
