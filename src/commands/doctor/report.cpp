/*
 * Turns doctor results into reports, records them and emits them. Checks and finger results become
 * trees of CheckNode, the trees are folded into one verdict, and the verdict chooses the summary
 * wording. The default checkup keeps Warn and Skip as verdicts of their own, while the active
 * item's fold turns them into Indeterminate. Cancelling rewrites a built report in place, so it
 * has to come before emitting. The emit functions first record the JSON value in the operation log
 * context, then pass report::emit the report and a callback for its text form.
 */
#include "commands/doctor/report.hpp"

#include <zarn/nlohmann_json.hpp>

#include "commands/doctor/section.hpp"
#include "commands/doctor/text.hpp"
#include "format/format.hpp"
#include "oplog/context.hpp"
#include "report/emit.hpp"

namespace zarn::cli::doctor {
namespace {

using report::CheckNode;
using report::ItemOutcome;
using report::ItemReport;
using zarn::doctor::CheckStatus;

ItemOutcome status_outcome(std::string_view status) {
  if (status == "pass") return ItemOutcome::Pass;
  if (status == "warn") return ItemOutcome::Warn;
  if (status == "fail") return ItemOutcome::Fail;
  return ItemOutcome::Skip;
}

// The inverse of status_outcome for its four outcomes; Indeterminate and Unsupported have no
// status word here and come out as skip.
std::string outcome_status(ItemOutcome outcome) {
  switch (outcome) {
    case ItemOutcome::Pass: return "pass";
    case ItemOutcome::Warn: return "warn";
    case ItemOutcome::Fail: return "fail";
    default: return "skip";
  }
}

// Looks at leaves and ignores a parent's own status: a parent marked skip with children skip and
// pass gives true. A device section without checks is itself a leaf.
bool any_leaf_ran(const CheckNode& node) {
  if (node.children.empty()) return node.status != "skip";
  for (const auto& child : node.children) {
    if (any_leaf_ran(child)) return true;
  }
  return false;
}

report::Summary default_summary(ItemOutcome verdict, const std::vector<CheckNode>& nodes) {
  switch (verdict) {
    case ItemOutcome::Pass:
      return {"Passed", "All checks passed.", "No action is required."};
    case ItemOutcome::Fail:
      return {"Failed", "One or more checks failed.", "Review the failures and their fix suggestions above."};
    case ItemOutcome::Warn:
      return {"Needs attention", "The checkup completed with warnings.", "Review the warnings above for details."};
    case ItemOutcome::Skip: {
      // A Skip verdict covers two cases: if some leaf has another status, the checkup was partly
      // skipped; if none has, nothing ran and the user is told to repeat it.
      const bool ran = std::any_of(nodes.begin(), nodes.end(), any_leaf_ran);
      if (!ran) {
        return {"Skipped", "No check could be run.",
                "Review the skipped checks above for what each one needs, then run the checkup again."};
      }
      return {"Partly skipped", "Some checks were skipped; no check failed.",
              "Review the skipped checks above for details."};
    }
    case ItemOutcome::Indeterminate:
    case ItemOutcome::Unsupported: break;
  }
  return {"Not completed", "The checkup did not complete.",
          "Retry the checkup. Contact Zarn support if the issue continues."};
}

// ---- the active item ----

std::string capitalised(std::string_view name) {
  std::string out(name);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// The codes rank a finger's statuses and also index kByCode in finger_node, so the two must change
// together. Skip ranks above fail.
int status_code(std::string_view status) {
  if (status == "pass") return 0;
  if (status == "warn") return 1;
  if (status == "fail") return 2;
  return 3;
}

CheckNode finger_node(const zarn::doctor::OppositionFingerResult& finger) {
  static constexpr std::string_view kByCode[] = {"pass", "warn", "fail", "skip"};
  CheckNode node{.id = "finger_" + finger.finger, .label = capitalised(finger.finger)};
  // Starts from the finger's own result, so a finger without stages still gets a status. PASS (0)
  // with stages COMPLETE (0) and FAIL (2) gives 2, fail; a further stage with an unlisted label
  // raises it to 3, skip.
  int worst = finger.result == "PASS" ? 0 : finger.result == "FAIL" ? 2 : 3;
  for (const auto& stage : finger.stages) {
    const std::string force = std::to_string(stage.force_n);
    const std::string status = (stage.label == "COMPLETE" || stage.label == "PASS") ? "pass"
                               : stage.label == "FAIL"                              ? "fail"
                                                                                    : "skip";
    worst = std::max(worst, status_code(status));
    node.children.push_back(
        CheckNode{.id = node.id + ".stage_" + force + "n", .label = force + " N", .status = status});
  }
  node.status = std::string(kByCode[worst]);
  return node;
}

ItemOutcome active_verdict(const zarn::doctor::ThumbOppositionOutcome& outcome, const std::vector<CheckNode>& nodes) {
  // With safe unset or no finger results there is nothing conclusive to report, so the finger
  // statuses are not consulted.
  if (!outcome.safe || nodes.empty()) return ItemOutcome::Indeterminate;
  ItemOutcome worst = ItemOutcome::Pass;
  for (const auto& node : nodes) worst = report::worse(worst, status_outcome(node.status));
  // Pass and Fail are conclusions; a worst outcome of Warn or Skip leaves the question open, so
  // the run counts as Indeterminate.
  if (worst == ItemOutcome::Fail || worst == ItemOutcome::Pass) return worst;
  return ItemOutcome::Indeterminate;
}

// Replaces the message and the next action but leaves the label that came from the verdict.
void apply_result_kind(report::Summary& summary, zarn::doctor::OppositionResultKind kind) {
  using enum zarn::doctor::OppositionResultKind;
  switch (kind) {
    case Completed:
      summary.message = "The hand completed the thumb opposition check for all four finger groups.";
      summary.next_action = "Check the upstream control algorithm or joint mapping if the result is unexpected.";
      return;
    case FeedbackChecksFailed:
      summary.message = "The check completed, but one or more feedback checks did not pass.";
      summary.next_action = "Contact Zarn support for assistance or check the upstream control algorithm.";
      return;
    case Incomplete:
      summary.message = "The check did not complete, or the device safe state could not be confirmed.";
      summary.next_action = "Check the device state and retry. Contact Zarn support if the issue continues.";
      return;
  }
}

// Names the stalled fingers by their position in the array. Flags true, false, true, true collect
// index, ring and pinky; the loop joins the first two with a comma and the last is added after it,
// giving "the index, ring and pinky fingers". One flag gives the singular form, and none gives "a
// finger".
std::string stalled_text(const std::array<bool, 4>& stalled) {
  static constexpr std::string_view kNames[] = {"index", "middle", "ring", "pinky"};
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    if (stalled[i]) names.push_back(kNames[i]);
  }
  if (names.empty()) return "a finger";
  if (names.size() == 1) return "the " + std::string(names[0]) + " finger";
  std::string out = "the ";
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out + " and " + std::string(names.back()) + " fingers";
}

// Gives the message for a run that ended early, or nothing for the reason None, in which case the
// caller keeps the message it has.
std::optional<std::string> reason_message(const zarn::doctor::ThumbOppositionOutcome& outcome) {
  using enum zarn::doctor::OppositionEndReason;
  switch (outcome.reason) {
    case TimeOut: return "The check timed out before a result was available. Contact Zarn support for assistance.";
    case FingerStall:
      return "The check could not complete: " + stalled_text(outcome.stalled_fingers) + " did not reach the thumb within " +
             std::to_string(outcome.stall_limit_s) +
             " seconds. Clear anything blocking the hand and retry. Contact Zarn support if the issue continues.";
    case Failure:
    case LoopFailure: return "The check could not complete. Contact Zarn support for assistance.";
    case UnsafeEnd:
      return "The check could not complete because the device safe state could not be confirmed. Contact Zarn "
             "support for assistance.";
    case None: break;
  }
  return std::nullopt;
}

std::string_view reason_text(zarn::doctor::RestoreIssueReason reason) {
  using enum zarn::doctor::RestoreIssueReason;
  switch (reason) {
    case PriorNotRead: return "no snapshot";
    case SkippedUnsafeShutdown: return "safe state unconfirmed";
    case WriteFailed: return "write failed";
    case NotVerified: return "readback mismatch";
  }
  return "no snapshot";
}

// Null stands both for a missing value and for one that json_number gives no result for.
nlohmann::ordered_json number_or_null(std::optional<float> value) {
  if (!value) return nullptr;
  auto widened = format::json_number(*value);
  return widened ? nlohmann::ordered_json(*widened) : nlohmann::ordered_json(nullptr);
}

// Writes the earlier values as an array with one entry per element, using null for unknown ones so
// that positions still line up. The branches follow the alternatives of PriorValues; the last uses
// std::get, which throws std::bad_variant_access if it meets an alternative added later.
nlohmann::ordered_json prior_json(const zarn::doctor::PriorValues& prior) {
  auto out = nlohmann::ordered_json::array();
  if (const auto* modes = std::get_if<std::vector<std::uint8_t>>(&prior)) {
    for (const auto mode : *modes) {
      out.push_back(mode == zarn::doctor::kUnknownControlMode ? nlohmann::ordered_json(nullptr)
                                                              : nlohmann::ordered_json(mode));
    }
  } else if (const auto* limits = std::get_if<std::vector<std::optional<float>>>(&prior)) {
    for (const auto& limit : *limits) out.push_back(number_or_null(limit));
  } else {
    for (const auto& gains : std::get<std::vector<std::optional<zarn::doctor::MitPrior>>>(prior)) {
      // Missing gains give a null entry, while a pair with one unknown value stays an object with
      // null for that value.
      if (!gains) {
        out.push_back(nullptr);
        continue;
      }
      nlohmann::ordered_json pair = nlohmann::ordered_json::object();
      pair["kp"] = number_or_null(gains->kp);
      pair["kd"] = number_or_null(gains->kd);
      out.push_back(std::move(pair));
    }
  }
  return out;
}

// Stores the outcome fields and the JSON result in the operation log context; env.context must be
// set, as it is dereferenced for both.
void record_operation(const CommandEnv& env, const report::JsonValue& value,
                      std::map<std::string, report::JsonValue> fields = {}) {
  oplog::set_operation_outcome(*env.context, "doctor", std::move(fields));
  oplog::set_operation_result(*env.context, value);
}

// Drops one newline at most: a text ending in two keeps one.
std::string without_final_newline(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

report::ItemListReport build_item_list() {
  report::ItemListReport out;
  for (const auto& item : doctor_item_registry()) {
    out.items.push_back({.item = std::string(item.name),
                         .device = item_device_text(item),
                         .description = std::string(item.description),
                         .effects = item_effects(item)});
  }
  return out;
}

// Copies a check and its children recursively. with_detail is passed down unchanged; the default
// report sets it for device checks and clears it for host checks.
CheckNode check_node(const zarn::doctor::DiagnosisCheck& check, bool with_detail) {
  CheckNode node{.id = check.id,
                 .label = check.label,
                 .status = std::string(zarn::doctor::to_string(check.status)),
                 .summary = check.summary,
                 .fix = check.fix,
                 .children = {},
                 .detail = std::nullopt};
  for (const auto& child : check.children) node.children.push_back(check_node(child, with_detail));
  if (with_detail && check.detail) node.detail = report::JsonValue(check.detail->get());
  return node;
}

ItemOutcome node_outcome(const CheckNode& node) { return status_outcome(node.status); }

// Includes the node's own status, so a parent that is worse than its children still counts.
ItemOutcome worst_in_tree(const CheckNode& node) {
  ItemOutcome worst = node_outcome(node);
  for (const auto& child : node.children) worst = report::worse(worst, worst_in_tree(child));
  return worst;
}

ItemReport build_default_report(const DefaultItemResult& result) {
  std::vector<CheckNode> nodes;
  for (const auto& check : result.host_checks) nodes.push_back(check_node(check, false));
  for (const auto& section : result.sections) {
    CheckNode node{.id = device_section_id(section), .label = device_title(section)};
    ItemOutcome worst = ItemOutcome::Pass;
    for (const auto& check : section.checks) {
      node.children.push_back(check_node(check, true));
      worst = report::worse(worst, worst_in_tree(node.children.back()));
    }
    // A section without checks would keep the starting value Pass, so it is marked skip
    // explicitly.
    node.status = section.checks.empty() ? "skip" : outcome_status(worst);
    nodes.push_back(std::move(node));
  }
  ItemOutcome verdict = ItemOutcome::Pass;
  for (const auto& node : nodes) verdict = report::worse(verdict, worst_in_tree(node));
  // Must run before nodes is moved into the report, since a Skip verdict looks through them.
  report::Summary summary = default_summary(verdict, nodes);
  return ItemReport{.item = "default",
                    .device = "all",
                    .sn = std::nullopt,
                    .verdict = verdict,
                    .summary = std::move(summary),
                    .cause = std::nullopt,
                    .warnings = {},
                    .checks = std::move(nodes),
                    .device_changes = std::nullopt};
}

// The values held in issue.prior become the entry's expected value, which is what the user is
// asked to write back.
report::UnrestoredChange unrestored_change(const zarn::doctor::RestoreIssue& issue) {
  report::UnrestoredChange change{.param = issue.param, .targets = {}, .reason = std::string(reason_text(issue.reason)),
                                  .expected = report::JsonValue(prior_json(issue.prior))};
  for (const auto t : issue.targets) change.targets.push_back(t);
  return change;
}

// Lists the parameters, then gives advice by kind, because control_mode cannot be written with the
// set command. Entries control_mode and x give "control_mode, x" followed by both pieces of
// advice; control_mode alone leaves the set command out. Without a serial number the command shows
// a placeholder.
std::string unrestored_note(const report::DeviceChanges& changes, const std::optional<std::string>& sn) {
  std::string params;
  bool settable = false;
  bool control_mode = false;
  for (const auto& change : changes.unrestored) {
    if (!params.empty()) params += ", ";
    params += change.param;
    if (change.param == "control_mode") control_mode = true;
    else settable = true;
  }
  std::string note = "The device configuration was not fully restored: " + params + ".";
  if (settable) {
    note += " Write the original values back with `zarn set <param> <value> --sn " + sn.value_or("<SN>") +
            "`; they are listed under `Unrestored parameters` (`device_changes` in JSON output).";
  }
  if (control_mode) note += " `control_mode` is not settable from the CLI, so contact Zarn support about it.";
  return note;
}

// Builds the summary in layers, later ones overwriting or extending earlier ones: the verdict's
// default text, the result kind's wording, the reason for an early end, and last the note on
// unrestored settings.
ItemReport build_active_item_report(const zarn::doctor::ThumbOppositionOutcome& outcome, const DoctorItem& item,
                                    std::optional<std::string> sn) {
  std::vector<CheckNode> nodes;
  for (const auto& finger : outcome.fingers) nodes.push_back(finger_node(finger));
  ItemOutcome verdict = active_verdict(outcome, nodes);
  report::Summary summary = report::outcome_summary(verdict);
  if (outcome.result_kind) apply_result_kind(summary, *outcome.result_kind);
  // The reason replaces the message set by the result kind but leaves its next action. With a Pass
  // or Fail verdict the reason is not used.
  if (verdict == ItemOutcome::Indeterminate) {
    if (auto message = reason_message(outcome)) summary.message = std::move(*message);
  }
  std::optional<report::DeviceChanges> changes;
  // A missing list and an empty one are treated alike: the report then has no device_changes.
  if (outcome.device_changes && !outcome.device_changes->empty()) {
    changes.emplace();
    for (const auto& issue : *outcome.device_changes) changes->unrestored.push_back(unrestored_change(issue));
    // A device left changed is no clean pass, whatever its fingers did.
    if (verdict == ItemOutcome::Pass) {
      // The summary was built for Pass, so its label and next action are changed here to match the
      // new verdict. Fail and Indeterminate stay as they are.
      verdict = ItemOutcome::Warn;
      summary.label = "Needs attention";
      summary.next_action = "Write the original values back as described, then run the check again.";
    }
    // Appended last because the steps above assign the message and would wipe the note. It also
    // reads sn, which is moved away just below.
    summary.message += " " + unrestored_note(*changes, sn);
  }
  return ItemReport{.item = std::string(item.name),
                    .device = item_device_text(item),
                    .sn = std::move(sn),
                    .verdict = verdict,
                    .summary = std::move(summary),
                    .cause = outcome.message,
                    .warnings = outcome.warnings,
                    .checks = std::move(nodes),
                    .device_changes = std::move(changes)};
}

// Needs no outcome: the verdict is fixed at Indeterminate, the check list is empty, and what went
// wrong is carried in cause, if known.
ItemReport build_failed_item_report(const DoctorItem& item, std::optional<std::string> sn,
                                    std::optional<std::string> cause) {
  report::Summary summary = report::outcome_summary(ItemOutcome::Indeterminate);
  summary.message = "The check could not run to completion. Contact Zarn support for assistance.";
  return ItemReport{.item = std::string(item.name),
                    .device = item_device_text(item),
                    .sn = std::move(sn),
                    .verdict = ItemOutcome::Indeterminate,
                    .summary = std::move(summary),
                    .cause = std::move(cause),
                    .warnings = {},
                    .checks = {},
                    .device_changes = std::nullopt};
}

ItemReport build_not_supported_report(const DoctorItem& item, std::string_view sn) {
  return report::item_report_not_supported(item.name, item_device_text(item), sn,
                                           "Item '" + std::string(item.name) +
                                               "' is not supported on the connected device.");
}

ItemReport build_hand_side_report(const DoctorItem& item, std::string_view sn) {
  return report::item_report_not_completed(item.name, item_device_text(item), sn,
                                           "The hand side could not be determined from the requested serial number.");
}

// Rewrites a report in place. The new message wipes the earlier note on unrestored settings, so
// the note is built again from device_changes, which is kept because the user still has to act on
// it. The checks are cleared, while cause and warnings are left alone.
void mark_report_cancelled(ItemReport& report) {
  report.verdict = ItemOutcome::Indeterminate;
  report.summary = report::outcome_summary(ItemOutcome::Indeterminate);
  report.summary.message = "The check was cancelled by Ctrl+C.";
  if (report.device_changes) report.summary.message += " " + unrestored_note(*report.device_changes, report.sn);
  report.checks.clear();
}

std::expected<void, Error> emit_item_list_report(const CommandEnv& env, const report::ItemListReport& list) {
  record_operation(env, report::json_value(list));
  // The text is passed as a callable, so it is rendered only if report::emit calls it.
  return report::emit(env.output_mode, list, [&] { return without_final_newline(item_list_text(list)); });
}

// The two forms have different sources: JSON comes from item_report and text from result. So
// verbose affects the text alone, and both arguments must describe the same run.
std::expected<void, Error> emit_default_item_report(const CommandEnv& env, const ItemReport& item_report,
                                                    const DefaultItemResult& result, bool verbose) {
  record_operation(env, report::json_value(item_report));
  return report::emit(env.output_mode, item_report,
                      [&] { return without_final_newline(doctor_report_text(result, verbose)); });
}

std::expected<void, Error> emit_item_report(const CommandEnv& env, const ItemReport& item_report,
                                            std::map<std::string, report::JsonValue> fields) {
  // The extra fields go to the log context and are not part of the emitted report.
  record_operation(env, report::json_value(item_report), std::move(fields));
  return report::emit(env.output_mode, item_report, [&] { return without_final_newline(item_report_text(item_report)); });
}

}  // namespace zarn::cli::doctor
