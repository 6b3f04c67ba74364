// The upgrade's own output: the confirmation prompt, the plan preview, the result summary and the small texts
// they are made of.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "commands/upgrade/identity.hpp"
#include "commands/upgrade/preview.hpp"
#include "commands/upgrade/progress.hpp"
#include "commands/upgrade/prompt.hpp"
#include "commands/upgrade/summary.hpp"
#include "console/style.hpp"
#include "pty.hpp"
#include "std_streams.hpp"
#include "zarn/core/json/value.hpp"

namespace zarn::cli::upgrade {
namespace upgrade_output_test {  // its own names in the unity unit it shares
namespace {

using test::with_std_streams;
using Captured = test::StdStreams;

TEST(ConfirmProceed, OnlyYesProceedsAndEverythingGoesToStandardError) {
  const std::vector<std::string> lines{"firmware: 0.13.0", "  ZG1J0001 (0.12.0 → 0.13.0)"};
  struct Case {
    std::string input;
    bool proceeds;
  };
  // Case and surrounding blanks do not matter, but the answer must be the whole line: "yes please"
  // is a no. End of input without an answer is a no as well, and with "y\nmore\n" the first line
  // decides.
  for (const Case& c : {Case{"Yes\n", true}, Case{" y \n", true}, Case{"YES", true}, Case{"\n", false},
                        Case{"n\n", false}, Case{"yes please\n", false}, Case{"", false}, Case{"y\nmore\n", true}}) {
    // A default-made expected<void> already holds success, so a refusal shows up here because
    // confirm_proceed returned an Error.
    std::expected<void, Error> answer;
    const auto io = with_std_streams(c.input, [&] { answer = confirm_proceed(lines); });
    EXPECT_EQ(answer.has_value(), c.proceeds) << '"' << c.input << '"';
    if (!c.proceeds) {
      EXPECT_EQ(answer.error().alternate(), "aborted") << '"' << c.input << '"';
    }
    EXPECT_EQ(io.out, "");
    EXPECT_EQ(io.err, "firmware: 0.13.0\n  ZG1J0001 (0.12.0 → 0.13.0)\n\nproceed? [y/N] ");
  }
}

std::string golden_path(std::string_view name) { return std::string(ZARN_CLI_GOLDEN_DIR) + "/" + std::string(name); }

// Compares the text with a stored file. With ZARN_UPDATE_GOLDEN set and not empty, the file is
// written first and then read back. The writing stream is a temporary that closes at the end of
// its statement, so the reader sees the complete file. A file that cannot be opened reads as empty
// text.
void expect_golden(std::string_view name, const std::string& text) {
  const std::string path = golden_path(name);
  if (const char* update = std::getenv("ZARN_UPDATE_GOLDEN"); update != nullptr && *update != '\0') {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(text, golden.str()) << "rerun with ZARN_UPDATE_GOLDEN=1 after a deliberate change of " << name;
}

// Dereferences the parse result without a check, so it must be given valid JSON, as the literals
// in these tests are.
core::json::Value json(std::string_view text) { return *core::json::parse(text); }

// Fills what the preview needs of a package; release date and notes are left for the test to set
// in the manifest.
report::FirmwareInfo firmware(std::string version, std::string sha, std::uint64_t size) {
  report::FirmwareInfo f;
  f.version = std::move(version);
  f.sha256 = std::move(sha);
  f.file_size = size;
  return f;
}

PlanStep step(std::string sn, std::optional<std::string> before, report::FirmwareInfo f, bool downgrade = false) {
  // Worked out before the serial number is moved into the step, as sn would no longer hold it by
  // the time the hand field is initialized.
  const bool hand = sn.starts_with("ZH");
  return PlanStep{.sn = std::move(sn), .identity = {}, .firmware = std::move(f), .before = std::move(before),
                  .downgrade = downgrade, .transition_target = {}, .requires_at_least = {}, .hand = hand};
}

// Colours off, as under NO_COLOR.
class NoColor : public ::testing::Test {
 protected:
  void SetUp() override {
    console::set_colors_for_tests(console::Stream::Stdout, false);
    console::set_colors_for_tests(console::Stream::Stderr, false);
  }
  // Colours are switched back on for both streams, since the setting belongs to the process and
  // would otherwise carry over into later tests.
  void TearDown() override {
    console::set_colors_for_tests(console::Stream::Stdout, true);
    console::set_colors_for_tests(console::Stream::Stderr, true);
  }
};

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST_F(NoColor, ThePreviewListsEachPackageOnceAndEachDeviceWithItsVersions) {
  auto latest = firmware("0.13.0", "aa11", 1536);
  latest.manifest.release_date = "2025-03-01T08:00:00Z";
  latest.manifest.release_notes =
      json(R"({"en-US":{"update_description":"**What's new**\n- Faster grip calibration\n- More"}})");
  auto hand_fw = firmware("0.13.0", "bb22", 1048576);
  hand_fw.manifest.release_date = "2025-03-02";
  hand_fw.manifest.release_notes = json(R"({"en-US":{"update_description":"**Only a heading**"}})");
  auto transition = firmware("0.12.0", "cc33", 999);
  transition.manifest.release_date = "2024-12-01T00:00:00Z";
  // One plan for each form of the preview: a known version before, an unknown one, a glove with
  // two steps, a device with nothing to flash and a downgrade. The package 0.13.0 with digest aa11
  // occurs in three plans but is to be listed once.
  std::vector<DevicePlan> plans{
      {step("ZG1J0001", "0.12.5", latest)},
      {step("ZG1J0002", std::nullopt, latest)},
      {step("ZG1J0003", "0.11.2", transition), step("ZG1J0003", "0.11.2", latest)},
      {},
      {step("ZH2K0004", "0.14.0", hand_fw, true)},
  };
  // step() leaves the transition target empty, so the step that leads to 0.12.0 is marked here.
  plans[2][0].transition_target = "0.12.0";
  expect_golden("upgrade_preview.txt", joined(upgrade_plan_preview(plans)));
}

TEST_F(NoColor, CatalogTextsAreShownWithTheirControlCharactersEscaped) {
  auto f = firmware("0.13.0", "aa", 10);
  f.manifest.release_date = "2025\x1b[2J";
  f.manifest.release_notes = json(R"({"en-US":{"update_description":"- ring\u0007"}})");
  const std::vector<DevicePlan> plans{{step("ZG1J0001", "0.12.0\r", f)}};
  EXPECT_EQ(upgrade_plan_preview(plans),
            (std::vector<std::string>{"firmware: 0.13.0 (10 B, released 2025\\x1b[2J)", "  - ring\\x07", "",
                                      "device(s) to upgrade (1):", "  ZG1J0001 (0.12.0\\x0d → 0.13.0)"}));
}

// A hand below firmware 2.7 speaks Zenoh on port 7447, from 2.7 on the plain protocol: a flash across 2.7, either
// way, says the hand comes back on the other road; a glove's versions never change its road.
TEST_F(NoColor, APlanAcross27SaysTheRoadChanges) {
  struct Row {
    const char* sn;
    const char* before;
    const char* after;
    const char* road;  // the line under the device's, none when nothing changes
  };
  // Both directions across 2.7 are covered, then pairs that stay on one side. In 2.6.9 to 2.6.12
  // the last number grows but the hand stays below 2.7, and 2.7.0 itself already counts as the
  // newer side. The glove crosses 2.7 and still gets no line.
  const Row rows[] = {
      {"ZH2K0001", "2.6.9", "2.8.1", "    road changes: Zenoh on port 7447 → UDP on the hand's own port (reconnected after the reboot)"},
      {"ZH2K0001", "2.8.1", "2.6.9", "    road changes: UDP → Zenoh on port 7447 (reconnected after the reboot)"},
      {"ZH2K0001", "2.6.9", "2.6.12", nullptr},
      {"ZH2K0001", "2.7.0", "2.8.1", nullptr},
      {"ZG1J0001", "0.11.0", "2.8.1", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.sn) + " " + r.before + " -> " + r.after);
    const std::vector<DevicePlan> plans{{step(r.sn, r.before, firmware(r.after, "aa", 10))}};
    const auto lines = upgrade_plan_preview(plans);
    // Checked with an ASSERT because back() on an empty list is undefined. With a single device in
    // the plan, its road line is the last line of the preview.
    ASSERT_GE(lines.size(), 1u);
    if (r.road) {
      EXPECT_EQ(lines.back(), r.road);
    } else {
      EXPECT_EQ(lines.back().find("road changes"), std::string::npos) << lines.back();
    }
  }
}

report::UpgradeRow row(std::string sn, std::string status) {
  report::UpgradeRow r;
  r.sn = std::move(sn);
  r.status = std::move(status);
  return r;
}

TEST_F(NoColor, TheSummaryCountsTheRowsAndShowsDetailOnlyWhenThereIsSome) {
  auto ok1 = row("ZG1J0001", "ok");
  ok1.firmware_before = "0.12.0";
  ok1.firmware_after = "0.13.0";
  ok1.duration_s = 42;
  auto ok2 = row("ZG1J0002", "ok");
  auto skipped = row("ZH2K0003", "skipped");
  skipped.firmware_before = "0.13.0";
  // The first summary has no note or error in any row, so it should show the counts without
  // detail; the second has a note, an error and a row with both.
  Captured plain;
  std::expected<bool, Error> any_failed;
  plain = with_std_streams("", [&] { any_failed = emit_upgrade_summary(OutputMode::Human, std::vector{ok1, ok2, skipped}); });
  ASSERT_TRUE(any_failed);
  EXPECT_FALSE(*any_failed);

  auto note = skipped;
  note.note = "already on 0.13.0";
  auto failed = row("ZG1X9999", "failed");
  failed.error = "no device found";
  auto both = row("ZG1J0005", "failed");
  both.error = "flash failed";
  both.note = "retry\x1b";
  Captured detail;
  detail = with_std_streams("", [&] { any_failed = emit_upgrade_summary(OutputMode::Human, std::vector{note, failed, both}); });
  // Two separate questions: whether the summary could be written at all, and then, in the value,
  // whether any row had failed.
  ASSERT_TRUE(any_failed);
  EXPECT_TRUE(*any_failed);

  Captured skipped_only;
  skipped_only = with_std_streams("", [&] { any_failed = emit_upgrade_summary(OutputMode::Human, std::vector{note}); });
  EXPECT_TRUE(skipped_only.out.starts_with("0 upgraded, 1 skipped (1 device(s))\n")) << skipped_only.out;
  EXPECT_TRUE(plain.out.starts_with("2 upgraded, 1 skipped (3 device(s))\n")) << plain.out;
  expect_golden("upgrade_summary.txt", plain.out + "\n" + detail.out);
}

TEST(UpgradeSummary, TheJsonModesPrintTheRecordAsTheCatalogGaveIt) {
  auto r = row("ZG1J0001", "skipped");
  r.note = "already on 0.13.0\x1b";
  std::expected<bool, Error> any_failed;
  const auto lines = with_std_streams("", [&] { any_failed = emit_upgrade_summary(OutputMode::Jsonl, std::vector{r}); });
  EXPECT_EQ(lines.out,
            "{\"devices\":[{\"sn\":\"ZG1J0001\",\"status\":\"skipped\",\"firmware_before\":null,\"firmware_expected\":"
            "null,\"firmware_after\":null,\"duration_s\":null,\"note\":\"already on 0.13.0\\u001b\",\"error\":null}]}\n");
  // Json prints the same record indented by two blanks, whereas Jsonl above puts it on a single
  // line.
  const auto pretty = with_std_streams("", [&] { any_failed = emit_upgrade_summary(OutputMode::Json, std::vector{r}); });
  EXPECT_TRUE(pretty.out.starts_with("{\n  \"devices\": [\n    {\n      \"sn\": \"ZG1J0001\",\n")) << pretty.out;
  ASSERT_TRUE(any_failed);
  EXPECT_FALSE(*any_failed);
}

TEST(HumanBytes, BelowAKibibyteInBytesThenTwoDecimals) {
  EXPECT_EQ(human_bytes(999), "999 B");
  EXPECT_EQ(human_bytes(1023), "1023 B");
  // 1536 / 1024 is 1.5, shown with two decimals. 1048576 is 1024 * 1024 and so moves on to the
  // next unit, while 1023 is still given in plain bytes.
  EXPECT_EQ(human_bytes(1536), "1.50 KiB");
  EXPECT_EQ(human_bytes(1048576), "1.00 MiB");
}

TEST(ReleaseNoteSummary, TheFirstLineThatIsNoHeading) {
  struct Case {
    std::string notes;
    std::optional<std::string> expected;
  };
  // A line wholly in bold is a heading and is passed over, as are blank lines. The markers at the
  // start of the chosen line are dropped up to the first other character, so "*- * Trimmed" keeps
  // its second star. A line of markers alone gives an empty text, which is not the same as having
  // no summary. Notes without an en-US text give none.
  const Case cases[] = {
      {R"({"en-US":{"update_description":"**Highlights**\n- Faster grip calibration\n- Other"}})",
       "Faster grip calibration"},
      {R"({"en-US":{"update_description":"**Only a heading**"}})", std::nullopt},
      {R"({"de-DE":{"update_description":"- Schneller"}})", std::nullopt},
      {R"({"en-US":{"update_description":7}})", std::nullopt},
      {R"({"en-US":{"update_description":"\n   \n*- * Trimmed  \n"}})", "* Trimmed"},
      {R"({"en-US":{"update_description":"--"}})", ""},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(release_note_summary(json(c.notes)), c.expected) << c.notes;
}

TEST(FirmwareStatusLabel, ComparesVersionsNumerically) {
  using O = std::optional<std::string>;
  // As numbers 2 is less than 10, although as text "1.2.3" would sort after "1.10.0". A leading v
  // makes no difference, and a version that is absent, empty or not numeric makes the label
  // unknown.
  EXPECT_EQ(firmware_status_label(O("1.2.3"), O("1.10.0")), "update available");
  EXPECT_EQ(firmware_status_label(O("v1.10.0"), O("1.10.0")), "up to date");
  EXPECT_EQ(firmware_status_label(O("1.10.1"), O("1.10.0")), "ahead");
  EXPECT_EQ(firmware_status_label(std::nullopt, O("1.10.0")), "unknown");
  EXPECT_EQ(firmware_status_label(O("1.2.3"), std::nullopt), "unknown");
  EXPECT_EQ(firmware_status_label(O(""), O("1.0.0")), "unknown");
  EXPECT_EQ(firmware_status_label(O("nightly"), O("1.0.0")), "unknown");
}

// Standard output and error on one terminal, as an operator's shell has them.
class OnATerminal : public NoColor {
 protected:
  void SetUp() override {
    NoColor::SetUp();
    ASSERT_TRUE(pty.ok());
    // Flushed before the descriptors are switched, so that text already buffered goes to the
    // original output and does not appear on the terminal under test.
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out = ::dup(1);
    saved_err = ::dup(2);
    ::dup2(pty.io().out, 1);
    ::dup2(pty.io().out, 2);
  }
  // Puts the original descriptors back while the terminal still exists, then closes the copies. If
  // SetUp() stopped before the copies were made, they are still -1, and dup2 and close then fail
  // without changing anything.
  void TearDown() override {
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
    NoColor::TearDown();
  }
  test::Pty pty;
  int saved_out = -1;
  int saved_err = -1;
};

TEST_F(OnATerminal, TheUpgradeBarShowsItsPercentageClampedAndClearsItsLine) {
  {
    auto bar = upgrade_progress_bar(false, "ZH2K0001");
    EXPECT_TRUE(bar.drawing());
    ASSERT_TRUE(pty.wait_for("ZH2K0001: preparing [------------------------------] 0%"));
    // A percentage above the range is drawn as 100. Changing the message afterwards keeps the bar
    // where it was.
    set_upgrade_percent(bar, 150);
    ASSERT_TRUE(pty.wait_for("ZH2K0001: preparing [##############################] 100%"));
    bar.set_message("ZH2K0001: writing");
    ASSERT_TRUE(pty.wait_for("ZH2K0001: writing [##############################] 100%"));
  }
  ASSERT_TRUE(pty.wait_for("\x1b[2K", 4));
  // When the bar goes out of scope it returns to the start of the line and erases it, so the next
  // output does not land behind a leftover bar.
  EXPECT_TRUE(pty.settled().ends_with("100%\r\x1b[2K"));
}

TEST_F(OnATerminal, AHiddenUpgradeBarWritesNothing) {
  {
    // A machine-readable output mode hides the bar even though standard error is a terminal here.
    auto bar = upgrade_progress_bar(is_machine(OutputMode::Json), "ZG1J0001");
    set_upgrade_percent(bar, -4);
    EXPECT_FALSE(bar.drawing());
  }
  // Silence cannot be waited for, so the test writes a word of its own. When that word has arrived
  // and is all there is, the bar wrote nothing.
  std::fputs("end", stderr);
  std::fflush(stderr);
  ASSERT_TRUE(pty.wait_for("end"));
  EXPECT_EQ(pty.settled(), "end");
}

TEST(UpgradeBar, OutsideATerminalItWritesNothing) {
  const auto io = with_std_streams("", [] {
    // The bar is not asked to hide, but the captured standard error is no terminal, and that alone
    // keeps it from drawing.
    auto bar = upgrade_progress_bar(false, "ZG1J0001");
    set_upgrade_percent(bar, 50);
    EXPECT_FALSE(bar.drawing());
  });
  EXPECT_EQ(io.err, "");
  EXPECT_EQ(io.out, "");
}

}  // namespace
}  // namespace upgrade_output_test
}  // namespace zarn::cli::upgrade
