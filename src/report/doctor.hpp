#pragma once
// The records of `doctor`: the item list, and the report of one item run with its tree of checks. Their human
// text belongs to the doctor's renderers; here are their JSON forms and the two reports of runs that ended
// before any check ran.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/fields.hpp"
#include "report/json_value.hpp"

namespace zarn::cli::report {

struct ItemListRow {
  std::string item = {};
  std::string device = {};  // the device type the item applies to
  std::string description = {};
  std::vector<std::string> effects = {};  // for example "moves_device"

  static constexpr auto fields() {
    using enum Rule;
    return core::FieldList{field("item", &ItemListRow::item), field("device", &ItemListRow::device),
                           field("description", &ItemListRow::description),
                           field("effects", &ItemListRow::effects, OmitWhenEmpty)};
  }
};

// Printed by `doctor --list`.
struct ItemListReport {
  std::vector<ItemListRow> items = {};

  static constexpr auto fields() { return core::FieldList{field("items", &ItemListReport::items)}; }
};

// The outcome of an item run, written as its verdict word.
enum class ItemOutcome : std::uint8_t { Pass = 0, Fail = 1, Warn = 2, Skip = 3, Indeterminate = 4, Unsupported = 5 };
// "pass", "fail", "warn", "skip", "indeterminate", "unsupported".
std::string_view to_string(ItemOutcome outcome);
// "PASS", "FAIL", "WARN", "SKIP", "INDETERMINATE", "UNSUPPORTED" and the symbols "✓", "✗", "!", "~", "!", "~".
std::string_view verdict_label(ItemOutcome outcome);
std::string_view verdict_symbol(ItemOutcome outcome);
// 0 for pass, warn and skip; 1 for fail, indeterminate and unsupported.
std::uint8_t exit_code(ItemOutcome outcome);
// Severity from best to worst: pass, skip, warn, unsupported, indeterminate, fail.
int severity(ItemOutcome outcome);
// The worse of the two; of two equally severe, the first.
ItemOutcome worse(ItemOutcome first, ItemOutcome second);

struct Summary {
  std::string label = {};  // a short verdict label such as "Not completed"
  std::string message = {};
  std::string next_action = {};

  static constexpr auto fields() {
    return core::FieldList{field("label", &Summary::label), field("message", &Summary::message),
                           field("next_action", &Summary::next_action)};
  }
};

// The summary row of an outcome: the doctor's fixed texts.
Summary outcome_summary(ItemOutcome outcome);

// One check, possibly with sub-checks.
struct CheckNode {
  std::string id = {};
  std::string label = {};
  std::string status = {};  // "pass", "warn", "fail" or "skip"
  std::string summary = {};
  std::optional<std::string> fix = {};  // suggested remedy
  std::vector<CheckNode> children = {};
  std::optional<JsonValue> detail = {};  // measured values

  static constexpr auto fields() {
    using enum Rule;
    return core::FieldList{field("id", &CheckNode::id, OmitWhenEmpty),
                           field("label", &CheckNode::label),
                           field("status", &CheckNode::status),
                           field("summary", &CheckNode::summary, OmitWhenEmpty),
                           field("fix", &CheckNode::fix, OmitWhenAbsent),
                           field("children", &CheckNode::children, OmitWhenEmpty),
                           field("detail", &CheckNode::detail, OmitWhenAbsent)};
  }
};

// A device parameter that an active item did not put back.
struct UnrestoredChange {
  std::string param = {};
  std::vector<std::uint64_t> targets = {};
  std::string reason = {};
  JsonValue expected = {};  // written even when it is null

  static constexpr auto fields() {
    return core::FieldList{field("param", &UnrestoredChange::param), field("targets", &UnrestoredChange::targets),
                           field("reason", &UnrestoredChange::reason), field("expected", &UnrestoredChange::expected)};
  }
};

struct DeviceChanges {
  std::vector<UnrestoredChange> unrestored = {};

  static constexpr auto fields() { return core::FieldList{field("unrestored", &DeviceChanges::unrestored)}; }
};

// The result of one item run.
struct ItemReport {
  std::string item = {};
  std::string device = {};  // the item's device type name, or "unknown" / "all"
  std::optional<std::string> sn = {};
  ItemOutcome verdict = ItemOutcome::Indeterminate;
  Summary summary = {};
  // What ended the run early, in the item's own words (a stale feed, a device held by another process).
  std::optional<std::string> cause = {};
  // What the run warns of beside its result, in the order given (the stand-in hand model, a teardown left
  // unverified).
  std::vector<std::string> warnings = {};
  std::vector<CheckNode> checks = {};  // empty when no check ran
  std::optional<DeviceChanges> device_changes = {};

  static constexpr auto fields() {
    using enum Rule;
    return core::FieldList{field("item", &ItemReport::item),
                           field("device", &ItemReport::device),
                           field("sn", &ItemReport::sn, OmitWhenAbsent),
                           field("verdict", &ItemReport::verdict),
                           field("summary", &ItemReport::summary),
                           field("cause", &ItemReport::cause, OmitWhenAbsent),
                           field("warnings", &ItemReport::warnings, OmitWhenEmpty),
                           field("checks", &ItemReport::checks),
                           field("device_changes", &ItemReport::device_changes, OmitWhenAbsent)};
  }
};

// Reports of runs that ended before any check ran. `item` and `device` come from the item's descriptor
// (`device` as the registry names it: the device type, or "all" / "unknown"); a non-empty `message` replaces
// the summary's message.
// The connected device is of another type than the item's: verdict "unsupported".
ItemReport item_report_not_supported(std::string_view item, std::string_view device, std::string_view sn,
                                     std::string_view message);
// The hand side could not be told from the serial number: verdict "indeterminate".
ItemReport item_report_not_completed(std::string_view item, std::string_view device, std::string_view sn,
                                     std::string_view message);

}  // namespace zarn::cli::report
