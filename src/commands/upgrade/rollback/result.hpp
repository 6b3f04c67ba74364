#pragma once
// Turning what the SDK's "rollback" executor gave back into the command's result. Once the master controller may
// have been told to switch, a failure no longer means nothing happened, and a retry would switch the hand back:
// such a failure is "unknown" with guidance, never "failed".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "report/json_value.hpp"
#include "report/upgrade.hpp"

namespace zarn::cli::upgrade {

// Read from the executor's TOML output; a field of the wrong type counts as missing.
struct RollbackOutputSummary {
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> firmware_after;        // `after.firmware_version`, trimmed, with its "v"
  std::optional<std::string> slave_version_before;  // `before.slave_version_hex` as written
  std::optional<std::string> slave_version_after;   // `after.slave_version_hex` as written
  bool operator==(const RollbackOutputSummary&) const = default;
};

// The text unchanged when empty or already beginning with a lower-case "v"; otherwise "v" and the text.
std::string normalize_version_v(std::string_view version);

// Text that is not TOML leaves every field absent.
RollbackOutputSummary parse_rollback_output(std::string_view text);

struct RollbackClassification {
  std::string status;  // "failed" or "unknown"
  std::string error;
};
// "unknown" once the rollback reported 80 % (`unconfirmable`) or when the text names an unconfirmed outcome
// (case-sensitive); "failed" with the text unchanged otherwise.
RollbackClassification classify_rollback_error(std::string_view sn, std::string_view error_text, bool unconfirmable);

// The guidance against a blind retry, naming the device and the reason.
std::string rollback_unconfirmed_message(std::string_view sn, std::string_view reason);

// The reason of a run that succeeded without reading back the version it ended on.
inline constexpr std::string_view kAfterNotReadBack =
    "the SDK reported success but the post-rollback firmware version was not read back";

// A row with these four values, no version after and no duration.
report::RollbackReport rollback_report_row(std::string sn, std::optional<std::string> firmware_before,
                                           std::string status, std::string error);

// The fields recorded as the "rollback" operation's outcome (the map keeps them in alphabetical order).
std::map<std::string, report::JsonValue> rollback_operation_outcome(const report::RollbackReport& report,
                                                                    const RollbackOutputSummary& summary);

}  // namespace zarn::cli::upgrade
