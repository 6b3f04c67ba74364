/*
 * Maps an item outcome to its words, symbol, exit code, rank and summary text, and builds the
 * reports of runs that ended before any check. The mappings are independent switches over the same
 * enum, so a new outcome has to be added to each of them. The two public report builders differ
 * only in the outcome they hand to one shared helper, which takes its texts from the summary
 * mapping.
 */
#include "report/doctor.hpp"

namespace zarn::cli::report {
namespace {

ItemReport ended_early(ItemOutcome outcome, std::string_view item, std::string_view device, std::string_view sn,
                       std::string_view message) {
  Summary summary = outcome_summary(outcome);
  // Only the message is replaced; label and next_action stay those of the outcome. An Unsupported
  // run with its own message still has the label "Not supported".
  if (!message.empty()) summary.message = std::string(message);
  // The serial number is set even when it is empty, so its key is written. The empty checks list
  // is written as an empty array, while cause, warnings and device_changes leave their keys out.
  return ItemReport{.item = std::string(item),
                    .device = std::string(device),
                    .sn = std::string(sn),
                    .verdict = outcome,
                    .summary = std::move(summary),
                    .cause = std::nullopt,
                    .warnings = {},
                    .checks = {},
                    .device_changes = std::nullopt};
}

}  // namespace

std::string_view to_string(ItemOutcome outcome) {
  // There is no default case, so a compiler that checks switches over enums can point out an
  // outcome added later.
  switch (outcome) {
    case ItemOutcome::Pass: return "pass";
    case ItemOutcome::Fail: return "fail";
    case ItemOutcome::Warn: return "warn";
    case ItemOutcome::Skip: return "skip";
    case ItemOutcome::Indeterminate: return "indeterminate";
    case ItemOutcome::Unsupported: return "unsupported";
  }
  // Reached only by a value outside the enum, for example one cast from a number.
  return "indeterminate";
}

std::string_view verdict_label(ItemOutcome outcome) {
  switch (outcome) {
    case ItemOutcome::Pass: return "PASS";
    case ItemOutcome::Fail: return "FAIL";
    case ItemOutcome::Warn: return "WARN";
    case ItemOutcome::Skip: return "SKIP";
    case ItemOutcome::Indeterminate: return "INDETERMINATE";
    case ItemOutcome::Unsupported: return "UNSUPPORTED";
  }
  return "INDETERMINATE";
}

std::string_view verdict_symbol(ItemOutcome outcome) {
  switch (outcome) {
    case ItemOutcome::Pass: return "✓";
    case ItemOutcome::Fail: return "✗";
    // Four symbols serve six outcomes, so "!" and "~" need the label beside them to tell which
    // outcome is meant.
    case ItemOutcome::Warn:
    case ItemOutcome::Indeterminate: return "!";
    case ItemOutcome::Skip:
    case ItemOutcome::Unsupported: return "~";
  }
  return "!";
}

std::uint8_t exit_code(ItemOutcome outcome) {
  switch (outcome) {
    case ItemOutcome::Pass:
    case ItemOutcome::Warn:
    case ItemOutcome::Skip: return 0;
    case ItemOutcome::Fail:
    case ItemOutcome::Indeterminate:
    case ItemOutcome::Unsupported: return 1;
  }
  // A value outside the enum counts as a failure and never as success.
  return 1;
}

// This rank is not the enum's own number: Fail is 1 in the enum but 5 here, and Skip is 3 there
// but 1 here. Compare outcomes through this function, not by casting them.
int severity(ItemOutcome outcome) {
  switch (outcome) {
    case ItemOutcome::Pass: return 0;
    case ItemOutcome::Skip: return 1;
    case ItemOutcome::Warn: return 2;
    case ItemOutcome::Unsupported: return 3;
    case ItemOutcome::Indeterminate: return 4;
    case ItemOutcome::Fail: return 5;
  }
  return 5;
}

ItemOutcome worse(ItemOutcome first, ItemOutcome second) {
  // The strict comparison keeps the first on a tie. Warn then Fail compares 5 > 2 and gives Fail;
  // Fail then Unsupported compares 3 > 5 and stays Fail. Folding a list from Pass therefore gives
  // its worst outcome.
  return severity(second) > severity(first) ? second : first;
}

Summary outcome_summary(ItemOutcome outcome) {
  switch (outcome) {
    case ItemOutcome::Pass:
      return {"Passed", "The hand completed the thumb opposition check for all four finger groups.",
              "No action is required."};
    case ItemOutcome::Fail:
      return {"Needs attention", "The check completed, but one or more feedback checks did not pass.",
              "Contact Zarn support for assistance or check the upstream control algorithm."};
    case ItemOutcome::Warn:
    case ItemOutcome::Skip:
      return {"Unknown", "The thumb opposition check returned an unknown result.",
              "Contact Zarn support for assistance."};
    // Leaves the switch for the "Not completed" text below, which also serves a value outside the
    // enum.
    case ItemOutcome::Indeterminate: break;
    case ItemOutcome::Unsupported:
      return {"Not supported", "This device does not support the thumb opposition check.",
              "Use a supported Zarn Hand 2 device or contact Zarn support."};
  }
  return {"Not completed", "The check did not complete, or the device safe state could not be confirmed.",
          "Check the device state and retry. Contact Zarn support if the issue continues."};
}

ItemReport item_report_not_supported(std::string_view item, std::string_view device, std::string_view sn,
                                     std::string_view message) {
  // Exits with 1, as the Indeterminate report below does, but ranks one step milder: 3 against 4.
  return ended_early(ItemOutcome::Unsupported, item, device, sn, message);
}

ItemReport item_report_not_completed(std::string_view item, std::string_view device, std::string_view sn,
                                     std::string_view message) {
  return ended_early(ItemOutcome::Indeterminate, item, device, sn, message);
}

}  // namespace zarn::cli::report
