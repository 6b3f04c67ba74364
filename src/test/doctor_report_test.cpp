// The doctor's registry, device slot, report builders and their renderings, without devices: tables of the
// cases that decide verdicts and texts, and goldens of the trees, a whole default report and the JSON forms.
#include <gtest/gtest.h>

#include <zarn/nlohmann_json.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "commands/doctor/default_item.hpp"
#include "commands/doctor/items.hpp"
#include "commands/doctor/report.hpp"
#include "commands/doctor/section.hpp"
#include "commands/doctor/text.hpp"
#include "console/style.hpp"
#include "report/emit.hpp"

namespace zarn::cli::doctor {
namespace doctor_report_test {  // its own names in the unity unit it shares
namespace {

using zarn::doctor::CheckLayer;
using zarn::doctor::CheckStatus;
using zarn::doctor::DiagnosisCheck;
using report::ItemOutcome;

// Reads a whole golden file as text. If the file can't be opened, the result is an empty string,
// so the comparison in the calling test fails with the full actual text printed. No switch here
// rewrites these goldens; a changed report means editing them.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(ZARN_CLI_GOLDEN_DIR) + "/doctor/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The golden and tree texts hold no colour codes, so a test creates one of these before it
// renders. There is no destructor that turns colours back on: the setting outlives the object and
// the test.
struct NoColor {
  NoColor() {
    console::set_colors_for_tests(console::Stream::Stdout, false);
    console::set_colors_for_tests(console::Stream::Stderr, false);
  }
};

// A finding without an id of its own, on the device layer. Checks that need a known id or another
// layer go through `new_check` instead.
DiagnosisCheck leaf(std::string label, CheckStatus status, std::string summary = "") {
  return zarn::doctor::new_finding(std::move(label), CheckLayer::device, status, std::move(summary));
}
// Takes no status: `group_check` works it out from the children given here, so one failing child
// makes a failing group, and a pass beside a skip makes a skip. Children appended later don't
// change it, which some cases below rely on.
DiagnosisCheck group(std::string id, std::string label, std::vector<DiagnosisCheck> children) {
  return zarn::doctor::group_check(std::move(id), std::move(label), CheckLayer::device, std::move(children));
}

// Dereferences the lookup without a test, so the registry must keep an item of exactly this name;
// if it were renamed, the tests using this would read through a null pointer.
const DoctorItem& thumb() { return *lookup_doctor_item("thumb_opposition"); }

// ---- registry ----

TEST(DoctorItems, ListShowsDeviceAndEffectsOfEachItem) {
  // Indexes below follow registry order, so a new item, or a reordering, has to be matched here.
  // The effects are compared as an ordered list too.
  const auto list = build_item_list();
  ASSERT_EQ(list.items.size(), 2U);
  EXPECT_EQ(list.items[0].item, "default");
  EXPECT_EQ(list.items[0].device, "all");
  EXPECT_TRUE(list.items[0].effects.empty());
  EXPECT_EQ(list.items[1].item, "thumb_opposition");
  EXPECT_EQ(list.items[1].device, "zarn_hand_2");
  EXPECT_EQ(list.items[1].effects, (std::vector<std::string>{"moves_device", "needs_operator"}));
  // The same code that `FakeDevice` reports further down, tying the item to the ZH2 hand type.
  EXPECT_EQ(*item_device_type(thumb()), 2U);
}

// Neither case folding nor prefix matching is allowed: a near miss gives null, and so does the
// empty name, rather than falling back to the default item.
TEST(DoctorItems, LookupIsExact) {
  EXPECT_NE(lookup_doctor_item("default"), nullptr);
  EXPECT_EQ(lookup_doctor_item("Thumb_opposition"), nullptr);
  EXPECT_EQ(lookup_doctor_item("thumb"), nullptr);
  EXPECT_EQ(lookup_doctor_item(""), nullptr);
}

// Each bad item differs from `ok` in one respect, so each expected text can come from a single
// rule. Moving the device and declaring preconditions must go together, and both directions are
// tried: `moving` has no preconditions, `told` has some but doesn't move.
TEST(DoctorItems, RegistryFaultsInTheirOrder) {
  const DoctorItem ok{.name = "a"};
  DoctorItem unnamed = ok;
  unnamed.name = "";
  DoctorItem moving = ok;
  moving.name = "m";
  moving.moves_device = true;
  DoctorItem told = ok;
  told.name = "t";
  told.preconditions = {"hold it"};
  struct Case {
    std::vector<DoctorItem> items;
    std::optional<std::string> fault;
  };
  // Item numbers count from zero: in {ok, unnamed} the fault is at #1. The last case holds two
  // faults, an empty name and a duplicate 'a', and expects the empty name to be the one reported.
  const std::vector<Case> cases = {
      {{ok}, std::nullopt},
      {{ok, unnamed}, "item #1 has an empty name"},
      {{ok, ok}, "duplicate item name 'a'"},
      {{moving}, "item 'm' must declare preconditions exactly when it moves the device"},
      {{told}, "item 't' must declare preconditions exactly when it moves the device"},
      {{unnamed, ok, ok}, "item #0 has an empty name"},
  };
  for (const auto& c : cases) EXPECT_EQ(registry_fault(c.items), c.fault);
  // The registry that ships must pass the same rules as the made-up ones, so a badly declared new
  // item fails here.
  EXPECT_EQ(registry_fault(doctor_item_registry()), std::nullopt);
}

// The four combinations of label and serial number. The title joins whichever exist, while the id
// takes one of them in lower case, the serial number first: "zarn_glove" with "ZG1J00AB" gives
// "device_zg1j00ab", and the label serves only when there is no serial number.
TEST(DoctorItems, SectionTitlesAndIds) {
  struct Case {
    std::optional<std::string> label, sn;
    std::string title, id;
  };
  const std::vector<Case> cases = {
      {"zarn_glove", "ZG1J00AB", "zarn_glove: ZG1J00AB", "device_zg1j00ab"},
      {std::nullopt, "ZH2K0001", "Device: ZH2K0001", "device_zh2k0001"},
      {"Generic", std::nullopt, "Generic", "device_generic"},
      {std::nullopt, std::nullopt, "Device", "device"},
  };
  for (const auto& c : cases) {
    const DeviceSection s{.checks = {}, .label = c.label, .sn = c.sn};
    EXPECT_EQ(device_title(s), c.title);
    EXPECT_EQ(device_section_id(s), c.id);
  }
}

// ---- the device slot ----

struct FakeDevice final : device::ConnectedDevice {
  // Just enough of a device to occupy a slot; no test here talks to it.
  std::string serial_number() const override { return "ZH2K0001"; }
  std::uint8_t device_type_code() const override { return 2; }
};

// The slot holds one device, and a lease owns it while the lease lives. A second take in that time
// must be an error, not a wait or a shared device.
TEST(DoctorSlot, SecondTakeFailsAndTheLeaseGivesTheDeviceBack) {
  auto slot = std::make_shared<DeviceSlot>();
  slot->put(std::make_shared<FakeDevice>());
  {
    // The inner block matters: the lease's destructor at its end is what puts the device back, and
    // the checks after the block depend on that having happened.
    auto lease = take_device_lease(slot);
    ASSERT_TRUE(lease);
    auto again = take_device_lease(slot);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "doctor device was already taken");
  }
  // Unlike a lease, this take doesn't return the device, so the second call finds the slot empty.
  // Together the two lines show that the lease gave back exactly one device.
  EXPECT_TRUE(slot->take_if_present());
  EXPECT_FALSE(slot->take_if_present());
}

// An exception from an item's entry must not escape the worker: it becomes an ordinary error with
// a fixed message, without the "boom" text, and the lease still returns the device while the stack
// unwinds.
TEST(DoctorSlot, AThrowingEntryIsAPanicAndTheDeviceIsBack) {
  auto slot = std::make_shared<DeviceSlot>();
  slot->put(std::make_shared<FakeDevice>());
  RecipeContext ctx;
  // The return type is spelled out because the body only throws; it would otherwise be deduced as
  // void and not fit the entry's signature.
  ctx.entry = [](const device::ConnectedDevice&, std::chrono::seconds,
                 const CancelFlag&, const ItemProgress&) -> std::expected<zarn::doctor::ThumbOppositionOutcome, Error> {
    throw std::runtime_error("boom");
  };
  auto r = run_item_on_blocking_thread(slot, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "doctor item task panicked");
  EXPECT_TRUE(slot->take_if_present());
  // Checks the deadline's text alone; no run in this test reaches a time limit.
  EXPECT_EQ(std::string(to_string(RecipeDeadline{})), "diagnostic item timed out");
}

// ---- the default report ----

DefaultItemResult host_only(std::vector<DiagnosisCheck> host) {
  // Leaves the sections empty, so the verdict of such a result rests on the host checks alone.
  DefaultItemResult r;
  r.host_checks = std::move(host);
  return r;
}

// The verdict is the worst status found anywhere in the tree, in the order fail, warn, skip, pass.
// The label says more than the verdict: pass with skip and skip alone are both Skip, but read
// "Partly skipped" and "Skipped".
TEST(DoctorDefaultReport, VerdictsAndSummaries) {
  auto host = [](CheckStatus s) {
    return zarn::doctor::new_check("h", "Host", CheckLayer::env, s, "");
  };
  struct Case {
    std::string name;
    DefaultItemResult result;
    ItemOutcome verdict;
    std::string label;
  };
  // Two statuses in one section, to show that the fail outranks the warn both in the verdict and
  // in the section's own node.
  DefaultItemResult warn_and_fail;
  warn_and_fail.sections.push_back({.checks = {leaf("a", CheckStatus::warn), leaf("b", CheckStatus::fail)},
                                    .label = "zarn_glove", .sn = "ZG1J0001"});
  // A section without checks counts as skipped, whereas a result with neither host checks nor
  // sections passes. The two empty cases must not be merged.
  DefaultItemResult empty_section;
  empty_section.sections.push_back({.checks = {}, .label = std::nullopt, .sn = "ZG1J0001"});
  // A passing group whose finding failed still counts the failure.
  DefaultItemResult hidden_fail = host_only({group("g", "Group", {leaf("x", CheckStatus::pass)})});
  // Added after `group_check` has set the group's status, so the group still says pass. Given in
  // the initial list, this child would have made the group fail and the case would prove nothing
  // about descendants.
  hidden_fail.host_checks[0].children.push_back(leaf("y", CheckStatus::fail));
  const std::vector<Case> cases = {
      {"no checks", {}, ItemOutcome::Pass, "Passed"},
      {"all pass", host_only({host(CheckStatus::pass), host(CheckStatus::pass)}), ItemOutcome::Pass, "Passed"},
      {"one skipped", host_only({host(CheckStatus::pass), host(CheckStatus::skip)}), ItemOutcome::Skip,
       "Partly skipped"},
      {"only skipped", host_only({host(CheckStatus::skip), host(CheckStatus::skip)}), ItemOutcome::Skip, "Skipped"},
      {"warn", host_only({host(CheckStatus::warn), host(CheckStatus::skip)}), ItemOutcome::Warn, "Needs attention"},
      {"warn and fail", warn_and_fail, ItemOutcome::Fail, "Failed"},
      {"empty section", empty_section, ItemOutcome::Skip, "Skipped"},
      {"descendant", hidden_fail, ItemOutcome::Fail, "Failed"},
  };
  for (const auto& c : cases) {
    const auto r = build_default_report(c.result);
    EXPECT_EQ(r.verdict, c.verdict) << c.name;
    EXPECT_EQ(r.summary.label, c.label) << c.name;
    EXPECT_EQ(r.item, "default");
    EXPECT_EQ(r.device, "all");
    EXPECT_FALSE(r.sn);
  }
  const auto r = build_default_report(warn_and_fail);
  ASSERT_EQ(r.checks.size(), 1U);
  // Each section becomes one top-level node whose id and label follow the rules of
  // `SectionTitlesAndIds`, with the checks as its children.
  EXPECT_EQ(r.checks[0].id, "device_zg1j0001");
  EXPECT_EQ(r.checks[0].label, "zarn_glove: ZG1J0001");
  EXPECT_EQ(r.checks[0].status, "fail");
  EXPECT_EQ(build_default_report(empty_section).checks[0].status, "skip");
}

// The same check goes in twice, once as a host check and once inside a section, so its place is
// the only thing that can decide whether the detail is kept. Host nodes come first in the report:
// index 0 is the host's, index 1 the section.
TEST(DoctorDefaultReport, HostNodesDropDetailDeviceNodesKeepIt) {
  DiagnosisCheck with = zarn::doctor::new_check("c", "C", CheckLayer::env, CheckStatus::pass, "");
  with.detail = zarn::doctor::CheckDetail(nlohmann::ordered_json{{"mac", "a4:c3:f0:12:34:56"}});
  DefaultItemResult r = host_only({with});
  r.sections.push_back({.checks = {with}, .label = "zarn_glove", .sn = "ZG1J0001"});
  const auto report = build_default_report(r);
  EXPECT_FALSE(report.checks[0].detail);
  ASSERT_TRUE(report.checks[1].children[0].detail);
}

TEST(DoctorDefaultReport, ErrorTextsSplitIntoMessageAndHint) {
  struct Case {
    std::string text, message;
    std::optional<std::string> hint;
  };
  const std::vector<Case> cases = {
      {"device not found\n💡 Check the cable.", "device not found", "Check the cable."},
      {"device not found", "device not found", std::nullopt},
      {"a\nb", "a\nb", std::nullopt},
      {"", "unknown error", std::nullopt},
  };
  for (const auto& c : cases) {
    auto [message, hint] = split_error_hint(c.text);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(hint, c.hint);
  }
}

TEST(DoctorDefaultReport, NetworkFindingIds) {
  // The counter is shared by all four calls and moves only for texts that name no interface. The
  // first of those gets the bare id, the next one the suffix "_1", so ids stay distinct within a
  // report.
  std::size_t summaries = 0;
  EXPECT_EQ(network_finding_id("eth0 (192.168.1.2/24)", summaries), "env_network_eth0");
  // The name is what stands before the bracket, in lower case, with other characters written as an
  // underscore and their hex code: "-" is 2d and the space 20, so "Wi-Fi 2" becomes "wi" "_2d"
  // "fi" "_20" "2".
  EXPECT_EQ(network_finding_id("Wi-Fi 2 (x)", summaries), "env_network_wi_2dfi_202");
  EXPECT_EQ(network_finding_id("Interface count", summaries), "env_network_summary");
  EXPECT_EQ(network_finding_id("Other", summaries), "env_network_summary_1");
}

TEST(DoctorDefaultReport, NoRecipeCheck) {
  // The type code 1 is printed as two hex digits, 0x01. The caller chooses the status, and the
  // `unsupported` flag is set whichever checks the result carries.
  const auto r = doctor_no_recipe_result("ZG1J0001", 1, CheckStatus::skip);
  ASSERT_EQ(r.checks.size(), 1U);
  EXPECT_TRUE(r.unsupported);
  EXPECT_EQ(r.checks[0].id, "recipe");
  EXPECT_EQ(r.checks[0].label, "connect & diagnose");
  EXPECT_EQ(r.checks[0].layer, CheckLayer::access);
  EXPECT_EQ(r.checks[0].summary, "no diagnostic recipe for device (sn=ZG1J0001, device_id=0x01)");
}

// ---- the active item's report ----

zarn::doctor::OppositionFingerResult finger(std::string name, std::string result, std::string stage) {
  zarn::doctor::OppositionFingerResult f{.finger = std::move(name), .result = std::move(result), .stages = {}};
  // Each finger goes through the three force steps, all given the same stage label here. Four
  // fingers make twelve stages, and index 2 is the 6 N one that later checks look up.
  for (std::uint32_t n : {2U, 4U, 6U}) f.stages.push_back({.label = stage, .force_n = n});
  return f;
}

zarn::doctor::ThumbOppositionOutcome passing_outcome() {
  zarn::doctor::ThumbOppositionOutcome o;
  // The `safe` flag has to be set by hand: without it, four passing fingers still don't make a
  // pass. Other tests copy this outcome and spoil one thing at a time.
  o.safe = true;
  for (const char* n : {"index", "middle", "ring", "pinky"}) o.fingers.push_back(finger(n, "PASS", "COMPLETE"));
  return o;
}

zarn::doctor::RestoreIssue issue(std::string param, zarn::doctor::PriorValues prior) {
  // The prior values passed in should number three, one for each target. The reason is the one
  // reported as "safe state unconfirmed"; a test that needs another overwrites it.
  return {.param = std::move(param), .targets = {0, 1, 2}, .prior = std::move(prior),
          .reason = zarn::doctor::RestoreIssueReason::SkippedUnsafeShutdown};
}

// A pass needs all of it: at least one finger, every finger passed, a confirmed end state and no
// parameter left changed. Fail and Warn share the label "Needs attention", so the verdict must be
// checked as well as the label.
TEST(DoctorActiveReport, VerdictFromFingersAndSafety) {
  using zarn::doctor::OppositionEndReason;
  auto pass = passing_outcome();
  auto failed = pass;
  failed.fingers[1] = finger("middle", "FAIL", "COMPLETE");
  auto not_run = pass;
  not_run.fingers[3] = finger("pinky", "NOT_RUN", "NOT_RUN");
  // All fingers still say PASS here; the unconfirmed end state alone takes the verdict away.
  auto unsafe = pass;
  unsafe.safe = false;
  unsafe.reason = OppositionEndReason::UnsafeEnd;
  // No finger failed because none ran, and that must not count as success.
  auto empty = zarn::doctor::ThumbOppositionOutcome{};
  empty.safe = true;
  auto changed = pass;
  changed.device_changes = std::vector{issue("effort_limit", std::vector<std::optional<float>>{0.5F, 0.5F, 0.5F})};
  changed.device_changes->front().reason = zarn::doctor::RestoreIssueReason::NotVerified;
  struct Case {
    std::string name;
    zarn::doctor::ThumbOppositionOutcome outcome;
    ItemOutcome verdict;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"pass", pass, ItemOutcome::Pass, "Passed"},
      {"fail", failed, ItemOutcome::Fail, "Needs attention"},
      {"not run", not_run, ItemOutcome::Indeterminate, "Not completed"},
      {"unsafe", unsafe, ItemOutcome::Indeterminate, "Not completed"},
      {"no fingers", empty, ItemOutcome::Indeterminate, "Not completed"},
      // A device left changed is no clean pass.
      {"pass, a parameter left changed", changed, ItemOutcome::Warn, "Needs attention"},
  };
  for (const auto& c : cases) {
    const auto r = build_active_item_report(c.outcome, thumb(), "ZH2K0001");
    EXPECT_EQ(r.verdict, c.verdict) << c.name;
    EXPECT_EQ(r.summary.label, c.label) << c.name;
  }
  const auto r = build_active_item_report(failed, thumb(), "ZH2K0001");
  ASSERT_EQ(r.checks.size(), 4U);
  EXPECT_EQ(r.checks[1].id, "finger_middle");
  EXPECT_EQ(r.checks[1].label, "Middle");
  EXPECT_EQ(r.checks[1].status, "fail");
  // Stage ids are built from the finger's id and the force, so "middle" at 6 N gives
  // "finger_middle.stage_6n". Scripts reading the JSON may look nodes up by them.
  EXPECT_EQ(r.checks[1].children[2].id, "finger_middle.stage_6n");
  EXPECT_EQ(r.checks[1].children[2].label, "6 N");
  EXPECT_EQ(build_active_item_report(not_run, thumb(), "S").checks[3].status, "skip");
  EXPECT_EQ(build_active_item_report(unsafe, thumb(), "S").summary.message,
            "The check could not complete because the device safe state could not be confirmed. Contact Zarn "
            "support for assistance.");
}

TEST(DoctorActiveReport, StalledFingersAreNamed) {
  struct Case {
    std::array<bool, 4> stalled;
    std::string fingers;
  };
  // The flags stand for index, middle, ring and pinky in that order. One name takes "finger",
  // several take "fingers" with "and" before the last, and a stall with no flag set still gives a
  // readable sentence.
  const std::vector<Case> cases = {
      {{false, true, true, false}, "the middle and ring fingers"},
      {{true, false, false, false}, "the index finger"},
      {{true, true, false, true}, "the index, middle and pinky fingers"},
      {{false, false, false, false}, "a finger"},
  };
  for (const auto& c : cases) {
    auto o = passing_outcome();
    o.safe = false;
    o.reason = zarn::doctor::OppositionEndReason::FingerStall;
    o.stalled_fingers = c.stalled;
    EXPECT_EQ(build_active_item_report(o, thumb(), "ZH2K0001").summary.message,
              "The check could not complete: " + c.fingers +
                  " did not reach the thumb within 10 seconds. Clear anything blocking the hand and retry. Contact "
                  "Zarn support if the issue continues.");
  }
}

TEST(DoctorActiveReport, EvaluationKindReplacesTheTexts) {
  auto o = passing_outcome();
  // The fingers still decide the verdict and label; this kind swaps the advice for one about the
  // control algorithm.
  o.result_kind = zarn::doctor::OppositionResultKind::Completed;
  const auto r = build_active_item_report(o, thumb(), "ZH2K0001");
  EXPECT_EQ(r.summary.label, "Passed");
  EXPECT_EQ(r.summary.next_action,
            "Check the upstream control algorithm or joint mapping if the result is unexpected.");
}

// Parameters left changed add a note to the summary. What the note advises depends on whether
// `zarn set` can write the parameter: `control_mode` leads to support, the others to a command.
TEST(DoctorActiveReport, UnrestoredParameterNotes) {
  const std::string control =
      "`control_mode` is not settable from the CLI, so contact Zarn support about it.";
  const auto write_back = [](const std::string& sn) {
    return "Write the original values back with `zarn set <param> <value> --sn " + sn +
           "`; they are listed under `Unrestored parameters` (`device_changes` in JSON output).";
  };
  auto alone = passing_outcome();
  alone.device_changes = std::vector{issue("control_mode", std::vector<std::uint8_t>{5, 255, 5})};
  const auto r = build_active_item_report(alone, thumb(), "ZH2K0001");
  EXPECT_EQ(r.summary.message, "The hand completed the thumb opposition check for all four finger groups. The device "
                               "configuration was not fully restored: control_mode. " + control);
  ASSERT_TRUE(r.device_changes);
  EXPECT_EQ(r.device_changes->unrestored[0].reason, "safe state unconfirmed");
  // In a list of control modes, 255 marks a joint whose earlier value isn't known and is shown as
  // null, just as an empty optional is for the other parameters.
  EXPECT_EQ(*r.device_changes->unrestored[0].expected.compact(), "[5,null,5]");

  auto settable = passing_outcome();
  settable.device_changes = std::vector{
      issue("effort_limit", std::vector<std::optional<float>>{0.5F, std::nullopt, 0.5F}),
      issue("mit_params", std::vector<std::optional<zarn::doctor::MitPrior>>{zarn::doctor::MitPrior{3.0F, 0.05F},
                                                                             std::nullopt, std::nullopt})};
  // Without a serial number the command keeps a placeholder for the user to fill in, instead of an
  // empty argument. Both parameters share one note.
  const auto s = build_active_item_report(settable, thumb(), std::nullopt);
  EXPECT_EQ(s.summary.message, "The hand completed the thumb opposition check for all four finger groups. The device "
                               "configuration was not fully restored: effort_limit, mit_params. " + write_back("<SN>"));
  // The floats must print in their short form: 0.05F widened to a double would otherwise show as
  // 0.05000000074505806.
  EXPECT_EQ(*s.device_changes->unrestored[1].expected.compact(), R"([{"kp":3.0,"kd":0.05},null,null])");

  auto cancelled = build_active_item_report(settable, thumb(), "ZH2K0001");
  // Cancelling replaces the verdict and message and drops the checks, but must keep the changed
  // parameters and their note: the hand is still altered, and the user needs the values to write
  // back.
  mark_report_cancelled(cancelled);
  EXPECT_EQ(cancelled.verdict, ItemOutcome::Indeterminate);
  EXPECT_TRUE(cancelled.checks.empty());
  EXPECT_TRUE(cancelled.device_changes);
  EXPECT_EQ(cancelled.summary.message, "The check was cancelled by Ctrl+C. The device configuration was not fully "
                                       "restored: effort_limit, mit_params. " + write_back("ZH2K0001"));
}

TEST(DoctorActiveReport, VariantsOfRunsWithoutOutcome) {
  struct Case {
    report::ItemReport r;
    ItemOutcome verdict;
    std::string label, message;
  };
  const std::vector<Case> cases = {
      {build_failed_item_report(thumb(), "ZH2K0001"), ItemOutcome::Indeterminate, "Not completed",
       "The check could not run to completion. Contact Zarn support for assistance."},
      {build_not_supported_report(thumb(), "ZH2K0001"), ItemOutcome::Unsupported, "Not supported",
       "Item 'thumb_opposition' is not supported on the connected device."},
      {build_hand_side_report(thumb(), "ZH2X0001"), ItemOutcome::Indeterminate, "Not completed",
       "The hand side could not be determined from the requested serial number."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.verdict, c.verdict);
    EXPECT_EQ(c.r.summary.label, c.label);
    EXPECT_EQ(c.r.summary.message, c.message);
    // These reports come from runs that produced no outcome, so they carry no checks and claim no
    // parameter changes. The device named is the one the item is meant for.
    EXPECT_TRUE(c.r.checks.empty());
    EXPECT_FALSE(c.r.device_changes);
    EXPECT_EQ(c.r.device, "zarn_hand_2");
  }
}

// ---- the human text ----

std::string tree(const DiagnosisCheck& check, std::size_t depth, bool verbose) {
  std::string out;
  // Rendered as the last sibling with no prefix, hence the "└─" connector in the texts expected at
  // depth 1 and none at depth 0.
  render_check_item(check_node(check, false), "", true, depth, verbose, out);
  return out;
}

TEST(DoctorText, CheckTreesShowWhatTheyShould) {
  NoColor no_color;
  const auto mixed = group("g", "Group", {leaf("Good", CheckStatus::pass, "fine"), leaf("Bad", CheckStatus::fail, "broken")});
  auto passing_with_failures = group("p", "Passing", {leaf("Bad", CheckStatus::fail)});
  // Forces the contradiction that `group_check` would not produce, a passing group with a failing
  // child, to show that below the top level the node's own status decides whether its children are
  // shown.
  passing_with_failures.status = CheckStatus::pass;
  auto tipped = with_fix(leaf("Tipped", CheckStatus::warn, "careful"), "do this");
  struct Case {
    std::string name;
    DiagnosisCheck check;
    std::size_t depth;
    bool verbose;
    std::string text;
  };
  // At depth 0 all children appear. Deeper, without verbose, a failing node shows just its failing
  // children. A tip is indented to line up under its node's text, so it moves three columns when
  // there is a connector.
  const std::vector<Case> cases = {
      {"pass at depth 1 hides its failing children", passing_with_failures, 1, false, "└─ ✔ Passing\n"},
      {"fail at depth 1 shows only failing children", mixed, 1, false,
       "└─ ✘ Group\n   └─ ✘ Bad: broken\n"},
      {"verbose shows all", mixed, 1, true, "└─ ✘ Group\n   ├─ ✔ Good: fine\n   └─ ✘ Bad: broken\n"},
      {"top level shows all", group("t", "Top", {leaf("A", CheckStatus::pass), leaf("B", CheckStatus::skip, "n/a")}),
       0, false, "~ Top\n├─ ✔ A\n└─ ~ B: n/a\n"},
      {"tip after the children", tipped, 0, false, "! Tipped: careful\nTip: do this\n"},
      {"tip under a connector", tipped, 1, false, "└─ ! Tipped: careful\n   Tip: do this\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(tree(c.check, c.depth, c.verbose), c.text) << c.name;
}

// One input for four goldens, the plain and verbose texts and both JSON forms; any change here
// must be carried into all of them. It mixes every status, a section without a serial number, a
// tip and a detail.
DefaultItemResult sample_checkup() {
  DefaultItemResult r;
  r.host_checks.push_back(with_summary(
      group("env_software", "Software",
            {leaf("CLI", CheckStatus::pass, "1.4.0 (up to date)"), leaf("SDK", CheckStatus::skip, "not installed")}),
      ""));
  // `group` always uses the device layer, so a host group needs its layer set afterwards.
  r.host_checks.back().layer = CheckLayer::env;
  r.host_checks.push_back(zarn::doctor::new_check("env_system", "System", CheckLayer::env, CheckStatus::pass,
                                                  "Debian 12 (supported)"));
  r.sections.push_back({.checks = {zarn::doctor::new_check("device_discovery", "Device discovery", CheckLayer::device,
                                                           CheckStatus::pass, "2 device(s) found")},
                        .label = "Generic", .sn = std::nullopt});
  DiagnosisCheck emf = group("emf_disconnect", "EMF disconnect check",
                             {leaf("Thumb", CheckStatus::pass), leaf("Index", CheckStatus::fail, "RX row low")});
  // The detail sits on a section's check and not on a host check, since the report drops the
  // latter's.
  emf.detail = zarn::doctor::CheckDetail(nlohmann::ordered_json{{"sampled_frames", 100}});
  r.sections.push_back({.checks = {emf, with_fix(leaf("tactile dead-pixel check", CheckStatus::warn, "1 dead pixel"),
                                                 "Verify via the tactile matrix in zarn viz")},
                        .label = "zarn_glove", .sn = "ZG1J0001"});
  r.sections.push_back({.checks = {zarn::doctor::new_check("recipe", "connect & diagnose", CheckLayer::access,
                                                           CheckStatus::skip, "not attempted: no diagnostic recipe")},
                        .label = "zarn_hand_2", .sn = "ZH2K0001"});
  return r;
}

TEST(DoctorText, WholeDefaultReport) {
  NoColor no_color;
  EXPECT_EQ(doctor_report_text(sample_checkup(), false), golden("default_report.txt"));
  EXPECT_EQ(doctor_report_text(sample_checkup(), true), golden("default_report_verbose.txt"));
  DefaultItemResult devices_only = sample_checkup();
  devices_only.host_checks.clear();
  // `rfind` from position 0 is a starts-with test: without host checks the text must open directly
  // with the first section's heading, with nothing before it.
  EXPECT_EQ(doctor_report_text(devices_only, false).rfind("══════ Generic ══════\n", 0), 0U);
}

TEST(DoctorText, ItemReport) {
  NoColor no_color;
  auto o = passing_outcome();
  o.fingers[2] = finger("ring", "FAIL", "COMPLETE");
  // Combined with the failed finger, message and warning, this puts the optional parts of an item
  // report into a single golden, which fixes their order.
  o.device_changes = std::vector{issue("control_mode", std::vector<std::uint8_t>{5, 255, 5})};
  o.message = "joint_states feedback is stale";
  o.warnings = {"device teardown could not be verified"};
  EXPECT_EQ(item_report_text(build_active_item_report(o, thumb(), "ZH2K0001")), golden("active_report.txt"));
  EXPECT_EQ(item_report_text(build_hand_side_report(thumb(), "ZH2X0001")), golden("hand_side_report.txt"));
}

TEST(DoctorJson, DefaultAndActiveReports) {
  const auto checkup = build_default_report(sample_checkup());
  auto o = passing_outcome();
  // Uses `mit_params`, whose values are objects, where the text golden uses the plain numbers of
  // `control_mode`.
  o.device_changes = std::vector{issue("mit_params", std::vector<std::optional<zarn::doctor::MitPrior>>{
                                                         zarn::doctor::MitPrior{3.0F, 0.05F}, std::nullopt, std::nullopt})};
  o.message = "joint_states feedback is stale";
  o.warnings = {"device teardown could not be verified"};
  const auto active = build_active_item_report(o, thumb(), "ZH2K0001");
  // `json_text` returns no final line break, while the golden files end with one.
  EXPECT_EQ(*report::json_text(checkup, OutputMode::Json) + "\n", golden("default_report.json"));
  EXPECT_EQ(*report::json_text(checkup, OutputMode::Jsonl) + "\n", golden("default_report.jsonl"));
  EXPECT_EQ(*report::json_text(active, OutputMode::Json) + "\n", golden("active_report.json"));
}

}  // namespace
}  // namespace doctor_report_test
}  // namespace zarn::cli::doctor
