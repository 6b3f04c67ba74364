// Managed recordings copied into a bundle's staging directory: fixture run trees under a temporary HOME.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "commands/logs/recording.hpp"

namespace zarn::cli::logs {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string rather than an error, so an equality check
// on two results says something about content only when the files are known to exist.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// The stream is a temporary, so it is flushed and closed at the end of its statement and the file
// is complete when the call returns. An existing file is overwritten.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// The arguments are pasted into the JSON without escaping, so they must not contain quotes or
// backslashes.
std::string manifest(const std::string& id, const std::string& status, bool complete, const std::string& file,
                     int version = 1) {
  return "{\"schema_version\":" + std::to_string(version) + ",\"run_id\":\"" + id + "\",\"status\":\"" + status +
         "\",\"recording\":{\"complete\":" + (complete ? "true" : "false") + ",\"file\":\"" + file + "\"}}";
}

// Each test gets its own home directory with HOME pointing at it, so the exporter resolves its
// recordings root inside the fixture.
class RecordingExport : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zarn-recexport-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why the pattern has to be a mutable string.
    home_ = ::mkdtemp(pattern.data());
    // Must run before HOME is overridden, or TearDown would restore the temporary path.
    if (const char* h = std::getenv("HOME")) old_ = h;
    ::setenv("HOME", home_.c_str(), 1);
    staging_ = home_ / "staging";
    fs::create_directories(staging_);
  }
  void TearDown() override {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    // The error_code overload keeps a failed cleanup from throwing. remove_all deletes symlinks
    // themselves and does not follow them.
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  // SetUp does not create this directory; it comes into being when a test first puts a file below
  // it.
  fs::path root() const { return home_ / ".zarn" / "recordings"; }
  // Neither the temporary home nor the user's name reaches the bundle.
  void expect_private(const std::vector<report::ExportFailureEntry>& failures) const {
    const passwd* pw = ::getpwuid(::getuid());
    for (const auto& f : failures) {
      EXPECT_EQ(f.stage, "recording_export");
      EXPECT_EQ(f.error.find(home_.string()), std::string::npos) << f.error;
      // getpwuid returns null when the uid has no passwd entry, as can happen in a container.
      if (pw) {
        EXPECT_EQ(f.error.find(pw->pw_name), std::string::npos) << f.error;
      }
    }
  }

  fs::path home_, staging_;
  std::optional<std::string> old_;
};

TEST_F(RecordingExport, RunsCopiedOrRefused) {
  put(root() / "good" / "manifest.json", manifest("good", "finished", true, "data/run.mcap"));
  // The explicit length 6 is needed because the first byte is NUL: built from a plain C string,
  // the content would be empty.
  put(root() / "good" / "data" / "run.mcap", std::string("\x00\x01mcap", 6));
  put(root() / "partial" / "manifest.json", manifest("partial", "recording", false, "run.mcap"));
  put(root() / "nostatus" / "manifest.json", "{\"schema_version\":1,\"run_id\":\"nostatus\"}");
  put(root() / "other" / "manifest.json", manifest("good", "finished", true, "run.mcap"));
  put(root() / "lost" / "manifest.json", manifest("lost", "finished", true, "run.mcap"));
  put(root() / "v2" / "manifest.json", manifest("v2", "finished", false, "run.mcap", 2));
  // The target resolves to the existing recording of "good", so the refusal comes from the path
  // and not from a missing file.
  put(root() / "climb" / "manifest.json", manifest("climb", "finished", true, "../good/data/run.mcap"));
  // The run ID matches the directory "linked", which leaves the symlinked manifest as the reason
  // for refusal.
  put(home_ / "elsewhere" / "manifest.json", manifest("linked", "finished", false, "run.mcap"));
  fs::create_directories(root() / "linked");
  fs::create_symlink(home_ / "elsewhere" / "manifest.json", root() / "linked" / "manifest.json");
  put(home_ / "secret.mcap", "secret");
  put(root() / "leak" / "manifest.json", manifest("leak", "finished", true, "run.mcap"));
  fs::create_symlink(home_ / "secret.mcap", root() / "leak" / "run.mcap");
  // Here the run directory itself is the link, and it leads outside the recordings root.
  fs::create_symlink(home_ / "elsewhere", root() / "outside");

  struct Case {
    std::string id;
    std::optional<std::string> error;  // none: exported
  };
  // Order matters: the IDs are exported in this sequence, results are matched in the same
  // sequence, and the checks on runs[0] to runs[2] rely on the three exported cases coming first.
  const std::vector<Case> cases = {
      {"good", {}},
      {"partial", {}},
      {"nostatus", {}},
      {"../x", "invalid recording ID: ../x"},
      {"", "invalid recording ID: "},
      {"other", "recording manifest ID does not match its directory"},
      {"lost", "recording artifact run.mcap is missing although the manifest marks the recording complete "
               "(status=finished)"},
      {"v2", "unsupported recording manifest version"},
      {"climb", "invalid recording artifact path"},
      {"linked", "recording manifest must be a regular file"},
      {"leak", "recording artifact escapes its run directory"},
      {"outside", "recording path escapes the managed recordings directory"},
      {"absent", "No such file or directory"},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) ids.push_back(c.id);
  const RecordingsExportResult r = export_managed_recordings(ids, staging_);
  ASSERT_TRUE(r.section);
  EXPECT_EQ(r.section->data_class, "raw_motion_and_control_data");
  EXPECT_FALSE(r.section->redacted);
  // Refused runs count as selected too: 13 selected, 3 exported, 10 failures.
  EXPECT_EQ(r.section->selected_runs, cases.size());
  EXPECT_EQ(r.section->exported_runs, 3u);
  // Two files for "good" (manifest and artifact) plus one manifest each for "partial" and
  // "nostatus".
  EXPECT_EQ(r.section->exported_files, 4u);

  // Runs and failures are separate lists that each keep the input order, so each has its own
  // cursor and a case advances just one of them.
  std::size_t run = 0, failure = 0;
  for (const Case& c : cases) {
    if (c.error) {
      ASSERT_LT(failure, r.failures.size());
      EXPECT_EQ(r.failures[failure].path, c.id);
      EXPECT_EQ(r.failures[failure].error, *c.error) << c.id;
      ++failure;
      // An empty ID would name the recordings directory itself, which exists after the successful
      // exports, and "../x" would lead out of it.
      if (!c.id.empty() && c.id.find('/') == std::string::npos) {
        EXPECT_FALSE(fs::exists(staging_ / "recordings" / c.id)) << c.id;
      }
      continue;
    }
    ASSERT_LT(run, r.section->runs.size());
    EXPECT_EQ(r.section->runs[run].run_id, c.id);
    ++run;
  }
  // Catches surplus failures that the loop did not match to a case.
  EXPECT_EQ(failure, r.failures.size());
  expect_private(r.failures);
  EXPECT_FALSE(fs::exists(home_ / "x"));

  const auto& good = r.section->runs[0];
  EXPECT_EQ(good.status, "finished");
  EXPECT_TRUE(good.complete);
  EXPECT_EQ(good.files, (std::vector<std::string>{"recordings/good/manifest.json", "recordings/good/data/run.mcap"}));
  EXPECT_EQ(slurp(staging_ / "recordings" / "good" / "data" / "run.mcap"), std::string("\x00\x01mcap", 6));
  EXPECT_EQ(slurp(staging_ / "recordings" / "good" / "manifest.json"), slurp(root() / "good" / "manifest.json"));
  // An incomplete run whose file is not there yet: its manifest alone.
  EXPECT_EQ(r.section->runs[1].files, (std::vector<std::string>{"recordings/partial/manifest.json"}));
  EXPECT_EQ(r.section->runs[1].status, "recording");
  // The manifest has neither a status nor a recording object, so this covers the fallback values.
  EXPECT_EQ(r.section->runs[2].status, "unknown");
  EXPECT_FALSE(r.section->runs[2].complete);
  EXPECT_FALSE(fs::exists(staging_ / "recordings" / "leak"));
}

// An empty selection yields no section at all, unlike a selection whose runs all fail.
TEST_F(RecordingExport, NoRunsNoSection) {
  const RecordingsExportResult r = export_managed_recordings({}, staging_);
  EXPECT_FALSE(r.section);
  EXPECT_TRUE(r.failures.empty());
}

// Nothing is put under root(), so opening it fails, yet the section is still present and each
// requested run gets its own failure entry.
TEST_F(RecordingExport, WithoutARootEveryRunFails) {
  const RecordingsExportResult r = export_managed_recordings({"a", "b"}, staging_);
  ASSERT_TRUE(r.section);
  EXPECT_EQ(r.section->selected_runs, 2u);
  EXPECT_TRUE(r.section->runs.empty());
  // Stops the test before failures[1] is indexed.
  ASSERT_EQ(r.failures.size(), 2u);
  EXPECT_EQ(r.failures[1].path, "b");
  EXPECT_EQ(r.failures[1].error, "failed to open recordings: No such file or directory");
  expect_private(r.failures);
}

TEST(RecordingPaths, RunIdsAndArtifactPaths) {
  for (const char* id : {"run-1", "A_b9"}) EXPECT_TRUE(validate_recording_run_id(id)) << id;
  // A dot is refused anywhere in an ID, not just as "..", and so are non-ASCII letters.
  for (const char* id : {"", "a/b", "..", "a.b", "é"}) EXPECT_FALSE(validate_recording_run_id(id)) << id;
  for (const char* p : {"run.mcap", "data/run.mcap"}) EXPECT_TRUE(validate_recording_artifact_path(p)) << p;
  // "a/../b" would normalise to the harmless "b" but is still refused: a dot component is rejected
  // wherever it stands, as is a trailing slash.
  for (const char* p : {"", ".", "..", "/abs", "a/../b", "./a", "a/"}) {
    EXPECT_FALSE(validate_recording_artifact_path(p)) << p;
  }
}

}  // namespace
}  // namespace zarn::cli::logs
