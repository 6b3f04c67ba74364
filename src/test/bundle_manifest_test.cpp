#include "commands/user/bundle_manifest.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace zarn::cli::user {
namespace {

namespace fs = std::filesystem;

// A scratch directory that is also the process's temporary directory, so staging files are seen.
class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zarn-bundle-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    fs::create_directories(dir_ / "tmp");
    if (const char* old = ::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(dir_);
  }

  std::size_t staging_files() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_ / "tmp"), fs::directory_iterator()));
  }

  // A bundle made by the zip program from files of the given names and contents.
  fs::path bundle(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path src = dir_ / (name + ".d");
    fs::create_directories(src);
    std::string list;
    for (const auto& [file, content] : files) {
      std::ofstream(src / file, std::ios::binary) << content;
      list += " '" + file + "'";
    }
    const fs::path out = dir_ / (name + ".zip");
    const std::string cmd = "cd '" + src.string() + "' && zip -q '" + out.string() + "'" + list;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  }

  std::string failure(const fs::path& path) {
    auto r = read_bundle_manifest(path);
    return r ? "(success)" : r.error().alternate();
  }

  fs::path dir_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(Scratch, ReadsTheOwnerAndTheVersionAndOwnsAStagingFile) {
  const fs::path b = bundle("good", {{"manifest.json", R"({"manifestVersion":1,"owner":{"sdkUserId":"u-1"}})"},
                                     {"models.bin", "x"}});
  {
    auto info = read_bundle_manifest(b);
    ASSERT_TRUE(info) << info.error().alternate();
    EXPECT_EQ(info->owner_user_id, "u-1");
    EXPECT_EQ(info->manifest_version, 1u);
    const fs::path staging = info->staging_file.path();
    EXPECT_EQ(staging.parent_path(), dir_ / "tmp");
    EXPECT_TRUE(staging.filename().string().starts_with(".tmp"));
    EXPECT_EQ(staging.extension(), ".zip");
    EXPECT_EQ(fs::status(staging).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(staging_files(), 0u);
}

TEST_F(Scratch, ManifestVersionOnlyAsAnUnsignedInteger) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"0", 0u}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"-1", std::nullopt},
      {"1.5", std::nullopt}, {"\"2\"", std::nullopt}, {"1e3", std::nullopt}, {"null", std::nullopt},
  };
  int i = 0;
  for (const auto& [text, want] : cases) {
    const fs::path b = bundle("v" + std::to_string(i++), {{"manifest.json", R"({"manifestVersion":)" + text + "}"}});
    auto info = read_bundle_manifest(b);
    ASSERT_TRUE(info) << text << ": " << info.error().alternate();
    EXPECT_EQ(info->manifest_version, want) << text;
    EXPECT_EQ(info->owner_user_id, "");
  }
  auto owner = read_bundle_manifest(bundle("o", {{"manifest.json", R"({"owner":{"sdkUserId":7}})"}}));
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->owner_user_id, "");
}

TEST_F(Scratch, FailuresLeaveNoStagingFile) {
  EXPECT_EQ(failure(bundle("none", {{"other.json", "{}"}})), "missing manifest: No such file");
  EXPECT_EQ(failure(bundle("bad", {{"manifest.json", "{not json"}})).rfind("bad manifest: ", 0), 0u);
  EXPECT_EQ(failure(bundle("big", {{"manifest.json", std::string(kBundleEntryLimit + 1, ' ')}})),
            "bundle entry too large: manifest.json");
  std::ofstream(dir_ / "plain.zip") << "not a zip";
  EXPECT_EQ(failure(dir_ / "plain.zip").rfind("invalid bundle zip: ", 0), 0u);
  EXPECT_EQ(failure(dir_ / "absent.zip"), "No such file or directory");
  EXPECT_EQ(staging_files(), 0u);
}

TEST_F(Scratch, TheSizeLimitIsTwoGibibytes) {
  const fs::path exact = dir_ / "exact.zip";
  std::ofstream(exact).close();
  fs::resize_file(exact, kBundleSizeLimit);  // sparse
  EXPECT_EQ(failure(exact).rfind("invalid bundle zip: ", 0), 0u);  // past the size step
  fs::resize_file(exact, kBundleSizeLimit + 1);
  EXPECT_EQ(failure(exact), "bundle file exceeds size limit");
  EXPECT_EQ(staging_files(), 0u);
}

}  // namespace
}  // namespace zarn::cli::user
