// Where commands write the files the user may name.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "infra/output_path.hpp"

namespace zarn::cli::infra {
namespace output_path_test {  // its own names in the unity unit it shares
namespace {

namespace fs = std::filesystem;

// Gives each test a scratch directory as its working directory, so the relative paths in the cases
// resolve inside it.
class OutputPath : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zarn-output-path-" + std::to_string(getpid()));
    fs::create_directories(root_ / "existing");
    previous_ = fs::current_path();
    fs::current_path(root_);
  }
  void TearDown() override {
    // Leaves the directory before deleting it, so the process is not left in one that no longer
    // exists.
    fs::current_path(previous_);
    fs::remove_all(root_);
  }
  fs::path root_, previous_;
};

TEST_F(OutputPath, FileRules) {
  // `out` does not exist, so it names the file itself, while `existing` is a directory and gets
  // the default name appended. A trailing backslash also marks a directory, yet stays part of its
  // name.
  const std::pair<std::optional<fs::path>, fs::path> cases[] = {
      {std::nullopt, fs::current_path() / "bundle.zip"},
      {fs::path("out/"), "out/bundle.zip"},  // a trailing slash names a directory, existing or not
      {fs::path("out\\"), "out\\/bundle.zip"},
      {fs::path("out"), "out"},
      {fs::path("existing"), "existing/bundle.zip"},
      {fs::path("existing/file.zip"), "existing/file.zip"},
  };
  for (const auto& [given, expected] : cases) {
    const auto r = resolve_output_file(given, "bundle.zip");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, expected) << (given ? given->string() : "(none)");
  }
  EXPECT_EQ(resolve_output_directory(std::nullopt), fs::current_path());
  EXPECT_EQ(resolve_output_directory(fs::path("somewhere")), fs::path("somewhere"));
}

TEST_F(OutputPath, ParentDirectories) {
  // A bare name has no parent, so this succeeds and creates nothing.
  ASSERT_TRUE(create_parent_directories("bare.zip").has_value());
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);  // only "existing"

  // New directories follow the umask: 0777 without 027 is 0750. The mask belongs to the whole
  // process, hence the quick restore.
  const mode_t old = umask(027);
  ASSERT_TRUE(create_parent_directories("a/b/c.zip").has_value());
  umask(old);
  EXPECT_TRUE(fs::is_directory(root_ / "a/b"));
  EXPECT_EQ(fs::status(root_ / "a/b").permissions(), fs::perms(0750));

  // A regular file in the middle of the path makes the creation fail.
  std::ofstream(root_ / "plain") << "x";
  const auto blocked = create_parent_directories("plain/sub/c.zip");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_FALSE(blocked.error().message().empty());
}

TEST_F(OutputPath, Exists) {
  EXPECT_TRUE(path_exists("existing"));
  EXPECT_FALSE(path_exists("missing"));
  // The check follows links, so a link to a missing target does not exist.
  fs::create_symlink(root_ / "missing", root_ / "dangling");
  EXPECT_FALSE(path_exists("dangling"));
}

}  // namespace
}  // namespace output_path_test
}  // namespace zarn::cli::infra
