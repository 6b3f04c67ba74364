// Extraction and inspection: a corpus of hostile archives made by an outside writer, and bundles of our own export.
#include <gtest/gtest.h>

#include "user_bundle/support.hpp"
#include "zarn/core/json/value.hpp"
#include "zarn/sdk/user_bundle/export.hpp"
#include "zarn/sdk/user_bundle/extract.hpp"
#include "zarn/sdk/user_bundle/import.hpp"

namespace zarn::sdk {
namespace extract_test {  // its own names in the unity unit it shares
namespace {

using test::BundleHome;
namespace fs = std::filesystem;
namespace json = core::json;

// Adds nothing to its base; the name groups these tests, which use the base's home, writers and
// tmp_leftovers().
class BundleExtract : public BundleHome {};

// Extraction, then the checks an import adds before it installs anything.
std::expected<void, SdkError> import_checks(const fs::path& bundle) {
  // The directory goes away with this object, so the early returns below clean up too, and the
  // check for leftovers covers failed extractions.
  auto staging = create_import_staging_dir();
  if (!staging) return std::unexpected(staging.error());
  // Verification needs both the manifest and the staged files, so a failed extraction ends here
  // with its own error.
  auto manifest = extract_user_bundle(bundle, staging->path());
  if (!manifest) return std::unexpected(manifest.error());
  return verify_staged_bundle(*manifest, staging->path());
}

// A script writes the archives together with cases.json, which gives for each one the file, the
// stage, whether it is acceptable, and the expected error with its way of matching.
TEST_F(BundleExtract, HostileCorpusIsRefusedWithItsTextAndLeavesNothingBehind) {
  // The sentinel lies outside the corpus and the staging directory, where an entry that escaped
  // its destination could do damage.
  const fs::path corpus = home_.path() / "corpus", sentinel = home_.path() / "sentinel";
  test::write_text(sentinel / "keep.txt", "keep");
  // command_output() gives "" on failure, so the echoed word is what shows that the script ran to
  // its end.
  const std::string made = test::command_output(std::string(ZARN_PYTHON3) + " " + ZARN_HOSTILE_BUNDLES + " '" +
                                                corpus.string() + "' '" + sentinel.string() + "' && echo made");
  ASSERT_NE(made.find("made"), std::string::npos) << made;
  const auto cases = json::parse(test::read_text(corpus / "cases.json").value()).value();
  // Taken after the corpus was written, so the comparison at the end covers the archives and the
  // sentinel too.
  const auto outside = test::tree_of(home_.path());

  std::size_t checked = 0;
  for (const auto& c : cases.as_array()) {
    const auto& o = c.as_object();
    const std::string name = o.at("name").as_string();
    ++checked;
    const fs::path file = o.at("file").as_string();
    // The preview refuses what the import would: what it shows is what an import installs.
    std::expected<void, SdkError> r;
    // r starts out as success and takes an error only if the inspection fails.
    if (auto seen = inspect_user_data(file); !seen) r = std::unexpected(seen.error());
    // For import-stage cases the same checks are also run by hand, and must agree with the
    // inspection both in outcome and in error.
    if (o.at("stage").as_string() == "import") {
      const auto checked_alone = import_checks(file);
      EXPECT_EQ(checked_alone.has_value(), r.has_value()) << name;
      // error() may be read only when there is no value, so both results must have failed before
      // their errors are compared.
      if (!checked_alone && !r) {
        EXPECT_EQ(checked_alone.error(), r.error()) << name;
      }
    }
    if (o.at("ok").as_bool()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not touched
      // on success.
      EXPECT_TRUE(r) << name << ": " << r.error().text;
    } else if (!r) {
      const std::string error = o.at("error").as_string();
      if (o.at("match").as_string() == "exact") {
        EXPECT_EQ(r.error().text, error) << name;
      } else {
        // Any match other than "exact" compares the beginning of the message and leaves its tail
        // open.
        EXPECT_TRUE(r.error().text.starts_with(error)) << name << ": " << r.error().text;
      }
    } else {
      ADD_FAILURE() << name << " was accepted";
    }
    // Checked after each case and not once at the end, so the failure names the archive that left
    // something.
    EXPECT_TRUE(tmp_leftovers().empty()) << name;
  }
  EXPECT_GE(checked, 30u);  // the corpus was read
  EXPECT_EQ(test::tree_of(home_.path()), outside);
}

// The inspection must tell the same story as the export did, without changing the home or leaving
// a staging directory.
TEST_F(BundleExtract, InspectionOfAnExportListsItsComponentsAndTouchesNothingElse) {
  const auto user = create_user("Ann", std::nullopt, std::nullopt).value();
  write_hand_model(user.user_id, Handedness::Right, "<robot name='right'/>");
  write_model(user.user_id, "ZG1J000000000001");
  write_run(user.user_id, "ZG1J000000000001", "run_20260101T000000Z");
  write_params(user.user_id, "ZG1J000000000002", "[algorithms.tactile_binary]\nsensitivity = 0.5\n");
  const fs::path bundle = home_.path() / "ann.zip";
  const auto report = export_user_data(user.user_id, bundle).value();
  const auto before = test::tree_of(home_.path());

  const auto seen = inspect_user_data(bundle).value();
  EXPECT_EQ(test::tree_of(home_.path()), before);
  EXPECT_TRUE(tmp_leftovers().empty());
  EXPECT_EQ(seen.owner_id, user.user_id);
  EXPECT_EQ(seen.owner_display_name, "Ann");
  EXPECT_EQ(seen.devices, report.devices);
  // Guards the indexing in the loop and the fixed indexes after it.
  ASSERT_EQ(seen.components.size(), report.components.size());
  for (std::size_t i = 0; i < seen.components.size(); ++i) {
    // Every field but the path is compared: the export reports source paths, while the inspection
    // can only name what is in the bundle.
    const auto &a = seen.components[i], &b = report.components[i];
    EXPECT_EQ(std::tie(a.component, a.device, a.state, a.reason), std::tie(b.component, b.device, b.state, b.reason))
        << a.component;
  }
  // The left model was never written, yet its line still gives the entry name that belongs to it.
  EXPECT_EQ(seen.components[0].path, "user/hand-models/left_hand.urdf");
  // Index 4 is the first device's run, after two hand models, its model and its parameters. Its
  // path is just the run's name.
  EXPECT_EQ(seen.components[4].path, "run_20260101T000000Z");
}

TEST_F(BundleExtract, StagedFilesAreVerifiedByExactDigest) {
  const fs::path f = home_.path() / "f.bin";
  test::write_text(f, "abc");
  // The digest of the three bytes written above, in lower case.
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_TRUE(verify_staged_file(f, digest, "f"));
  std::string upper = digest;
  // The cast to unsigned char keeps the argument in the range toupper accepts; a negative char
  // would be undefined behaviour.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The same digest in upper case is a mismatch: the comparison is by text, not by value.
  EXPECT_EQ(verify_staged_file(f, upper, "f").error().text, "f sha256 mismatch: " + digest + " != " + upper);
  EXPECT_EQ(verify_staged_file(home_.path() / "none", digest, "x").error().text,
            "bundle missing x: " + (home_.path() / "none").string());
  // The link's target has the right digest, so the refusal is due to the link itself.
  fs::create_symlink(f, home_.path() / "link");
  EXPECT_EQ(verify_staged_file(home_.path() / "link", digest, "x").error().kind, SdkErrorKind::InvalidData);
}

TEST_F(BundleExtract, MissingBundleAndStagingDirectory) {
  const auto r = inspect_user_data(home_.path() / "none.zip");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SdkErrorKind::PathNotFound);
  EXPECT_EQ(r.error().text, "bundle not found: " + (home_.path() / "none.zip").string());
  EXPECT_TRUE(tmp_leftovers().empty());
  {
    auto staging = create_import_staging_dir().value();
    EXPECT_EQ(test::file_mode(staging.path()), 0700u);
    EXPECT_TRUE(staging.path().filename().string().starts_with("zarn-user-data-" + std::to_string(::getpid()) + "-"));
    // The prefix literal contains both dashes, the one before the process id and the one after it;
    // the remaining 32 characters are the part that varies.
    EXPECT_EQ(staging.path().filename().string().size(), std::string("zarn-user-data--").size() +
                                                              std::to_string(::getpid()).size() + 32);
    // A file in a subdirectory, so the removal at the end of this block has to be recursive.
    test::write_text(staging.path() / "devices" / "x", "x");
  }
  EXPECT_TRUE(tmp_leftovers().empty());
}

}  // namespace
}  // namespace extract_test
}  // namespace zarn::sdk
