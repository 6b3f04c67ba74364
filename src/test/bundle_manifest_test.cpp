/*
 * Tests reading a bundle's manifest, staging a copy of the bundle and rewriting its owner, against
 * real zip files. The fixture gives each test its own directory, points TMPDIR into it and builds
 * bundles with the zip program, so the tests need zip, unzip and python3 on the path. Staging
 * files then land in an otherwise empty directory, and counting its entries shows whether one was
 * left behind. Results are checked with outside tools where the code under test writes an archive
 * itself.
 */
#include "commands/user/bundle_manifest.hpp"

#include "commands/user/bundle_archive.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace zarn::cli::user {
namespace bundle_manifest_test {  // its own names in the unity unit it shares
namespace {

namespace fs = std::filesystem;

// A scratch directory that is also the process's temporary directory, so staging files are seen.
class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary directory is looked up before TMPDIR is changed, so the scratch directory lies
    // in the usual place. mkdtemp replaces the six X in the buffer itself, which is why it gets a
    // writable string.
    std::string tmpl = (fs::temp_directory_path() / "zarn-bundle-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    fs::create_directories(dir_ / "tmp");
    // The old value is copied before setenv, which may invalidate the pointer from getenv. It
    // stays nullopt when the variable was not set, so that TearDown can unset it again rather than
    // leave it empty.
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

  // Counts the entries of the directory TMPDIR points to; the tests put nothing there themselves,
  // so 0 means that no staging file is left.
  std::size_t staging_files() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_ / "tmp"), fs::directory_iterator()));
  }

  // A bundle made by the zip program from files of the given names and contents.
  fs::path bundle(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path src = dir_ / (name + ".d");
    fs::create_directories(src);
    std::string list;
    for (const auto& [file, content] : files) {
      // The stream is a temporary that ends with the statement, so the file is written and closed
      // before zip reads it.
      std::ofstream(src / file, std::ios::binary) << content;
      // Names are appended in the order given, and zip stores them in that order; the owner test
      // relies on the manifest being the first entry. The single quotes mean that a name must not
      // hold one itself.
      list += " '" + file + "'";
    }
    const fs::path out = dir_ / (name + ".zip");
    // Running zip inside the source directory stores bare names such as manifest.json, without a
    // leading path.
    const std::string cmd = "cd '" + src.string() + "' && zip -q '" + out.string() + "'" + list;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  }

  // Turns the outcome into one text, so that an unexpected success shows up as "(success)" in a
  // failed comparison. The result is local, so on success its staging file is released before the
  // caller counts files.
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
    // The path is read while info is alive; the inner scope ends its life before the directory is
    // counted below.
    const fs::path staging = info->staging_file.path();
    EXPECT_EQ(staging.parent_path(), dir_ / "tmp");
    EXPECT_TRUE(staging.filename().string().starts_with(".tmp"));
    EXPECT_EQ(staging.extension(), ".zip");
    // Only the owner may read and write the copy, mode 0600; the mask leaves out bits that are not
    // permissions of owner, group or others.
    EXPECT_EQ(fs::status(staging).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(staging_files(), 0u);
}

TEST_F(Scratch, ManifestVersionOnlyAsAnUnsignedInteger) {
  // 4294967295 is the largest 32-bit value and is kept; 4294967296 gives no version rather than
  // wrapping to 0. A negative, fractional, text or null version does not fail the read either, and
  // 1e3 counts as a floating-point number although its value is whole.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"0", 0u}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"-1", std::nullopt},
      {"1.5", std::nullopt}, {"\"2\"", std::nullopt}, {"1e3", std::nullopt}, {"null", std::nullopt},
  };
  int i = 0;
  for (const auto& [text, want] : cases) {
    // Each case needs a name of its own, since zip would add to an archive that already exists.
    const fs::path b = bundle("v" + std::to_string(i++), {{"manifest.json", R"({"manifestVersion":)" + text + "}"}});
    auto info = read_bundle_manifest(b);
    ASSERT_TRUE(info) << text << ": " << info.error().alternate();
    EXPECT_EQ(info->manifest_version, want) << text;
    EXPECT_EQ(info->owner_user_id, "");
  }
  // An owner id of the wrong type is treated like a missing one: the number 7 is not turned into
  // text, and the read succeeds.
  auto owner = read_bundle_manifest(bundle("o", {{"manifest.json", R"({"owner":{"sdkUserId":7}})"}}));
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->owner_user_id, "");
}

TEST_F(Scratch, FailuresLeaveNoStagingFile) {
  EXPECT_EQ(failure(bundle("none", {{"other.json", "{}"}})), "missing manifest: No such file");
  EXPECT_EQ(failure(bundle("bad", {{"manifest.json", "{not json"}})).rfind("bad manifest: ", 0), 0u);
  // One byte over the entry limit. The content is blanks, which are no valid JSON, so this message
  // also shows that the size is checked before parsing.
  EXPECT_EQ(failure(bundle("big", {{"manifest.json", std::string(kBundleEntryLimit + 1, ' ')}})),
            "bundle entry too large: manifest.json");
  std::ofstream(dir_ / "plain.zip") << "not a zip";
  EXPECT_EQ(failure(dir_ / "plain.zip").rfind("invalid bundle zip: ", 0), 0u);
  EXPECT_EQ(failure(dir_ / "absent.zip"), "No such file or directory");
  EXPECT_EQ(staging_files(), 0u);
}

TEST_F(Scratch, TheSizeLimitIsTwoGibibytes) {
  // Both files are only zero bytes and no zip, so the message tells which check stopped them: at
  // exactly the limit the zip check does, one byte more and the size check does.
  const fs::path exact = dir_ / "exact.zip";
  std::ofstream(exact).close();
  fs::resize_file(exact, kBundleSizeLimit);  // sparse
  EXPECT_EQ(failure(exact).rfind("invalid bundle zip: ", 0), 0u);  // past the size step
  fs::resize_file(exact, kBundleSizeLimit + 1);
  EXPECT_EQ(failure(exact), "bundle file exceeds size limit");
  EXPECT_EQ(staging_files(), 0u);
}

// Collects what a shell command writes to standard output until its end; a command that cannot be
// started gives an empty text.
std::string bundle_tool_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Each entry's name and SHA-256, in archive order, as python's zipfile reads them.
std::string entry_digests(const fs::path& zip) {
  // The path is passed as an argument, not pasted into the script, and python's errors are merged
  // into the output so that they show in a failed comparison.
  return bundle_tool_output("python3 -c 'import sys,zipfile,hashlib; z=zipfile.ZipFile(sys.argv[1]); "
                        "[print(n, hashlib.sha256(z.read(n)).hexdigest()) for n in z.namelist()]' '" +
                        zip.string() + "' 2>&1");
}

std::string manifest_of(const fs::path& zip) { return bundle_tool_output("unzip -p '" + zip.string() + "' manifest.json"); }

TEST_F(Scratch, TheStagedCopyIsTheBundleByteForByte) {
  const fs::path b = bundle("staged", {{"manifest.json", R"({"manifestVersion":3,"owner":{"sdkUserId":"u_9"}})"},
                                       {"data.bin", std::string(300000, 'x')}});
  // Declared outside the block so that the path is still known once info, which owns the file, is
  // gone.
  fs::path staging;
  {
    auto info = stage_bundle_copy(b);
    ASSERT_TRUE(info) << info.error().message;
    staging = info->staging_file.path();
    EXPECT_EQ(info->owner_user_id, "u_9");
    EXPECT_EQ(info->manifest_version, 3u);
    // Opened in binary and compared whole; the 300000-byte entry makes zip's input larger than a
    // small read buffer.
    std::ifstream x(b, std::ios::binary), y(staging, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(x), {}), std::string(std::istreambuf_iterator<char>(y), {}));
  }
  EXPECT_FALSE(fs::exists(staging));
  struct Case {
    fs::path path;
    UserErrorKind kind;
  };
  std::ofstream(dir_ / "text.zip") << "text";
  const fs::path huge = dir_ / "huge.zip";
  std::ofstream(huge).close();
  fs::resize_file(huge, kBundleSizeLimit + 1);
  // A directory counts as a file that was not found, while text and an oversized file exist but
  // are invalid bundles.
  for (const auto& c : {Case{dir_ / "absent.zip", UserErrorKind::FileNotFound}, Case{dir_, UserErrorKind::FileNotFound},
                        Case{dir_ / "text.zip", UserErrorKind::InvalidBundle}, Case{huge, UserErrorKind::InvalidBundle}}) {
    auto r = stage_bundle_copy(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind, c.kind) << c.path << ": " << r.error().message;
  }
  EXPECT_EQ(staging_files(), 0u);
}

TEST_F(Scratch, TheOwnerRewriteChangesTheOwnerAndNothingElse) {
  const std::string manifest =
      R"({"kind":"zarn_user_data","manifestVersion":3,"owner":{"sdkUserId":"u_a","displayName":"ann","isDefault":false},"devices":[]})";
  const fs::path b = bundle("own", {{"manifest.json", manifest}, {"a.bin", std::string(100000, '\x07')}, {"b.txt", "bee"}});
  const fs::path out = dir_ / "out.zip";
  // The output exists, empty, before the first rewrite; the later calls write to the same path
  // again.
  std::ofstream(out).close();

  ASSERT_TRUE(rewrite_bundle_owner(b, out, "u_b", "bob"));
  const std::string before = entry_digests(b), after = entry_digests(out);
  // Cutting at the first newline drops the manifest's line, whose digest has to change. The rest
  // holds names and digests in order, so a moved, lost or altered entry fails the comparison.
  EXPECT_EQ(after.substr(after.find('\n')), before.substr(before.find('\n'))) << "every other entry unchanged";
  // The whole manifest is compared as text: the order of its keys and the fields outside the owner
  // must survive the rewrite.
  EXPECT_EQ(manifest_of(out),
            R"({"kind":"zarn_user_data","manifestVersion":3,"owner":{"sdkUserId":"u_b","displayName":"bob","isDefault":false},"devices":[]})");

  ASSERT_TRUE(rewrite_bundle_owner(b, out, "", "Default"));
  // The same source rewritten for Default gets isDefault true, so the flag follows the new owner
  // and is not copied from the old one.
  EXPECT_NE(manifest_of(out).find(R"("owner":{"sdkUserId":"","displayName":"Default","isDefault":true})"), std::string::npos);

  // Adds " (kind)" to the message when the error is not InvalidBundle, so one comparison with the
  // plain message checks both.
  const auto refused = [&](const fs::path& source) {
    auto r = rewrite_bundle_owner(source, out, "u_b", "bob");
    return r ? std::string("(success)") : r.error().message + (r.error().kind == UserErrorKind::InvalidBundle ? "" : " (kind)");
  };
  EXPECT_EQ(refused(bundle("ownerless", {{"manifest.json", R"({"manifestVersion":3})"}})), "manifest missing owner");
  EXPECT_EQ(refused(bundle("badjson", {{"manifest.json", "{"}})).rfind("bad manifest: ", 0), 0u);
  // An entry of exactly the limit is accepted and one byte more is refused, with the entry's name
  // in the message.
  EXPECT_EQ(refused(bundle("edge", {{"manifest.json", manifest}, {"big.bin", std::string(kBundleEntryLimit, 'z')}})),
            "(success)");
  EXPECT_EQ(refused(bundle("over", {{"manifest.json", manifest}, {"big.bin", std::string(kBundleEntryLimit + 1, 'z')}})),
            "bundle entry too large: big.bin");
}

}  // namespace
}  // namespace bundle_manifest_test
}  // namespace zarn::cli::user
