#include "report/doctor.hpp"

namespace zarn::cli::report {
namespace {

ItemReport ended_early(ItemOutcome outcome, std::string_view item, std::string_view device, std::string_view sn,
                       std::string_view message) {
  Summary summary = outcome_summary(outcome);
  if (!message.empty()) summary.message = std::string(message);
  return ItemReport{.item = std::string(item),
                    .device = std::string(device),
                    .sn = std::string(sn),
                    .verdict = outcome,
                    .summary = std::move(summary),
                    .checks = {},
                    .device_changes = std::nullopt};
}

}  // namespace

std::string_view to_string(ItemOutcome outcome) {
  switch (outcome) {
    case ItemOutcome::Pass: return "pass";
    case ItemOutcome::Fail: return "fail";
    case ItemOutcome::Warn: return "warn";
    case ItemOutcome::Skip: return "skip";
    case ItemOutcome::Indeterminate: return "indeterminate";
    case ItemOutcome::Unsupported: return "unsupported";
  }
  return "indeterminate";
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
  return ended_early(ItemOutcome::Unsupported, item, device, sn, message);
}

ItemReport item_report_not_completed(std::string_view item, std::string_view device, std::string_view sn,
                                     std::string_view message) {
  return ended_early(ItemOutcome::Indeterminate, item, device, sn, message);
}

}  // namespace zarn::cli::report
