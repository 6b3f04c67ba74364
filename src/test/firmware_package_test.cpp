/*
 * Builds small zip packages and bare image files in a temporary directory, hands them to the
 * package and firmware file readers, and compares what comes back with exact texts. Results are
 * first flattened into one string, so that a table row can state a success or an error in the same
 * way. The flash rule tests further down need no files: they check plain functions on versions,
 * device types, errors and report rows. The operation id check runs in a spawned process, because
 * its ids come from a counter that other code in this process may already have advanced.
 */
#include "commands/upgrade/package.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>

#include "commands/upgrade/flash.hpp"
#include "commands/upgrade/flash_rules.hpp"
#include "firmware_zip.hpp"
#include "own_process.hpp"

namespace zarn::cli::upgrade {
namespace firmware_package_test {  // its own names in the unity unit it shares
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::ZipEntries;

// Begins with NRAZ, which open_firmware_file needs to accept a bare image. read_firmware_package
// does not ask for it: an image of nothing but zeros passes there.
const std::string kPackageImage = "NRAZ firmware image bytes";

// Puts version and image into the text as well, so a row notices when the wrong entry was picked,
// for example "ok 1.2.0 NRAZ firmware image bytes".
std::string outcome(const std::expected<FirmwarePackage, Error>& package) {
  return package ? "ok " + package->manifest.version + " " + package->image : package.error().alternate();
}

struct PackageCase {
  std::string name;
  ZipEntries entries;
  std::string expected;  // "ok <version> <image>" or the error
};

TEST(FirmwarePackage, EntriesAreCheckedBeforeTheImageIsGivenOut) {
  const std::string digest = infra::sha256_hex(kPackageImage);
  std::string upper = digest;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  // As long as a real SHA-256 in hex, so the rows using it fail on the comparison and not on the
  // form of the digest.
  const std::string wrong(64, 'a');
  // Several rows pin an order of checks. The bad manifest stands alone in its zip, yet the parse
  // error is reported and not the absent image. In "later manifest wins" the first manifest
  // carries the wrong digest, so picking it would end in a mismatch error. "defaults" leaves out
  // device_type, which is therefore optional, while a missing or repeated version is a parse
  // failure.
  const std::vector<PackageCase> cases = {
      {"names matched by ending",
       {{"readme.txt", "x"}, {"out/firmware.bin", kPackageImage}, {"docs/manifest.json", test::manifest_json("1.2.0", digest)}},
       "ok 1.2.0 " + kPackageImage},
      {"two images", {{"a.bin", "a"}, {"b.bin", "b"}, {"manifest.json", test::manifest_json("1", digest)}},
       "firmware package contains multiple .bin files"},
      {"no manifest", {{"firmware.bin", kPackageImage}}, "firmware package has no manifest.json"},
      {"a bad manifest fails where it is read", {{"manifest.json", "not even json"}}, "failed to parse manifest.json: "},
      {"no image", {{"manifest.json", test::manifest_json("1", digest)}}, "firmware package has no .bin file"},
      {"algorithm in capitals", {{"firmware.bin", kPackageImage}, {"manifest.json", test::manifest_json("1", digest, "SHA256")}},
       "ok 1 " + kPackageImage},
      {"md5", {{"firmware.bin", kPackageImage}, {"manifest.json", test::manifest_json("1", digest, "md5")}},
       "unsupported manifest digest algorithm 'md5' (expected sha256)"},
      {"digest in capitals", {{"firmware.bin", kPackageImage}, {"manifest.json", test::manifest_json("1", upper)}},
       "ok 1 " + kPackageImage},
      {"wrong digest", {{"firmware.bin", kPackageImage}, {"manifest.json", test::manifest_json("1", wrong)}},
       "firmware bin digest mismatch: manifest declares " + wrong + ", actual " + digest + " (corrupted package)"},
      {"later manifest wins",
       {{"old/manifest.json", test::manifest_json("0.9", wrong)},
        {"firmware.bin", kPackageImage},
        {"manifest.json", test::manifest_json("1.0", digest)}},
       "ok 1.0 " + kPackageImage},
      {"defaults",
       {{"firmware.bin", kPackageImage},
        {"manifest.json", R"({"version":"2","digest":{"value":")" + digest + R"(","algorithm":"sha256"}})"}},
       "ok 2 " + kPackageImage},
      {"duplicate version",
       {{"firmware.bin", kPackageImage},
        {"manifest.json",
         R"({"version":"1","version":"2","digest":{"value":")" + digest + R"(","algorithm":"sha256"}})"}},
       "failed to parse manifest.json: "},
      {"no version",
       {{"firmware.bin", kPackageImage}, {"manifest.json", R"({"digest":{"value":")" + digest + R"(","algorithm":"sha256"}})"}},
       "failed to parse manifest.json: "},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one path; write_zip truncates, so each archive replaces the one before it.
    const fs::path path = dir.path() / "package.zip";
    // Must stop the test: after a failed write the reader could be given the previous row's
    // archive.
    ASSERT_TRUE(test::write_zip(path, c.entries));
    EXPECT_TRUE(test::unzip_lists(path));
    const std::string got = outcome(read_firmware_package(path));
    // An expected text that ends in ": " is only a prefix; the parser's detail after it is left
    // open.
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.expected)) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

// The limit is inclusive: an image of exactly kMaxPackageImageBytes is read, and one byte more is
// refused with the entry's name in the error.
TEST(FirmwarePackage, AnImageOverSixteenMebibytesIsRefusedByName) {
  TempDir dir;
  const fs::path path = dir.path() / "big.zip";
  const std::string image(kMaxPackageImageBytes + 1, '\0');
  ASSERT_TRUE(test::write_zip(path, test::package_entries(image)));
  EXPECT_TRUE(test::unzip_lists(path));
  EXPECT_EQ(outcome(read_firmware_package(path)), "'firmware.bin' in package exceeds maximum allowed size (16 MiB)");

  const std::string fits(kMaxPackageImageBytes, '\0');
  ASSERT_TRUE(test::write_zip(path, test::package_entries(fits)));
  EXPECT_TRUE(read_firmware_package(path).has_value());
}

// Rewrites the uncompressed size of every entry, in its local header and in the central directory.
void understate_sizes(const fs::path& path, std::uint32_t size) {
  // The sizes are overwritten in place, so the length of the file and the offsets stored in it
  // stay valid.
  std::string bytes = test::read_file(path);
  // The offset counts from the first byte of the signature. Each search resumes four bytes on,
  // behind the signature just found, so the loop moves forward and ends.
  const auto patch = [&](std::string_view signature, std::size_t offset) {
    for (std::size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 4)) {
      std::memcpy(bytes.data() + at + offset, &size, sizeof size);  // little-endian, as zip is
    }
  };
  // The uncompressed size lies at byte 22 of a local header and at byte 24 of a central directory
  // record, which has an additional two-byte field near its start.
  patch(std::string_view("PK\x03\x04", 4), 22);
  patch(std::string_view("PK\x01\x02", 4), 24);
  test::write_file(path, bytes);
}

TEST(FirmwarePackage, AnEntryThatUnderstatesItsSizeIsCutOffAtTheLimit) {
  TempDir dir;
  const fs::path path = dir.path() / "lying.zip";
  const std::string image(kMaxPackageImageBytes + 100'000, '\0');  // zeros deflate to a small entry
  ASSERT_TRUE(test::write_zip(path, test::package_entries(image)));
  // The headers now promise 100 bytes while the data still inflates to 100,000 more than the
  // limit. The expected error therefore shows that the limit applies to the bytes really unpacked,
  // not to the declared size.
  understate_sizes(path, 100);
  EXPECT_TRUE(test::unzip_lists(path));
  const auto package = read_firmware_package(path);
  ASSERT_FALSE(package.has_value());
  EXPECT_EQ(package.error().alternate(), "'firmware.bin' in package exceeds maximum allowed size (16 MiB)");
}

TEST(FirmwarePackage, FilesThatAreNoPackage) {
  TempDir dir;
  const fs::path missing = dir.path() / "missing.zip";
  EXPECT_EQ(outcome(read_firmware_package(missing)), "cannot open firmware package '" + missing.string() + "'");
  const fs::path text = dir.path() / "text.zip";
  // Starts like a local header but has no central directory, so the first bytes look right and
  // opening it as an archive still fails.
  test::write_file(text, "PK\x03\x04 but nothing more");
  EXPECT_EQ(outcome(read_firmware_package(text)), "'" + text.string() + "' is not a valid zip archive");
}

// The counterpart of outcome for opened files. A success becomes a fixed text, so a comparison
// with an expected error fails readably instead of touching an absent error.
std::string failure(const std::expected<FirmwareSource, Error>& source) {
  return source ? "(success)" : source.error().alternate();
}

TEST(FirmwareFile, TheFirstBytesTellPackagesFromBareImages) {
  TempDir dir;
  const auto not_firmware = [](const fs::path& p) {
    return "'" + p.string() + "' is not a firmware file; expected an official .zip package or a binary .bin firmware";
  };
  // One byte short of the signature, a different binary format, and an empty file. The ELF literal
  // is split because E is a hex digit and would otherwise be read as part of the \x7f escape; its
  // length is given explicitly.
  for (const std::string& bytes : {std::string("NRA"), std::string("\x7f" "ELF\x02\x01\x01", 7), std::string()}) {
    const fs::path path = dir.path() / "other.bin";
    test::write_file(path, bytes);
    EXPECT_EQ(failure(open_firmware_file(path)), not_firmware(path));
  }
  const fs::path missing = dir.path() / "missing.bin";
  EXPECT_EQ(failure(open_firmware_file(missing)), "cannot open '" + missing.string() + "' for magic check");

  // A bare image is used where it lies, whatever follows its signature.
  const fs::path bare = dir.path() / "bare.bin";
  test::write_file(bare, "NRAZ and anything");
  // Nothing is copied for a bare image, so there is no temporary file to remove, and without a
  // manifest there is no target version to report.
  const auto source = open_firmware_file(bare);
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->bin_path, bare.string());
  EXPECT_FALSE(source->manifest.has_value());
  EXPECT_FALSE(source->temp_image.has_value());
  EXPECT_EQ(firmware_target_version(*source), std::nullopt);

  // A package's errors are the package reader's.
  const fs::path bad = dir.path() / "bad.zip";
  ASSERT_TRUE(test::write_zip(bad, {{"firmware.bin", kPackageImage}}));
  EXPECT_EQ(failure(open_firmware_file(bad)), "firmware package has no manifest.json");
}

TEST(FirmwareFile, APackageImageLivesExactlyAsLongAsItsSource) {
  TempDir dir;
  const fs::path zip = dir.path() / "fw.zip";
  ASSERT_TRUE(test::write_zip(zip, test::package_entries(kPackageImage, "3.0.1")));
  // Declared outside the try block, because the path is needed after the source has been
  // destroyed.
  std::string image_path;
  try {
    auto source = open_firmware_file(zip);
    ASSERT_TRUE(source.has_value()) << source.error().alternate();
    image_path = source->bin_path;
    const fs::path image(image_path);
    EXPECT_EQ(image.parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(image.filename().string().starts_with("zarn-fw-"));
    // The six X stand for six characters that vary, so only the length of the name can be
    // compared.
    EXPECT_EQ(image.filename().string().size(), std::string("zarn-fw-XXXXXX.bin").size());
    EXPECT_EQ(image.extension(), ".bin");
    // Readable and writable by the owner alone, which is mode 0600.
    EXPECT_EQ(fs::status(image).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(test::read_file(image), kPackageImage);
    EXPECT_EQ(firmware_target_version(*source), "3.0.1");

    // A move hands the file on; the moved-from record owns nothing.
    FirmwareSource moved = std::move(*source);
    // Had the move left ownership behind, this reset would delete the image and the next check
    // would fail.
    source.value().temp_image.reset();
    EXPECT_TRUE(fs::exists(image));
    // Leaves the scope as a failing flash would, so the file has to be removed by destructors
    // during unwinding.
    throw std::runtime_error("the flash failed");
  } catch (const std::runtime_error&) {
  }
  // An empty path does not exist either, so without this the last check could pass and prove
  // nothing.
  ASSERT_FALSE(image_path.empty());
  EXPECT_FALSE(fs::exists(image_path));
}

TEST(FirmwareFile, OnlyANonEmptyRegularFileIsRead) {
  TempDir dir;
  const fs::path missing = dir.path() / "missing.bin";
  EXPECT_EQ(read_local_firmware_file(missing).error().alternate(),
            "cannot read firmware file '" + missing.string() + "': No such file or directory");
  EXPECT_EQ(read_local_firmware_file(dir.path()).error().alternate(),
            "firmware path '" + dir.path().string() + "' is not a regular file");
  const fs::path empty = dir.path() / "empty.bin";
  test::write_file(empty, "");
  EXPECT_EQ(read_local_firmware_file(empty).error().alternate(), "firmware file '" + empty.string() + "' is empty");
  const fs::path image = dir.path() / "fw.bin";
  test::write_file(image, kPackageImage);
  const fs::path link = dir.path() / "link.bin";
  fs::create_symlink(image, link);
  // The link is followed to its target, and the value returned is the size in bytes, here 25.
  EXPECT_EQ(read_local_firmware_file(link), kPackageImage.size());
}

TEST(FlashRules, TransitionVersion) {
  struct Case {
    bool applies;
    std::optional<std::string> current;
    std::string target;
    bool crosses;
    bool unknown;
  };
  // The boundary in these rows is 0.12.0: a crossing starts below it and ends above it, so neither
  // 0.12.0 to 0.13.0 nor 0.11.3 to 0.12.0 counts. An unreadable current version is unknown only if
  // the target could cross, which 0.12.0 cannot. With the rule off both answers are false, and no
  // row has both true.
  const std::vector<Case> cases = {
      {true, "0.11.3", "0.13.0", true, false},   {true, "v0.11.3", "v0.13.0", true, false},
      {true, "0.12.0", "0.13.0", false, false},  {true, "0.11.3", "0.12.0", false, false},
      {true, "garbage", "0.13.0", false, true},  {true, std::nullopt, "0.13.0", false, true},
      {true, "garbage", "0.12.0", false, false}, {true, "0.11.3", "not a version", false, true},
      {false, "0.11.3", "0.13.0", false, false}, {false, std::nullopt, "not a version", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current.value_or("(none)") + " -> " + c.target + (c.applies ? "" : " (rule off)"));
    EXPECT_EQ(crosses_transition_version(c.applies, c.current, c.target), c.crosses);
    EXPECT_EQ(transition_version_unknown(c.applies, c.current, c.target), c.unknown);
  }
}

// Up to three characters are kept, counted in UTF-8 characters and not bytes. Each Chinese
// character here takes three bytes, so a cut after three bytes would keep just the first one. An
// empty type has no prefix at all.
TEST(FlashRules, DeviceTypePrefixCountsCharacters) {
  EXPECT_EQ(device_type_prefix("ZH2-R"), "ZH2");
  EXPECT_EQ(device_type_prefix("ZG"), "ZG");
  EXPECT_EQ(device_type_prefix("ÄÖÜß"), "ÄÖÜ");
  EXPECT_EQ(device_type_prefix("手套一号"), "手套一");
  EXPECT_EQ(device_type_prefix(""), std::nullopt);
}

TEST(FlashRules, AHintFollowsAnErrorThatReadsLikeAWrongDeviceType) {
  // Opens with its own "; " because it is appended directly to the error text, which stays
  // unchanged in front.
  const std::string hint =
      "; if this firmware targets a different device type, the device rejects it with a generic error — confirm the "
      "firmware matches the target device type";
  struct Case {
    Error error;
    bool hinted;
  };
  // Capitals are mixed on purpose in the hinted rows, since the match must ignore case. The
  // timeout shows that an ordinary failure gets no hint.
  const std::vector<Case> cases = {
      {Error::caused_by("flash failed", Error("Verification FAILED")), true},
      {Error("unknown PRODUCT id"), true},
      {Error("Server Error 500"), true},
      {Error("hash does not match"), true},
      {Error("timed out after 30s waiting for the device"), false},
  };
  for (const auto& c : cases) {
    const std::string text = c.error.alternate();
    SCOPED_TRACE(text);
    const report::UpgradeRow row = firmware_error_hint("ZH2R0001", "0.11.0", c.error);
    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.sn, "ZH2R0001");
    EXPECT_EQ(row.firmware_before, "0.11.0");
    EXPECT_EQ(row.error, c.hinted ? text + hint : text);
  }
}

TEST(FlashRules, SmallRules) {
  EXPECT_EQ(upgrade_deadline_error().alternate(),
            "upgrade did not finish in time; the device may be stuck or unreachable");

  report::UpgradeRow row = skipped_upgrade_row("ZG1J0001", std::nullopt, "already current");
  // A note already set is kept; only an empty one is filled.
  set_row_note(row, "other");
  EXPECT_EQ(row.note, "already current");
  row.note.reset();
  set_row_note(row, "other");
  EXPECT_EQ(row.note, "other");
}

// Run in a process of its own by the test below, so that it sees the counter as a process starts it.
TEST(FlashRulesChild, DISABLED_OperationIdsFromAFreshProcess) {
  // One vector per thread, so the id counter is the only thing the threads share and the vectors
  // need no lock.
  std::vector<std::vector<std::string>> taken(4);
  std::vector<std::thread> threads;
  for (auto& ids : taken) {
    threads.emplace_back([&ids] {
      for (int i = 0; i < 50; ++i) ids.push_back(upgrade_operation_id());
    });
  }
  // Joining comes first, as the vectors may be read only when no thread still appends to them.
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& ids : taken) all.insert(ids.begin(), ids.end());
  std::set<std::string> expected;
  for (int i = 0; i < 200; ++i) expected.insert("cli-upgrade-" + std::to_string(i));
  // Four threads take 50 ids each. A repeated id would leave fewer than 200 in the set and a
  // skipped number would put one outside 0 to 199, so equality rules out both.
  EXPECT_EQ(all, expected);
}

// The DISABLED_ prefix keeps the child out of a normal run, where ids taken earlier would shift
// its range; here it is started by its full name.
TEST(FlashRules, OperationIdsCountFromZeroDistinctAcrossThreads) {
  EXPECT_TRUE(test::passed(test::spawn_disabled_test("FlashRulesChild.DISABLED_OperationIdsFromAFreshProcess")));
}

}  // namespace
}  // namespace firmware_package_test
}  // namespace zarn::cli::upgrade
