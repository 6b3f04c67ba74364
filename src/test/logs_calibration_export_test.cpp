// Calibration runs copied into a bundle's staging directory: fixture run trees under a temporary HOME, one table.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <zarn/nlohmann_json.hpp>

#include "commands/logs/calibration.hpp"
#include "report/json_writer.hpp"

namespace zarn::cli::logs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using nlohmann::json;

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

json run_manifest(const std::string& id) {
  return {{"schema_version", 2},
          {"calibration_type", "hand_model"},
          {"run_id", id},
          {"source", "zarn_cli"},
          {"status", "completed"},
          {"started_at", "2026-03-10T09:00:00Z"},
          {"ended_at", "2026-03-10T09:30:00Z"},
          {"privacy", {{"redacted", false}, {"data_class", "raw_motion_data"}}},
          {"full_recording", {{"file", "full.mcap"}}},
          {"steps", json::array({{{"file", "steps/a.bin"}, {"complete", true}},
                                 {{"file", "steps/b.bin"}, {"complete", false}}})}};
}

class CalibrationExport : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    std::string pattern = (fs::temp_directory_path() / "zarn-calexport-XXXXXX").string();
    home_ = ::mkdtemp(pattern.data());
    if (const char* h = std::getenv("HOME")) old_ = h;
    ::setenv("HOME", home_.c_str(), 1);
    dest_ = home_ / "staging" / "calibration-recordings";
  }
  void TearDown() override {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  fs::path root() const { return home_ / ".zarn" / "calibration" / "recordings"; }
  // A run with its manifest, its full recording and both step files.
  void run(const std::string& dir, const json& manifest) {
    put(root() / dir / "manifest.json", manifest.dump());
    put(root() / dir / "full.mcap", "full-" + dir);
    put(root() / dir / "steps" / "a.bin", "a");
    put(root() / dir / "steps" / "b.bin", "b");
  }
  CalibrationExportResult export_march_10() {
    return export_calibration_recordings(dest_, 2026y / March / 10, 2026y / March / 10);
  }

  fs::path home_, dest_;
  std::optional<std::string> old_;
};

TEST_F(CalibrationExport, NoRootIsAnEmptyResultWithoutFailure) {
  const auto r = export_march_10();
  EXPECT_TRUE(r.failures.empty());
  EXPECT_EQ(*report::json_text(r.section, OutputMode::Jsonl),
            R"({"redacted":false,"data_class":"raw_motion_data","discovered_runs":0,"selected_runs":0,)"
            R"("exported_runs":0,"exported_files":0,"runs":[]})");
  EXPECT_FALSE(fs::exists(dest_));
}

TEST_F(CalibrationExport, RunsCheckedSelectedAndCopied) {
  run("a-good", run_manifest("a-good"));
  put(root() / "plain-file", "not a run");
  auto m = run_manifest("b-other");
  run("b-mismatch", m);
  m = run_manifest("c-v1");
  m["schema_version"] = 1;
  run("c-v1", m);
  m = run_manifest("d-recording");
  m["status"] = "recording";
  m.erase("ended_at");
  run("d-recording", m);
  m = run_manifest("e-badstart");
  m["started_at"] = "yesterday";
  run("e-badstart", m);
  m = run_manifest("f-badend");
  m["ended_at"] = "later";
  run("f-badend", m);
  m = run_manifest("g-before");
  m["started_at"] = "2026-03-08T23:00:00Z";
  m["ended_at"] = "2026-03-10T00:10:00Z";
  run("g-before", m);
  m = run_manifest("h-old");
  m["started_at"] = "2026-03-01T10:00:00Z";
  m["ended_at"] = "2026-03-01T11:00:00Z";
  run("h-old", m);
  m = run_manifest("i-unsafe");
  m["steps"] = json::array({{{"file", "../a-good/full.mcap"}, {"complete", true}},
                            {{"file", "/etc/passwd"}, {"complete", true}},
                            {{"file", "steps/link.bin"}, {"complete", true}}});
  run("i-unsafe", m);
  put(home_ / "outside.bin", "outside");
  fs::create_symlink(home_ / "outside.bin", root() / "i-unsafe" / "steps" / "link.bin");
  m = run_manifest("j-source");
  m["source"] = "elsewhere";
  run("j-source", m);
  m = run_manifest("k-privacy");
  m["privacy"]["redacted"] = true;
  run("k-privacy", m);
  fs::create_directories(root() / "l-nomanifest");
  m = run_manifest("m-linked");
  put(home_ / "elsewhere" / "manifest.json", m.dump());
  fs::create_directories(root() / "m-linked");
  fs::create_symlink(home_ / "elsewhere" / "manifest.json", root() / "m-linked" / "manifest.json");
  fs::create_directory_symlink(root() / "a-good", root() / "n-dirlink");
  m = run_manifest("o-missing");
  m["full_recording"]["file"] = "gone.mcap";
  put(root() / "o-missing" / "manifest.json", m.dump());
  // e and f fall back on the directory's time: set it to the day of the range.
  const ::utimbuf march_10{1773136800, 1773136800};  // 2026-03-10T10:00:00Z
  ::utime((root() / "e-badstart").c_str(), &march_10);
  ::utime((root() / "f-badend").c_str(), &march_10);

  const auto r = export_march_10();

  std::map<std::string, report::CalibrationRunExportEntry> runs;
  for (const auto& e : r.section.runs) runs[e.run_id] = e;
  std::vector<std::string> order;
  for (const auto& e : r.section.runs) order.push_back(e.run_id);
  EXPECT_EQ(order, (std::vector<std::string>{"a-good", "d-recording", "e-badstart", "f-badend", "g-before",
                                              "i-unsafe", "o-missing"}));
  const std::vector<std::string> all{"full.mcap", "manifest.json", "steps/a.bin"};
  EXPECT_EQ(runs["a-good"].files, all);
  EXPECT_FALSE(runs["a-good"].partial_snapshot);
  EXPECT_EQ(runs["a-good"].time_basis, "manifest");
  EXPECT_EQ(runs["a-good"].ended_at, "2026-03-10T09:30:00Z");
  EXPECT_TRUE(runs["d-recording"].partial_snapshot);
  EXPECT_EQ(runs["d-recording"].ended_at, std::nullopt);
  EXPECT_EQ(runs["e-badstart"].time_basis, "directory_mtime");
  EXPECT_EQ(runs["f-badend"].time_basis, "directory_mtime");
  EXPECT_EQ(runs["g-before"].time_basis, "manifest");
  EXPECT_EQ(runs["i-unsafe"].files, (std::vector<std::string>{"full.mcap", "manifest.json"}));
  EXPECT_TRUE(runs["i-unsafe"].partial_snapshot);
  EXPECT_EQ(runs["o-missing"].files, (std::vector<std::string>{"manifest.json"}));

  // a b c d e f g h i j k l m o; the plain file and the directory link are not runs.
  EXPECT_EQ(r.section.discovered_runs, 14u);
  EXPECT_EQ(r.section.selected_runs, 7u);
  EXPECT_EQ(r.section.exported_runs, 5u);  // i and o had file failures; d, still recording, had none
  EXPECT_EQ(r.section.exported_files, 3u * 5 + 2 + 1);

  // Copied byte for byte, the manifest as read; incomplete steps left out.
  EXPECT_EQ(slurp(dest_ / "a-good" / "full.mcap"), "full-a-good");
  EXPECT_EQ(slurp(dest_ / "a-good" / "manifest.json"), run_manifest("a-good").dump());
  EXPECT_FALSE(fs::exists(dest_ / "a-good" / "steps" / "b.bin"));
  EXPECT_FALSE(fs::exists(dest_ / "h-old"));
  EXPECT_FALSE(fs::exists(dest_ / "i-unsafe" / "steps" / "link.bin"));

  struct Expected {
    std::string stage;
    std::optional<std::string> path;
    std::string error;
  };
  const std::vector<Expected> expected{
      {"calibration_manifest", "b-mismatch/manifest.json", "manifest run_id does not match its directory"},
      {"calibration_manifest", "c-v1/manifest.json", "unsupported calibration manifest schema/type: 1/hand_model"},
      {"calibration_copy", std::nullopt, "unsafe run-relative path"},  // ".." is no path inside the root
      {"calibration_copy", std::nullopt, "unsafe run-relative path"},
      {"calibration_copy", "i-unsafe/steps/link.bin", "referenced path is not a regular file"},
      {"calibration_manifest", "j-source/manifest.json", "unsupported calibration source elsewhere"},
      {"calibration_manifest", "k-privacy/manifest.json", "calibration privacy metadata is inconsistent"},
      {"calibration_manifest", "l-nomanifest/manifest.json", "cannot inspect manifest: No such file or directory"},
      {"calibration_manifest", "m-linked/manifest.json", "manifest is not a regular file"},
      {"calibration_copy", "o-missing/gone.mcap", "cannot inspect referenced file: No such file or directory"},
      {"calibration_copy", "o-missing/steps/a.bin", "cannot inspect referenced file: No such file or directory"},
  };
  std::string seen;
  for (const auto& f : r.failures) seen += f.stage + " " + f.path.value_or("null") + " " + f.error + "\n";
  ASSERT_EQ(r.failures.size(), expected.size()) << seen;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.failures[i].stage, expected[i].stage);
    EXPECT_EQ(r.failures[i].path, expected[i].path);
    EXPECT_EQ(r.failures[i].error, expected[i].error);
  }
}

TEST_F(CalibrationExport, FailureTextsNameNoPathOfTheHost) {
  const fs::path root = home_ / ".zarn" / "calibration" / "recordings";
  const passwd* pw = ::getpwuid(::getuid());
  const std::string user = pw ? pw->pw_name : "nobody-at-all";
  struct Case {
    std::optional<fs::path> file;
    std::string message;
    std::optional<std::string> path;
    std::string error;
  };
  const Case cases[] = {
      {root / "r1" / "x.bin", "cannot open " + (root / "r1" / "x.bin").string() + " in " + root.string(), "r1/x.bin",
       "cannot open <calibration-recordings>/r1/x.bin in <calibration-recordings>"},
      {home_ / "other.bin", "copy of " + (home_ / "other.bin").string() + " failed", std::nullopt,
       "copy of ~/other.bin failed"},
      {std::nullopt, "scan of " + root.string() + " failed", std::nullopt, "scan of <calibration-recordings> failed"},
  };
  for (const auto& c : cases) {
    const auto entry = calibration_failure_entry("calibration_copy", c.message, c.file, root);
    EXPECT_EQ(entry.path, c.path);
    EXPECT_EQ(entry.error, c.error);
    EXPECT_EQ(entry.error.find(home_.string()), std::string::npos);
    EXPECT_EQ(entry.error.find(user), std::string::npos) << entry.error;
  }
}

}  // namespace
}  // namespace zarn::cli::logs
