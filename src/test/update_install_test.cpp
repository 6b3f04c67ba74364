// The self-update's checks on their own: the archive kind, the digest rule, the version a probe reports, and the
// extraction of a release pair from archives made by the real tar and zip programs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "commands/update/archive.hpp"
#include "commands/update/download.hpp"
#include "commands/update/replace.hpp"

namespace zarn::cli::update {
namespace update_install_test {  // its own names in the unity unit it shares
namespace {

namespace fs = std::filesystem;

// The member initialiser gives `path` its value before the constructor body runs, so both
// directories are created under a finished name. The random number keeps runs that share the
// temporary directory apart.
struct InstallScratch {
  fs::path path = fs::temp_directory_path() / ("zarn-update-install-" + std::to_string(std::random_device{}()));
  InstallScratch() { fs::create_directories(path / "src"); fs::create_directories(path / "install"); }
  ~InstallScratch() { fs::remove_all(path); }
};

// Reads in binary mode, so the comparison covers the exact bytes. A file that cannot be opened
// reads as empty.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(UpdateInstallChecks, ArchiveKindByName) {
  EXPECT_EQ(release_archive_kind("zarn_1.0.0_x.tar.gz").value(), ArchiveKind::TarGz);
  // The end of the name decides: this one contains `.tar.gz` but counts as a zip.
  EXPECT_EQ(release_archive_kind("x.tar.gz.zip").value(), ArchiveKind::Zip);
  // The short suffix is refused although it commonly names the same format.
  EXPECT_EQ(release_archive_kind("x.tgz").error().message(), "unsupported release archive: x.tgz");
}

TEST(UpdateInstallChecks, DigestRule) {
  // 4 + 60 characters make the 64 hex digits of a SHA-256.
  const std::string hex = "ab12" + std::string(60, '0');
  // The published digest may be in upper case; it still matches the lower-case computed one.
  EXPECT_TRUE(check_asset_digest("sha256:AB12" + std::string(60, '0'), hex).has_value());
  EXPECT_EQ(check_asset_digest(std::nullopt, hex).error().message(), "release asset has no SHA-256 digest");
  EXPECT_EQ(check_asset_digest("md5:ab", hex).error().message(), "unsupported digest format: md5:ab");
  // A digest that is too short is not a format error. It fails as a mismatch, and the message
  // shows it without its `sha256:` prefix.
  EXPECT_EQ(check_asset_digest("sha256:ab12", hex).error().message(),
            "sha256 mismatch: expected ab12, got " + hex + " (corrupted download, please retry `zarn update`)");
}

TEST(UpdateInstallChecks, ReportedVersion) {
  // The version may stand on a later line, and the commit hash before it is not taken for one.
  EXPECT_EQ(reported_version("commit: 4f2a9c1\nversion: 2026.11.1\n").value(), "2026.11.1");
  // The leading `v` is dropped, and the same version given twice is not ambiguous.
  EXPECT_EQ(reported_version("zarn v2026.11.1 (2026.11.1)").value(), "2026.11.1");
  // Finding no version is a success that holds nothing, while two different versions are an error.
  EXPECT_EQ(reported_version("no version here").value(), std::nullopt);
  EXPECT_EQ(reported_version("2026.11.1 2026.11.2").error().message(), "downloaded binary reports ambiguous versions");
}

class Extraction : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tar pair uses the bare names and the zip pair the `.exe` ones. Each file prints its own
    // name, so two swapped files would differ in content.
    for (const char* name : {"zarn", "zarn-command", "zarn.exe", "zarn-command.exe"}) {
      std::ofstream(dir_.path / "src" / name) << "#!/bin/sh\necho " << name << "\n";
    }
  }
  // `files` goes into the shell command unquoted, so a caller can pass several names and also
  // options such as `-P`. The names are relative to `src`.
  fs::path tar(const std::string& files) {
    const fs::path archive = dir_.path / (std::to_string(++made_) + ".tar.gz");
    fs::remove(archive);
    EXPECT_EQ(std::system(("tar -czf '" + archive.string() + "' -C '" + (dir_.path / "src").string() + "' " + files).c_str()), 0);
    return archive;
  }
  // The command changes into `src` first so that the entries are stored under root-level names;
  // the archive path is absolute and unaffected by that.
  fs::path zip(const std::string& files) {
    const fs::path archive = dir_.path / (std::to_string(++made_) + ".zip");
    // zip adds to an archive that already exists instead of replacing it.
    fs::remove(archive);
    EXPECT_EQ(std::system(("cd '" + (dir_.path / "src").string() + "' && zip -q '" + archive.string() + "' " + files).c_str()), 0);
    return archive;
  }
  // Counts the direct entries of `install` without descending, so a staging directory left behind
  // counts as one.
  std::size_t install_entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_.path / "install"), fs::directory_iterator()));
  }

  InstallScratch dir_;
  int made_ = 0;  // each archive has a file of its own
};

TEST_F(Extraction, BothKindsStageThePairUnderTheInstalledNames) {
  for (const auto& [archive, kind] : {std::pair{tar("zarn zarn-command"), ArchiveKind::TarGz}}) {
    auto staged = install_release_archive(archive, kind, dir_.path / "install");
    ASSERT_TRUE(staged.has_value()) << staged.error().alternate();
    EXPECT_EQ(file_bytes(staged->path() / "zarn-command"), file_bytes(dir_.path / "src" / "zarn-command"));
    // The sources were written without an execute bit, so 0755 has to come from the installation
    // and not from the archive.
    EXPECT_EQ(fs::status(staged->path() / "zarn").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  }
  auto staged = install_release_archive(zip("zarn.exe zarn-command.exe"), ArchiveKind::Zip, dir_.path / "install");
  ASSERT_TRUE(staged.has_value()) << staged.error().alternate();
  // The `.exe` entries are staged under the names without the suffix.
  EXPECT_EQ(file_bytes(staged->path() / "zarn"), file_bytes(dir_.path / "src" / "zarn.exe"));
  EXPECT_EQ(file_bytes(staged->path() / "zarn-command"), file_bytes(dir_.path / "src" / "zarn-command.exe"));
}

TEST_F(Extraction, RefusesAnythingButThePairBeforeWriting) {
  const std::string tar_pair =
      "release archive must contain exactly two root-level regular files named 'zarn' and 'zarn-command'";
  const std::string zip_pair =
      "release archive must contain exactly two root-level regular files named 'zarn.exe' and 'zarn-command.exe'";
  // An extra entry for the directory case, and the target of the absolute path further down.
  fs::create_directories(dir_.path / "src" / "d");
  // The archives are all built while this array is initialised, before the first extraction. The
  // two unsafe-path cases also hold three entries, yet they report the path, so that error wins
  // over the wrong count. `-P` keeps the leading slash, which tar would otherwise strip.
  const std::tuple<const char*, fs::path, ArchiveKind, std::string> cases[] = {
      {"zip of one entry", zip("zarn.exe"), ArchiveKind::Zip, zip_pair},
      {"zip with tar names", zip("zarn zarn-command"), ArchiveKind::Zip, zip_pair},
      {"zip with a climbing path", zip("zarn.exe zarn-command.exe ../src/zarn"),
       ArchiveKind::Zip, "release archive contains an unsafe path"},
      {"tar with a directory", tar("zarn zarn-command d"), ArchiveKind::TarGz, tar_pair},
      {"tar twice the front", tar("zarn zarn zarn-command"), ArchiveKind::TarGz, tar_pair},
      {"tar with an absolute path", tar("-P zarn zarn-command " + (dir_.path / "src" / "d").string()),
       ArchiveKind::TarGz, "release archive contains an unsafe path"},
  };
  for (const auto& [what, archive, kind, error] : cases) {
    auto staged = install_release_archive(archive, kind, dir_.path / "install");
    ASSERT_FALSE(staged.has_value()) << what;
    EXPECT_EQ(staged.error().message(), error) << what;
    // A refusal leaves nothing in the install directory, not even an empty staging directory.
    EXPECT_EQ(install_entries(), 0u) << what;
  }
}

}  // namespace
}  // namespace update_install_test
}  // namespace zarn::cli::update
