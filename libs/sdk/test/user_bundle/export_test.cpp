// Export from a home of the test's own, read back by outside readers.
#include <gtest/gtest.h>

#include "user_bundle/support.hpp"
#include "zarn/sdk/user_bundle/export.hpp"

namespace zarn::sdk {
namespace export_test {  // its own names in the unity unit it shares
namespace {

using test::BundleHome;
namespace fs = std::filesystem;

// The four serials sort in the order of their names, and the expected reports below list the
// devices in that order.
constexpr std::string_view kA = "ZG1J000000000001", kB = "ZG1J000000000002", kC = "ZG1J000000000003", kD = "ZG1J000000000004";

// The entry names of a zip, in archive order, as python's zipfile reads them.
std::string zip_names(const fs::path& zip) {
  // The print call ends its output with a newline, which is why the expected name lists end in one
  // too.
  return test::python("import sys, zipfile; print(\",\".join(zipfile.ZipFile(sys.argv[1]).namelist()))", {zip.string()});
}

// Renders one status per line as component, device, state and reason, with "-" for an absent
// device or reason. Paths are left out because they depend on the test's home; the tests compare
// them one by one where they matter.
std::string component_lines(const std::vector<BundleComponentStatus>& statuses) {
  std::string out;
  for (const auto& s : statuses) {
    out += s.component + " " + s.device.value_or("-") + " " + std::string(to_string(s.state)) + " " +
           (s.reason ? std::string(to_string(*s.reason)) : "-") + "\n";
  }
  return out;
}

class BundleExport : public BundleHome {
 protected:
  void SetUp() override { user_ = create_user("Ann", std::nullopt, std::nullopt).value(); }

  // Two devices with data, one with only another parameter, one with a text sensitivity and a run.
  void write_devices() {
    const auto& id = user_.user_id;
    // Left hand only, so the right one has to be reported as missing.
    write_hand_model(id, Handedness::Left, "<robot name='left'/>");
    write_model(id, kA);
    write_params(id, kA, "[algorithms.tactile_binary]\nsensitivity = 1.25\n");
    // Four candidates for the newest run. run_c lacks step 4 and run_z.partial has a staging name,
    // and both sort after run_b, so picking the greatest name alone would give the wrong answer.
    // The expected choice is run_b.
    write_run(id, kA, "run_a");
    write_run(id, kA, "run_b");
    write_run(id, kA, "run_c", {1, 2, 3});
    write_run(id, kA, "run_z.partial");
    // This model is expected in the report as incomplete_pair, and none of its files in the
    // archive.
    write_model(id, kB, false);
    write_params(id, kB, "[algorithms.tactile_binary]\nsensitivity = 2\n");
    write_params(id, kC, "[algorithms.other]\nvalue = 3\n");
    // A sensitivity given as text is not a number: the device is still exported for its run, but
    // its parameter counts as param_missing.
    write_params(id, kD, "[algorithms.tactile_binary]\nsensitivity = \"high\"\n");
    write_run(id, kD, "run_1");
  }

  // Derived from home_, a base class member that is already constructed when this initializer
  // runs. The fixture does not create the "out" directory, so a successful export has to make it.
  fs::path out_ = home_.path() / "out" / "ann.zip";
  UserInfo user_;
};

// One hand model is enough for an export. The absent one is reported as missing and does not make
// the call fail.
TEST_F(BundleExport, LeftModelOnly) {
  write_hand_model(user_.user_id, Handedness::Left, "<robot name='left'/>");
  const auto report = export_user_data(user_.user_id, out_).value();
  EXPECT_EQ(report.bundle_path, out_.string());
  EXPECT_EQ(report.display_name, "Ann");
  EXPECT_TRUE(report.devices.empty());
  EXPECT_EQ(component_lines(report.components),
            "hand_model.left - present -\nhand_model.right - missing file_missing\n");
  // On export a component's path is the source file in the user's tree, not the entry name in the
  // archive.
  EXPECT_EQ(report.components[0].path, user_hand_model_path(user_.user_id, Handedness::Left)->string());
  EXPECT_EQ(zip_names(out_), "manifest.json,user/hand-models/left_hand.urdf\n");
  EXPECT_EQ(test::file_mode(out_), 0600u);
  // unzip -t reads every entry and checks its CRC. A failing command gives an empty string, on
  // which substr(0, 9) is still valid and simply compares unequal.
  EXPECT_EQ(test::command_output("unzip -tq '" + out_.string() + "'").substr(0, 9), "No errors");
}

// A parameter other than the tactile sensitivity does not count as calibration data. The refusal
// must come before anything is created, so even the parent directory of the target stays absent.
TEST_F(BundleExport, NothingToExportWritesNothing) {
  write_params(user_.user_id, kC, "[algorithms.other]\nvalue = 3\n");
  const auto r = export_user_data(user_.user_id, out_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "no calibration data found for user Ann");
  EXPECT_FALSE(fs::exists(out_.parent_path()));
}

TEST_F(BundleExport, PacksTheNewestCompleteRunAndReportsEveryComponent) {
  write_devices();
  // The archive goes to "out", beside .zarn, so comparing this snapshot afterwards shows that the
  // export only read the user's tree.
  const auto before = test::tree_of(home_.path() / ".zarn");
  const auto report = export_user_data(user_.user_id, out_).value();
  EXPECT_EQ(test::tree_of(home_.path() / ".zarn"), before);
  // kC is left out altogether: its one parameter is not part of a bundle.
  EXPECT_EQ(report.devices, (std::vector<std::string>{std::string(kA), std::string(kB), std::string(kD)}));
  // A run that is missing with no reason, as for kB, means that the device has no run at all. The
  // incomplete pairs and the text sensitivity carry a reason because something was found there.
  EXPECT_EQ(component_lines(report.components),
            "hand_model.left - present -\n"
            "hand_model.right - missing file_missing\n"
            "tactile.model ZG1J000000000001 present -\n"
            "tactile.params ZG1J000000000001 present -\n"
            "tactile.run ZG1J000000000001 present -\n"
            "tactile.model ZG1J000000000002 missing incomplete_pair\n"
            "tactile.params ZG1J000000000002 present -\n"
            "tactile.run ZG1J000000000002 missing -\n"
            "tactile.model ZG1J000000000004 missing incomplete_pair\n"
            "tactile.params ZG1J000000000004 missing param_missing\n"
            "tactile.run ZG1J000000000004 present -\n");
  // Index 4 is the first device's run: two hand model lines come first, then its model and its
  // parameters.
  EXPECT_EQ(report.components[4].path, (*tactile_calibration_data_dir(user_.user_id, kA) / "run_b").string());

  // The expected archive order: the manifest, the hand models, then device by device the model
  // files and the bags in step order. kB adds no entry, since its sensitivity travels inside the
  // manifest.
  std::string names = "manifest.json,user/hand-models/left_hand.urdf";
  for (auto f : {"contact.safetensors", "contact.npz", "contact.json"}) names += ",devices/ZG1J000000000001/tactile/" + std::string(f);
  for (auto [sn, run] : {std::pair{kA, "run_b"}, std::pair{kD, "run_1"}}) {
    for (int k = 1; k <= 4; ++k)
      names += ",devices/" + std::string(sn) + "/tactile-runs/" + run + "/step" + std::to_string(k) + "_a.bag";
  }
  EXPECT_EQ(zip_names(out_), names + "\n");
  EXPECT_EQ(test::command_output("unzip -tq '" + out_.string() + "'").substr(0, 9), "No errors");
  // Every entry DEFLATE-compressed and dated 1980-01-01 00:00.
  const std::string listing = test::command_output("zipinfo '" + out_.string() + "'");
  std::size_t entries = 0;
  // Walks the listing line by line; each pass starts one past the previous newline.
  for (std::size_t at = 0, end; (end = listing.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = listing.substr(at, end - at);
    // Header and summary lines name none of these entries and are skipped, so only real entries
    // are counted and checked.
    if (line.find(" devices/") == std::string::npos && line.find(" user/") == std::string::npos &&
        line.find(" manifest.json") == std::string::npos)
      continue;
    ++entries;
    EXPECT_NE(line.find(" defN 80-Jan-01 00:00 "), std::string::npos) << line;
  }
  // One manifest, one hand model, three contact files and four bags for each of two runs: 1 + 1 +
  // 3 + 4 + 4 = 13. The count also keeps the loop above from passing on an empty listing.
  EXPECT_EQ(entries, 13u) << listing;

  // Written with sys.stdout.write instead of print, which would add a newline and spoil the check
  // of the last character at the end.
  const std::string text = test::python(
      "import sys, zipfile; sys.stdout.write(zipfile.ZipFile(sys.argv[1]).read(\"manifest.json\").decode())",
      {out_.string()});
  const auto m = read_bundle_manifest(text).value();
  ASSERT_EQ(m.devices.size(), 3u);
  EXPECT_EQ(m.owner.sdk_user_id, user_.user_id);
  EXPECT_EQ(m.devices[0].tactile.params.sensitivity, 1.25);
  ASSERT_EQ(m.devices[0].tactile.runs.size(), 1u);
  EXPECT_EQ(m.devices[0].tactile.runs[0].name, "run_b");
  EXPECT_EQ(m.devices[0].tactile.runs[0].source_user_id, user_.user_id);
  EXPECT_EQ(m.devices[0].bags.size(), 4u);
  EXPECT_EQ(m.devices[0].bags[0].frames, 2u);
  EXPECT_TRUE(m.devices[0].tactile.model.json_sha256);
  // kB's file says 2, an integer, yet the manifest must spell it as a floating point number.
  EXPECT_NE(text.find("\"sensitivity\": 2.0"), std::string::npos);
  // Index 2 is kD, whose text sensitivity must not reach the manifest as a number.
  EXPECT_FALSE(m.devices[2].tactile.params.sensitivity);
  EXPECT_NE(text.back(), '\n');
}

// Bundles of unchanged data may differ in their creation time and nothing else. The first half
// pins that time and compares whole files; the second runs the public export twice and masks it.
TEST_F(BundleExport, UnchangedDataPacksToTheSameBytes) {
  write_devices();
  std::vector<std::string> bytes;
  for (int i = 0; i < 2; ++i) {
    // Collected afresh on each pass, so an unstable order of devices or files would show up as
    // well, not just an unstable zip writer.
    auto bundle = collect_user_bundle(user_).value();
    bundle.manifest.created_at = "2026-01-01T00:00:00+00:00";
    const fs::path path = home_.path() / ("b" + std::to_string(i) + ".zip");
    ASSERT_TRUE(write_bundle_zip(path, bundle.manifest, bundle.files));
    bytes.push_back(test::read_text(path).value());
  }
  EXPECT_EQ(bytes[0], bytes[1]);

  // Two whole exports, read by python's zipfile: the same entries with the same bytes, the manifests equal but
  // for their creation times.
  for (const char* name : {"e0.zip", "e1.zip"}) ASSERT_TRUE(export_user_data(user_.user_id, home_.path() / name));
  // The name lists are compared first, since zip() would silently stop at the shorter archive.
  // Entries other than the manifest are compared by CRC, compressed size and date. "same" is
  // printed only if every assertion held.
  const std::string compare =
      "import re, sys, zipfile\n"
      "a, b = (zipfile.ZipFile(p) for p in sys.argv[1:3])\n"
      "mask = lambda t: re.sub(rb'\"createdAt\": \"[^\"]*\"', b'', t)\n"
      "assert a.namelist() == b.namelist()\n"
      "for x, y in zip(a.infolist(), b.infolist()):\n"
      "  same = mask(a.read(x)) == mask(b.read(y)) if x.filename == \"manifest.json\" else "
      "(x.CRC, x.compress_size, x.date_time) == (y.CRC, y.compress_size, y.date_time)\n"
      "  assert same, x.filename\n"
      "print(\"same\")\n";
  EXPECT_EQ(test::python(compare, {(home_.path() / "e0.zip").string(), (home_.path() / "e1.zip").string()}), "same\n");
}

TEST_F(BundleExport, RefusesBadTargetsAndReplacesAnOldBundle) {
  // With a model present there is something to export, so the refusals below are due to the target
  // alone.
  write_hand_model(user_.user_id, Handedness::Right, "<robot name='right'/>");
  // The extension is compared with its case: ".ZIP" is refused.
  auto r = export_user_data(user_.user_id, home_.path() / "a.ZIP");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "export path must end in .zip");
  fs::create_directories(home_.path() / "dir.zip");
  r = export_user_data(user_.user_id, home_.path() / "dir.zip");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "failed to replace " + (home_.path() / "dir.zip").string() +
                                ": export path exists and is not a file");

  // Unlike the directory above, an existing regular file at the target is replaced, whatever it
  // holds.
  test::write_text(out_, "old bundle");
  ASSERT_TRUE(export_user_data(user_.user_id, out_));
  EXPECT_EQ(zip_names(out_), "manifest.json,user/hand-models/right_hand.urdf\n");
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(out_.parent_path())) beside.push_back(e.path().filename().string());
  // The finished bundle must stand alone: a temporary file left in its directory would appear in
  // this list.
  EXPECT_EQ(beside, std::vector<std::string>{"ann.zip"});
  // The refused export onto dir.zip must not leave a hidden sibling behind either.
  for (const auto& e : fs::directory_iterator(home_.path())) EXPECT_FALSE(e.path().filename().string().starts_with(".dir.zip"));
}

// The run has a bag for each step and so is complete by its names, but the content of one bag
// disqualifies it. It is reported as skipped, not missing, and the export goes on with what is
// left.
TEST_F(BundleExport, ARunWithABagOutsideTheContractIsSkipped) {
  write_params(user_.user_id, kA, "[algorithms.tactile_binary]\nsensitivity = 0.5\n");
  write_run(user_.user_id, kA, "run_a");
  // Overwrites step 3 of the run just written; its name stays valid and only the content changes.
  test::write_bytes(*tactile_calibration_data_dir(user_.user_id, kA) / "run_a" / "step3_a.bag", test::bag_bytes(2, 768));
  const auto report = export_user_data(user_.user_id, out_).value();
  EXPECT_EQ(component_lines(report.components),
            "hand_model.left - missing file_missing\nhand_model.right - missing file_missing\n"
            "tactile.model ZG1J000000000001 missing incomplete_pair\ntactile.params ZG1J000000000001 present -\n"
            "tactile.run ZG1J000000000001 skipped invalid_bag_contract\n");
  // The sensitivity is a value in the manifest and needs no entry of its own, so the archive holds
  // the manifest alone.
  EXPECT_EQ(zip_names(out_), "manifest.json\n");
}

// The link leads to an existing, readable file, so "missing" can only come from its being a link.
// The right model is a regular file and gives the export something to pack.
TEST_F(BundleExport, LinksInTheUserTreeAreMissingFiles) {
  const auto left = *user_hand_model_path(user_.user_id, Handedness::Left);
  test::write_text(home_.path() / "elsewhere.urdf", "<robot/>");
  fs::create_directories(left.parent_path());
  fs::create_symlink(home_.path() / "elsewhere.urdf", left);
  write_hand_model(user_.user_id, Handedness::Right, "<robot name='right'/>");
  const auto report = export_user_data(user_.user_id, out_).value();
  EXPECT_EQ(component_lines(report.components), "hand_model.left - missing file_missing\nhand_model.right - present -\n");
}

}  // namespace
}  // namespace export_test
}  // namespace zarn::sdk
