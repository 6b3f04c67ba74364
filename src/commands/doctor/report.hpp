#pragma once
// The doctor's reports: the item list, the default checkup's report, the active item's report and its variants
// for runs that could not produce an outcome, and their emitters (operation "doctor" in the event log, then the
// record in the output mode).

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command.hpp"
#include "commands/doctor/default_item.hpp"
#include "commands/doctor/items.hpp"
#include "report/doctor.hpp"
#include "zarn/doctor/diagnosis/device/zarn_hand2/item_outcome.hpp"

namespace zarn::cli::doctor {

report::ItemListReport build_item_list();

// A check as a report node; `with_detail` keeps its detail record (device checks), host checks go without.
report::CheckNode check_node(const zarn::doctor::DiagnosisCheck& check, bool with_detail);
// The node's status as a verdict, or the worst over it and all its descendants.
report::ItemOutcome node_outcome(const report::CheckNode& node);
report::ItemOutcome worst_in_tree(const report::CheckNode& node);

report::ItemReport build_default_report(const DefaultItemResult& result);
// The outcome's message is the report's cause and its warnings the report's; a run that left parameters changed
// is at best a warning.
report::ItemReport build_active_item_report(const zarn::doctor::ThumbOppositionOutcome& outcome, const DoctorItem& item,
                                            std::optional<std::string> sn);
// The worker reported an error: indeterminate, a fixed message with the error as its cause, no checks.
report::ItemReport build_failed_item_report(const DoctorItem& item, std::optional<std::string> sn,
                                            std::optional<std::string> cause = std::nullopt);
report::ItemReport build_not_supported_report(const DoctorItem& item, std::string_view sn);
report::ItemReport build_hand_side_report(const DoctorItem& item, std::string_view sn);
// Ctrl+C ended the run: indeterminate, its checks removed, its device changes kept.
void mark_report_cancelled(report::ItemReport& report);

// The sentences about parameters left changed on the device, with the serial number to write them back to.
std::string unrestored_note(const report::DeviceChanges& changes, const std::optional<std::string>& sn);
report::UnrestoredChange unrestored_change(const zarn::doctor::RestoreIssue& issue);

std::expected<void, Error> emit_item_list_report(const CommandEnv& env, const report::ItemListReport& report);
std::expected<void, Error> emit_default_item_report(const CommandEnv& env, const report::ItemReport& report,
                                                    const DefaultItemResult& result, bool verbose);
// `fields` go with the operation into the event log (the error of a recipe that failed).
std::expected<void, Error> emit_item_report(const CommandEnv& env, const report::ItemReport& report,
                                            std::map<std::string, report::JsonValue> fields = {});

}  // namespace zarn::cli::doctor
