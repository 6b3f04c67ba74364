// `zarn user export` and `zarn user import` as a user runs them: a round trip between two homes, the exit code of
// every refusal, the backup of what an import replaces, and a failed installation that leaves the profile as it was.
#include <gtest/gtest.h>

#include <zarn/nlohmann_json.hpp>

#include <fstream>

#include "zarn_process.hpp"

namespace zarn::e2e {
namespace user_bundle_test {  // its own names in the unity unit it shares
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Exercises export and import of a user's calibration data through the built program, judging each
// run by its exit code, its messages and the bytes left on disk. The usual path is to create a
// user in the first home, export a bundle, import it in the second home and compare files with the
// fixture models. Tests of refused or failed imports take a snapshot of the profile tree before
// the run and compare it afterwards. Both homes are new for each test, so users, backups and
// registry edits do not carry over.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Hand models the glove can use: the simulated wearer's (an import refuses one its hand solver cannot build from).
const fs::path kHandModels = fs::path(ZARN_E2E_TOOLS_DIR) / "../../fixtures/hand-models";
// These strings are filled during static initialisation, in order of definition, so the fixture
// path must stay above them.
const std::string kLeft = slurp(kHandModels / "left_hand.urdf");
const std::string kRight = slurp(kHandModels / "right_hand.urdf");
// Creates the parent directories first, because an output stream does not, and replaces whatever
// the file held.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Every file of a tree with its bytes, by relative path.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  // A sorted map makes two snapshots comparable with ==, whatever order the directory iterator
  // happens to use. Directories get no entry of their own, so a difference shows only through
  // files and links.
  std::map<std::string, std::string> out;
  // A missing root counts as an empty tree; without this check the iterator would throw.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // The link test comes first because is_regular_file follows links. A link is recorded by its
    // target, so replacing it with a real file of the same content still shows as a change.
    if (e.is_symlink()) out[fs::relative(e.path(), root).string()] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = slurp(e.path());
  }
  return out;
}

// A home with shortcuts for the user commands, run with the time zone fixed to UTC so that local
// times do not depend on the machine.
class Home : public ZarnHome {
 public:
  Home() { set_env("TZ", "UTC"); }
  // Both insertions go to the front, so the mode ends up before the command: user({"show"}) runs
  // "--json user show". An empty mode adds no flag and gives the plain text output.
  Outcome user(std::vector<std::string> args, std::string_view mode = "--json") const {
    args.insert(args.begin(), "user");
    if (!mode.empty()) args.insert(args.begin(), std::string(mode));
    return run(args);
  }
  fs::path sdk() const { return home() / ".zarn/sdk"; }
  // The directory of the user the registry knows by this name (created here and made current).
  fs::path make_user(const std::string& name, bool with_models) const {
    // The directory is not named by the caller, so it is found by difference: list the entries,
    // create the user, then take the directory that was not there before.
    std::set<fs::path> before;
    if (fs::exists(sdk() / "users")) {
      for (const auto& e : fs::directory_iterator(sdk() / "users")) before.insert(e.path());
    }
    // EXPECT is used because the fatal ASSERT macros can only stand in functions that return void;
    // the code below therefore has to cope with a failed creation.
    EXPECT_EQ(user({"create", name, "--switch"}).code, 0);
    fs::path dir;
    // The directory test matters because registry.toml lies in the same folder and must not be
    // taken for a user.
    for (const auto& e : fs::directory_iterator(sdk() / "users")) {
      if (e.is_directory() && !before.contains(e.path())) dir = e.path();
    }
    // An empty path would make the writes below relative to the working directory. This
    // placeholder keeps them inside the temporary home when no new directory was found.
    if (dir.empty()) dir = sdk() / "users" / "missing";
    if (with_models) {
      put(dir / "models/left_hand.urdf", kLeft);
      put(dir / "models/right_hand.urdf", kRight);
    }
    return dir;
  }
};

// The corpus of hostile bundles (tests/fixtures/hostile-bundles) written into `dir`.
bool write_hostile_corpus(const Home& home, const fs::path& dir) {
  // Creating the inner directory also creates the corpus directory itself. The script receives
  // both paths, and success is judged by its exit code alone.
  fs::create_directories(dir / "sentinel");
  return home.shell(std::string("python3 '") + ZARN_E2E_TOOLS_DIR +
                    "/../../fixtures/hostile-bundles/make_hostile_bundles.py' '" + dir.string() + "' '" +
                    (dir / "sentinel").string() + "' >/dev/null")
             .code == 0;
}

// Holds the two homes of a transfer: a_ is where ann's bundle is made and b_ is usually where it
// is imported. The test framework builds a new fixture for each test.
class UserBundle : public ::testing::Test {
 protected:
  // Ann's two hand models, exported from the first home.
  fs::path export_ann() {
    // Remembers ann's directory as well, for tests that change her models after the export.
    ann_dir_ = a_.make_user("ann", true);
    const fs::path out = a_.root() / "ann.zip";
    const Outcome r = a_.user({"export", out.string()});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    return out;
  }
  Home a_;
  Home b_;
  // Empty until export_ann() has run, so a test that uses it must export first.
  fs::path ann_dir_;
};

// Follows one bundle from ann to bob and then exports it again from bob, checking the archive with
// two independent zip readers on the way.
TEST_F(UserBundle, RoundTripIntoAnotherHome) {
  const fs::path bundle = export_ann();
  // export_ann() already wrote this path, so a second export needs --force; without it the command
  // refuses an existing file with code 8.
  const Json exported = Json::parse(a_.user({"export", bundle.string(), "--force"}).out);
  EXPECT_EQ(exported["path"], bundle.string());
  EXPECT_EQ(exported["name"], "ann");
  EXPECT_EQ(exported["size_bytes"], fs::file_size(bundle));
  EXPECT_EQ(exported["components"][0], Json::parse(R"({"name":"hand_model.left","state":"present"})"));
  EXPECT_EQ(a_.shell("unzip -tq '" + bundle.string() + "'").out.substr(0, 9), "No errors");
  // Python's testzip() returns the name of the first damaged entry, or None when every checksum
  // matches.
  EXPECT_EQ(a_.shell("python3 -c 'import sys,zipfile; print(zipfile.ZipFile(sys.argv[1]).testzip())' '" +
                     bundle.string() + "'").out, "None\n");

  // The preview runs before any user is made in the second home, which shows that it needs no
  // named profile. With no models there to replace, the conflicts key is absent rather than empty.
  const Outcome preview = b_.user({"import", bundle.string(), "--preview"});
  EXPECT_EQ(preview.code, 0) << preview.err;
  const Json p = Json::parse(preview.out);
  EXPECT_EQ(p["source_user"], "ann");
  EXPECT_EQ(p["bundle_version"], 3);
  EXPECT_FALSE(p.contains("conflicts"));

  const fs::path bob = b_.make_user("bob", false);
  const Outcome r = b_.user({"import", bundle.string(), "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const Json imported = Json::parse(r.out);
  EXPECT_EQ(imported["name"], "bob");
  EXPECT_FALSE(imported.contains("backup_path")) << "bob had nothing to replace";
  EXPECT_EQ(slurp(bob / "models/left_hand.urdf"), kLeft);
  EXPECT_EQ(slurp(bob / "models/right_hand.urdf"), kRight);
  // The program must also see both hands as calibrated, beyond the files merely being in place.
  const Json show = Json::parse(b_.user({"show"}).out);
  EXPECT_TRUE(show["left_hand"]["calibrated"]);
  EXPECT_TRUE(show["right_hand"]["calibrated"]);

  // bob's own export names bob as its owner, and importing it again makes no backup.
  const fs::path again = b_.root() / "bob.zip";
  // The owner in the new manifest has to be bob, not ann, although the models came from her
  // bundle. "False" is how Python prints the JSON value false.
  ASSERT_EQ(b_.user({"export", again.string()}).code, 0);
  EXPECT_EQ(b_.shell("unzip -p '" + again.string() + "' manifest.json | python3 -c "
                     "'import json,sys; o=json.load(sys.stdin)[\"owner\"]; print(o[\"displayName\"], o[\"isDefault\"])'")
                .out,
            "bob False\n");
  // The bundle holds the same bytes as the profile, so nothing would be lost and no backup is
  // made.
  const Json reimported = Json::parse(b_.user({"import", again.string(), "--yes"}).out);
  EXPECT_FALSE(reimported.contains("backup_path"));
  EXPECT_FALSE(fs::exists(b_.sdk() / "calibration-import-backups"));
}

// Only the left model exists beforehand and differs from the bundle's, so only it is reported as a
// conflict and kept in the backup.
TEST_F(UserBundle, AnotherOwnersBundleBacksUpWhatItReplaces) {
  const fs::path bundle = export_ann();
  const fs::path cat = b_.make_user("cat", false);
  put(cat / "models/left_hand.urdf", "<robot name='cats'/>\n");

  const Json p = Json::parse(b_.user({"import", bundle.string(), "--preview"}).out);
  EXPECT_EQ(p["conflicts"], Json::parse(R"(["left-hand model"])"));

  const Outcome r = b_.user({"import", bundle.string(), "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The old model must now be in the backup and the bundle's model in the profile; checking one
  // alone would miss a lost or a skipped file.
  const fs::path backup = Json::parse(r.out)["backup_path"].get<std::string>();
  EXPECT_EQ(backup.parent_path(), b_.sdk() / "calibration-import-backups");
  EXPECT_TRUE(backup.filename().string().starts_with("cat_")) << backup;
  EXPECT_EQ(slurp(backup / "models/left_hand.urdf"), "<robot name='cats'/>\n");
  EXPECT_EQ(slurp(cat / "models/left_hand.urdf"), kLeft);
}

// The user name goes into the names of backups and exported files, so a name with path separators
// must not change the directory they land in.
TEST_F(UserBundle, ANameThatIsAPathStaysOneFileName) {
  const fs::path bundle = export_ann();
  const fs::path eve = b_.make_user("eve", false);
  put(eve / "models/left_hand.urdf", "<robot name='eve'/>\n");
  // A hand-edited registry.
  const fs::path registry = b_.sdk() / "users/registry.toml";
  std::string text = slurp(registry);
  // The search includes the quotes, so the match is the whole quoted value. Its length of 5 is the
  // three letters plus two quotes, and the replacement brings its own quotes.
  const auto at = text.find("\"eve\"");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, 5, "\"../../evil\"");
  put(registry, text);

  const Outcome r = b_.user({"import", bundle.string(), "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  const fs::path backup = Json::parse(r.out)["backup_path"].get<std::string>();
  // Each slash becomes an underscore while the dots stay: "../../evil" turns into ".._.._evil", a
  // single path component. The parent is therefore still the backup directory.
  EXPECT_EQ(backup.parent_path(), b_.sdk() / "calibration-import-backups");
  EXPECT_TRUE(backup.filename().string().starts_with(".._.._evil_")) << backup;
  EXPECT_FALSE(fs::exists(b_.sdk() / "evil"));
  EXPECT_FALSE(fs::exists(b_.home() / ".zarn/evil"));

  const fs::path dir = b_.root() / "exports";
  fs::create_directories(dir);
  // Given a directory, export chooses the file name itself, so the user name is used here a second
  // time and must be flattened in the same way.
  const Outcome e = b_.user({"export", dir.string()});
  ASSERT_EQ(e.code, 0) << e.err;
  const fs::path written = Json::parse(e.out)["path"].get<std::string>();
  EXPECT_EQ(written.parent_path(), dir);
  EXPECT_TRUE(written.filename().string().starts_with("calib_bundle_.._.._evil_")) << written;
  EXPECT_EQ(written.extension(), ".zip");
}

// Builds one input for each kind of refusal, then checks the process exit code, the code in the
// JSON error and the start of the message together.
TEST_F(UserBundle, EveryRefusalHasItsExitCode) {
  const fs::path bundle = export_ann();
  const fs::path existing = a_.root() / "taken.zip";
  put(existing, "mine");
  const fs::path text_zip = a_.root() / "x.zip";
  put(text_zip, "not a zip at all");
  const fs::path huge = a_.root() / "huge.zip";
  // The size is 2 GiB plus one byte (2147483648 + 1). truncate only sets the length, so the file
  // normally takes up almost no disk space.
  ASSERT_EQ(a_.shell("truncate -s 2147483649 '" + huge.string() + "'").code, 0);
  // A readable zip whose manifest has a kind and a version but no owner, so the refusal comes from
  // the manifest and not from the archive format.
  const fs::path ownerless = a_.root() / "ownerless.zip";
  ASSERT_EQ(a_.shell("python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1],\"w\"); "
                     "z.writestr(\"manifest.json\", \"{\\\"kind\\\":\\\"zarn_user_data\\\",\\\"manifestVersion\\\":3}\")' '" +
                     ownerless.string() + "'").code, 0);
  // zipfile writes both entries and only warns about the repeated name; -W ignore keeps that
  // warning out of the test output.
  const fs::path twice = a_.root() / "twice.zip";
  ASSERT_EQ(a_.shell("python3 -W ignore -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1],\"w\"); "
                     "[z.writestr(\"manifest.json\", \"{}\") for _ in range(2)]' '" + twice.string() + "'").code, 0);
  // The name ends in .zip, so the path looks like a bundle until its type is checked.
  const fs::path folder = a_.root() / "folder.zip";
  fs::create_directories(folder);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;  // its start
  };
  const std::vector<Case> cases = {
      {{"export", existing.string()}, 8, "file already exists, use --force to overwrite: " + existing.string()},
      {{"export", (a_.root() / "x.ZIP").string()}, 1, "output path must end with .zip or be a directory: "},
      {{"import", (a_.root() / "nothing.zip").string()}, 6, "bundle not found: "},
      {{"import", text_zip.string()}, 7, "invalid bundle zip: "},
      {{"import", huge.string()}, 7, "bundle file exceeds size limit"},
      {{"import", ownerless.string()}, 7, ""},
      {{"import", twice.string()}, 7, "invalid bundle zip: two entries of " + twice.string() + " have the same name"},
      {{"import", folder.string()}, 6, "bundle path is a directory, not a bundle zip file: " + folder.string()},
      {{"import", bundle.string()}, 9,
       "refusing to import without confirmation: this overwrites the calibration data of the current user 'ann'. "
       "inspect the bundle first with --preview, then re-run with --yes to apply."},
      {{"import", bundle.string(), "--as", "dan"}, 9,
       "refusing to import without confirmation: this creates user 'dan' from the bundle. inspect it first with "
       "--preview, then re-run with --yes to proceed."},
  };
  for (const auto& c : cases) {
    // In this mode the error object arrives on stdout, which is why r.out is parsed and not r.err.
    const Outcome r = a_.user(c.args, "--jsonl");
    EXPECT_EQ(r.code, c.code) << c.args[1] << "\n" << r.out << r.err;
    const Json e = Json::parse(r.out)["error"];
    EXPECT_EQ(e["code"], c.code);
    EXPECT_TRUE(e["message"].get<std::string>().starts_with(c.message)) << e;
  }
  // The refusals must also have had no effect: the existing file keeps its content, and the
  // refused --as import has not created its user.
  EXPECT_EQ(slurp(existing), "mine");
  EXPECT_FALSE(fs::exists(a_.root() / "x.ZIP"));
  EXPECT_EQ(a_.user({"list"}).out.find("dan"), std::string::npos) << "nothing was created";

  // The Default user holds no hand model; the preview still shows the bundle.
  EXPECT_EQ(b_.user({"import", bundle.string(), "--preview"}).code, 0);
  // No user has been created in this home, so the Default user is current. Preview accepts the
  // bundle, while the real import stops with code 5 because of the hand models.
  const Outcome into_default = b_.user({"import", bundle.string(), "--yes"});
  EXPECT_EQ(into_default.code, 5);
  EXPECT_EQ(Json::parse(into_default.out)["error"]["message"],
            "bundle contains a hand model, which the Default user cannot hold; import into a named profile instead: "
            "`zarn user import " + bundle.string() + " --as <name>`, or run `zarn user create <name> --switch` first");
  const Outcome as_new = b_.user({"import", bundle.string(), "--yes", "--as", "dan"});
  ASSERT_EQ(as_new.code, 0) << as_new.err;
  EXPECT_EQ(Json::parse(as_new.out)["name"], "dan");
  EXPECT_EQ(Json::parse(b_.user({"show"}).out)["name"], "dan") << "the new user stays current";
  // The import just above created dan, so the same command now meets a taken name and ends with
  // code 3.
  EXPECT_EQ(b_.user({"import", bundle.string(), "--yes", "--as", "dan"}).code, 3);
}

TEST_F(UserBundle, ModelFilesTheManifestDoesNotDeclareAreNoted) {
  const fs::path bundle = export_ann();
  const fs::path extra = a_.root() / "extra.zip";
  // Works on a copy and opens it in append mode, so the manifest stays as exported and knows
  // nothing of the added entries. The first serial gets all three model files, the second only one
  // of them.
  fs::copy_file(bundle, extra);
  ASSERT_EQ(a_.shell("python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1],\"a\"); "
                     "[z.writestr(\"devices/ZG1J000000000001/tactile/\"+n, b\"x\") for n in "
                     "(\"contact.safetensors\",\"contact.npz\",\"contact.json\")]; "
                     "z.writestr(\"devices/ZG1J000000000002/tactile/contact.safetensors\", b\"x\")' '" + extra.string() + "'")
                .code, 0);
  const Outcome r = a_.user({"import", extra.string(), "--preview"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const Json components = Json::parse(r.out)["components"];
  // The notes on undeclared files come after the declared components, in the order of the two
  // serials, hence the last two elements.
  const Json undeclared = components[components.size() - 2];
  const Json incomplete = components[components.size() - 1];
  EXPECT_EQ(undeclared, Json::parse(R"({"name":"tactile.model","device_sn":"ZG1J000000000001","state":"skipped",
      "reason":"not_declared_in_manifest","detail":"bundle carries the model files but does not declare them"})"));
  EXPECT_EQ(incomplete, Json::parse(R"({"name":"tactile.model","device_sn":"ZG1J000000000002","state":"skipped",
      "reason":"incomplete_model","detail":"missing contact.npz, contact.json"})"));
}

// Makes the installation itself fail, after the bundle has been accepted, and checks both the
// profile and the directory that its link points to.
TEST_F(UserBundle, AFailedInstallationLeavesTheProfileAsItWas) {
  const fs::path bundle = export_ann();
  const fs::path fay = b_.make_user("fay", false);
  // The models directory is a link to somewhere else: the SDK refuses to install through it.
  const fs::path elsewhere = b_.root() / "elsewhere";
  put(elsewhere / "left_hand.urdf", "<robot name='elsewhere'/>\n");
  fs::create_directories(fay);
  // The user was made without models, so the name is still free for the link. It must exist before
  // the snapshot below to be part of the expected state.
  fs::create_directory_symlink(elsewhere, fay / "models");
  const auto before = tree_of(b_.sdk());
  // The profile snapshot records the link by its target only, so the files behind it need a
  // snapshot of their own.
  const auto outside = tree_of(elsewhere);

  // Run without an output mode, the command writes its error as plain text to stderr, where the
  // sentence about the unchanged profile is expected.
  const Outcome r = b_.user({"import", bundle.string(), "--yes"}, "");
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("\nthe calibration data of user 'fay' was not changed."), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("import is not atomic"), std::string::npos) << r.err;
  EXPECT_EQ(tree_of(elsewhere), outside);
  auto after = tree_of(b_.sdk());
  // The backup of fay's models is the one thing added.
  std::erase_if(after, [](const auto& kv) { return kv.first.starts_with("calibration-import-backups"); });
  EXPECT_EQ(after, before);
}

// A refused import with --as must leave no trace of the new user and must make the previous one
// current again.
TEST_F(UserBundle, ANewUserIsRemovedAgainWhenTheImportFails) {
  const fs::path corpus = b_.root() / "corpus";
  ASSERT_TRUE(write_hostile_corpus(b_, corpus));
  // Its run lacks a step: the preview refuses it as the installation would.
  const fs::path bundle = corpus / "run-without-step4.zip";
  // kim is created before the snapshot and is current, which gives the failed import a known user
  // to return to.
  b_.make_user("kim", false);
  ASSERT_EQ(b_.user({"import", bundle.string(), "--preview"}).code, 7);
  const auto before = tree_of(b_.sdk() / "users");
  const std::string refusal = "present tactile run run_20260101T000000Z is incomplete: expected one bag per motion step (step1..step4)";

  const Outcome r = b_.user({"import", bundle.string(), "--yes", "--as", "neu"}, "");
  EXPECT_EQ(r.code, 7) << r.err;
  EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
  // The removal of the new user must stay silent: neither a cleanup message nor the sentence about
  // an unchanged profile belongs here.
  EXPECT_EQ(r.err.find("cleanup"), std::string::npos) << "only the import error\n" << r.err;
  EXPECT_EQ(r.err.find("was not changed"), std::string::npos) << r.err;
  EXPECT_EQ(Json::parse(b_.user({"show"}).out)["name"], "kim");
  EXPECT_EQ(b_.user({"show", "neu"}).code, 4);
  // registry.toml lies in this directory too, so the comparison covers the list of users byte for
  // byte as well as their files.
  EXPECT_EQ(tree_of(b_.sdk() / "users"), before);

  const Outcome into_current = b_.user({"import", bundle.string(), "--yes"}, "");
  EXPECT_EQ(into_current.code, 7);
  // The newline right after the refusal shows that nothing was added to that line of the message.
  EXPECT_NE(into_current.err.find(refusal + "\n"), std::string::npos) << into_current.err;
  EXPECT_EQ(into_current.err.find("not atomic"), std::string::npos) << "refused before anything was written";
  EXPECT_EQ(tree_of(b_.sdk() / "users"), before);
}

// What an import would install is checked as the glove's own tools check it, in the preview as in the import, and
// a refused bundle leaves the profile, the backups and the users as they were.
TEST_F(UserBundle, BundlesWithValuesTheGloveCannotUseAreRefusedWithNothingWritten) {
  const fs::path corpus = b_.root() / "corpus";
  ASSERT_TRUE(write_hostile_corpus(b_, corpus));
  b_.make_user("kim", true);  // holds artefacts an import would back up
  const auto before = tree_of(b_.sdk());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sensitivity-huge", "invalid tactile sensitivity 1e+308 for device ZG1J000000000001: must be finite and in 0.5..=3.0"},
      {"sensitivity-negative", "invalid tactile sensitivity -5 for device ZG1J000000000001: must be finite and in 0.5..=3.0"},
      {"hand-model-not-xml", "invalid hand model user/hand-models/left_hand.urdf: hand_solver: failed to parse URDF: "},
      {"hand-model-without-joints", "invalid hand model user/hand-models/left_hand.urdf: hand_solver: URDF missing "
                                    "expected joint 'thumb_rx_coil_fixed'"},
      {"serial-with-blank", "invalid device serial number 'ZG1J 0001'; expected a non-empty safe device serial name"},
      {"serial-of-200", "invalid device serial number '" + std::string(200, 'Z') + "'"},
      // Whose model it is: a tactile film or a per-device hand model of a hand, or of no known serial form.
      {"tactile-model-of-a-hand", "bundle entry devices/ZH2T50001/tactile: 'ZH2T50001' is not a glove's serial number"},
      {"tactile-model-of-no-known-form",
       "bundle entry devices/ZG1NOTHERE/tactile: 'ZG1NOTHERE' is not a glove's serial number"},
      {"legacy-hand-model-of-a-hand",
       "bundle entry devices/ZH2KA00000000001/ik: 'ZH2KA00000000001' is not a glove's serial number"},
      {"legacy-hand-model-of-no-known-form", "bundle entry devices/ZG1NOTHERE/ik: 'ZG1NOTHERE' is not a glove's serial number"},
      {"right-hand-model-declared-left", "hand model user/hand-models/left_hand.urdf is a right hand's model, but the "
                                         "bundle declares it as hand_model.left"},
  };
  for (const auto& [name, message] : cases) {
    // Each bundle is tried as a preview, as an import into kim and as an import into a new user.
    // All three must give the same code and the same message, so that a preview can be relied on
    // to predict the import.
    const fs::path bundle = corpus / (name + ".zip");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"import", bundle.string(), "--preview"},
                                                std::vector<std::string>{"import", bundle.string(), "--yes"},
                                                std::vector<std::string>{"import", bundle.string(), "--yes", "--as", "neu"}}) {
      const Outcome r = b_.user(args);
      EXPECT_EQ(r.code, 7) << name << " " << args.back() << "\n" << r.out << r.err;
      const std::string said = Json::parse(r.out)["error"]["message"].get<std::string>();
      // Only the start is compared, because some expected texts stop where a longer message goes
      // on, such as the XML parser's own words.
      EXPECT_TRUE(said.starts_with(message)) << name << ": " << said;
    }
  }
  // One comparison after the loop covers all the refused runs, since anything one of them wrote
  // would still be there. The tree includes the users and the backups.
  EXPECT_EQ(tree_of(b_.sdk()), before);
  // The edges of the range are values calib tactile accepts, and a glove's serial is a glove's.
  for (const char* name : {"sensitivity-high-edge", "tactile-model-of-a-glove", "legacy-hand-model-of-a-glove"}) {
    EXPECT_EQ(b_.user({"import", (corpus / (std::string(name) + ".zip")).string(), "--preview"}).code, 0) << name;
  }
  // The older per-device layout must install as well, not only pass the preview.
  const Outcome legacy = b_.user({"import", (corpus / "legacy-hand-model-of-a-glove.zip").string(), "--yes"});
  EXPECT_EQ(legacy.code, 0) << legacy.out << legacy.err;
}

// Having the same owner does not make an import harmless: the profile's bytes differ from the
// bundle's, so the newer model has to be saved first.
TEST_F(UserBundle, ReImportingAnOlderBundleOfOnesOwnBacksUpTheNewerCalibration) {
  const fs::path older = export_ann();
  // A trailing XML comment changes the bytes but leaves the hand model itself as it was.
  const std::string newer = kLeft + "<!-- recalibrated -->\n";
  put(ann_dir_ / "models/left_hand.urdf", newer);

  const Outcome r = a_.user({"import", older.string(), "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Json imported = Json::parse(r.out);
  ASSERT_TRUE(imported.contains("backup_path")) << imported;
  const fs::path backup = imported["backup_path"].get<std::string>();
  EXPECT_EQ(slurp(backup / "models/left_hand.urdf"), newer);
  EXPECT_EQ(slurp(ann_dir_ / "models/left_hand.urdf"), kLeft);
}

// Two imports into one user at once: the second waits for the first, and both install the whole bundle.
TEST_F(UserBundle, ImportsIntoOneUserAtOnceTakeTurns) {
  const fs::path bundle = export_ann();
  const fs::path own = ann_dir_;
  for (int round = 0; round < 4; ++round) {
    // A different comment in each round makes the profile differ from the bundle again, so there
    // is something to replace every time.
    put(own / "models/left_hand.urdf", kLeft + "<!-- round " + std::to_string(round) + " -->\n");
    std::vector<Running> runs;
    for (const char* tag : {"first", "second"}) {
      // Both processes are started before either is waited for, so they can overlap. The tags tell
      // the two runs apart.
      runs.push_back(a_.start_program({ZARN_BINARY, "--json", "user", "import", bundle.string(), "--yes"}, tag));
    }
    for (auto& run : runs) {
      EXPECT_EQ(run.wait(), 0) << "round " << round << "\n" << run.out() << run.err();
    }
    // Whichever import went last, the result must be the complete bundle, with neither hand left
    // at the round's text.
    EXPECT_EQ(slurp(own / "models/left_hand.urdf"), kLeft) << "round " << round;
    EXPECT_EQ(slurp(own / "models/right_hand.urdf"), kRight) << "round " << round;
  }
}

// Drives the menu by keystrokes: first the ways that end without an import, then the one that
// creates a profile.
TEST_F(UserBundle, AtATerminalAConflictOffersItsChoices) {
  const fs::path bundle = export_ann();
  const fs::path gus = b_.make_user("gus", false);
  // Only the right hand differs, so the preview has to name the right-hand model.
  put(gus / "models/right_hand.urdf", "<robot name='gus'/>\n");
  // hal is created without --switch: gus stays current, and the name is taken for the case that
  // types it.
  ASSERT_EQ(b_.user({"create", "hal"}).code, 0);
  b_.set_env("NO_COLOR", "1");
  // ESC [ B is the sequence a terminal sends for the down arrow, and carriage return is what it
  // sends for Enter.
  constexpr const char* kDown = "\x1b[B";
  constexpr const char* kEnter = "\r";
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    int code;
    std::string said;  // on the screen; empty: nothing after the prompt
  };
  // The menu starts on overwriting, followed by a new profile and then Cancel. Two downs and Enter
  // therefore cancel, while one down and Enter lead to the name prompt.
  const std::vector<Case> cases = {
      {"cancel", {kDown, kDown, kEnter}, 9, "Cancelled."},
      {"escape", {"\x1b"}, 9, ""},
      {"a taken name", {kDown, kEnter, "hal", kEnter}, 3, "user 'hal' already exists"},
  };
  for (const auto& c : cases) {
    auto t = b_.start_on_terminal({"user", "import", bundle.string()}, true);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->wait_for("Overwrite current profile")) << t->screen();
    const std::string asked = t->screen();
    for (const char* part : {"Bundle Preview", "Source user: ann", "right-hand model", "Create a new profile", "Cancel"}) {
      EXPECT_NE(asked.find(part), std::string::npos) << part << "\n" << asked;
    }
    for (const auto& k : c.keys) {
      // The name may only be typed once its prompt is on screen; sent earlier, the letters could
      // reach the menu instead.
      if (k == "hal") {
        ASSERT_TRUE(t->wait_for("New user name")) << t->screen();
      }
      t->type(k);
    }
    EXPECT_EQ(t->wait(), c.code) << c.name << "\n" << t->screen();
    if (!c.said.empty()) {
      EXPECT_NE(t->screen().find(c.said), std::string::npos) << c.name << "\n" << t->screen();
    } else {
      // Escape ends with the same code as Cancel but without its message, so the text must be
      // absent.
      EXPECT_EQ(t->screen().find("Cancelled."), std::string::npos) << c.name << "\n" << t->screen();
    }
    // Checked after each case, because none of these ways out may touch the current profile.
    EXPECT_EQ(slurp(gus / "models/right_hand.urdf"), "<robot name='gus'/>\n") << c.name;
  }

  // A new profile with a free name receives the bundle; the current one keeps its data.
  auto t = b_.start_on_terminal({"user", "import", bundle.string()}, true);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->wait_for("Overwrite current profile")) << t->screen();
  t->type(kDown);
  t->type(kEnter);
  ASSERT_TRUE(t->wait_for("New user name")) << t->screen();
  t->type("ida");
  t->type(kEnter);
  EXPECT_EQ(t->wait(), 0) << t->screen();
  EXPECT_NE(t->screen().find("Import completed"), std::string::npos) << t->screen();
  // The new profile has become the current one, while gus keeps the model that conflicted with the
  // bundle.
  EXPECT_EQ(Json::parse(b_.user({"show"}).out)["name"], "ida");
  EXPECT_EQ(slurp(gus / "models/right_hand.urdf"), "<robot name='gus'/>\n");
}

}  // namespace
}  // namespace user_bundle_test
}  // namespace zarn::e2e
