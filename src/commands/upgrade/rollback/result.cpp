/*
 * Translates between the rollback executor's raw results and the command's report. On success the
 * TOML output is parsed into a summary; on failure the error text is classified as "failed" or
 * "unknown". Both end in a report row, from which the fields for the operation record are then
 * built.
 */
#include "commands/upgrade/rollback/result.hpp"

#include <array>

#include <fmt/format.h>
#include <zarn/nlohmann_json.hpp>
#include <toml++/toml.h>

namespace zarn::cli::upgrade {
namespace {

using OutcomeJson = nlohmann::ordered_json;

// The texts an SDK error carries when the master may already have switched.
constexpr std::array<std::string_view, 3> kUnconfirmedMarks = {"MasterStateUnknown", "Rollback outcome unconfirmed",
                                                               "Health check failed"};

// value_exact does not convert, so an integer under the key gives nothing instead of its text. A
// missing table gives nothing as well.
std::optional<std::string> rollback_text_at(const toml::table& doc, std::string_view table, std::string_view key) {
  return doc[table][key].value_exact<std::string>();
}

// Returns a view into the argument, which must outlive it. For " 2.1 " the first kept index is 1
// and the last 3, so the length is 3 - 1 + 1 = 3.
std::string_view trimmed_version(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

std::string normalize_version_v(std::string_view version) {
  // Only a lower-case "v" counts as the prefix, so "2.1" becomes "v2.1" but "V2.1" becomes
  // "vV2.1".
  if (version.empty() || version.front() == 'v') return std::string(version);
  return "v" + std::string(version);
}

RollbackOutputSummary parse_rollback_output(std::string_view text) {
  RollbackOutputSummary out;
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error&) {
    return out;
  }
  // A negative duration is kept as it is; rollback_result then uses the measured time instead.
  out.duration_ms = doc["duration_ms"].value_exact<std::int64_t>();
  if (auto after = rollback_text_at(doc, "after", "firmware_version")) {
    const std::string_view version = trimmed_version(*after);
    // A version made only of blanks is left absent, not turned into a lone "v", so the caller
    // treats it as not read back.
    if (!version.empty()) out.firmware_after = normalize_version_v(version);
  }
  out.slave_version_before = rollback_text_at(doc, "before", "slave_version_hex");
  out.slave_version_after = rollback_text_at(doc, "after", "slave_version_hex");
  return out;
}

RollbackClassification classify_rollback_error(std::string_view sn, std::string_view error_text, bool unconfirmable) {
  bool unknown = unconfirmable;
  // The marks can only add doubt: once the progress flag has made the outcome unknown, no error
  // text turns it back to "failed".
  for (const std::string_view mark : kUnconfirmedMarks) unknown = unknown || error_text.find(mark) != std::string_view::npos;
  if (unknown) return {"unknown", rollback_unconfirmed_message(sn, error_text)};
  return {"failed", std::string(error_text)};
}

std::string rollback_unconfirmed_message(std::string_view sn, std::string_view reason) {
  return fmt::format(
      "rollback outcome unconfirmed — do NOT retry blindly (a successful retry would switch back to the original "
      "version). Verify first with `zarn ping --sn {}` to read the actual firmware version. ({})",
      sn, reason);
}

report::RollbackReport rollback_report_row(std::string sn, std::optional<std::string> firmware_before,
                                           std::string status, std::string error) {
  return report::RollbackReport{.sn = std::move(sn),
                                .status = std::move(status),
                                .firmware_before = std::move(firmware_before),
                                .firmware_after = std::nullopt,
                                .duration_s = std::nullopt,
                                .error = std::move(error)};
}

std::map<std::string, report::JsonValue> rollback_operation_outcome(const report::RollbackReport& report,
                                                                    const RollbackOutputSummary& summary) {
  std::map<std::string, report::JsonValue> out;
  out["scope"] = OutcomeJson("full");
  out["status"] = OutcomeJson(report.status);
  if (report.firmware_before) out["firmware_before"] = OutcomeJson(*report.firmware_before);
  if (report.firmware_after) out["firmware_after"] = OutcomeJson(*report.firmware_after);
  // The object appears as soon as one of the two versions is known, with null for the other, so a
  // reader can tell a missing side from a run that reported neither.
  if (summary.slave_version_before || summary.slave_version_after) {
    // A sorted object, as the outer one.
    const nlohmann::json versions = {{"before", text_or_null(summary.slave_version_before)},
                                     {"after", text_or_null(summary.slave_version_after)}};
    out["slave_versions"] = OutcomeJson(versions);
  }
  if (report.error) out["error"] = OutcomeJson(*report.error);
  return out;
}

}  // namespace zarn::cli::upgrade
