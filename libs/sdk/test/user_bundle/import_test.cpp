// Import: a round trip through export, the statuses it reports, and all or nothing under injected failures,
// interruptions and links planted in the user's tree.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <random>
#include <future>
#include <regex>
#include <thread>

#include "manager/manager_support.hpp"

#include "user_bundle/support.hpp"
#include "zarn/sdk/params/store.hpp"
#include "zarn/sdk/user_bundle/export.hpp"
#include "zarn/sdk/user_bundle/extract.hpp"
#include "zarn/sdk/user_bundle/import.hpp"

// Passed unchanged to posix_spawn, so the child process works in the same HOME and TMPDIR as the
// test.
extern char** environ;

namespace zarn::sdk {
namespace import_test {  // its own names in the unity unit it shares
namespace {

using test::BundleHome;
namespace fs = std::filesystem;
namespace tc = tactile_calibrator;

// Both gloves get a model and a run, but only kA gets a sensitivity, so kB shows what an import
// does without one.
constexpr std::string_view kA = "ZG1J000000000001", kB = "ZG1J000000000002";

// Paths are omitted; the tests here compare component, device, state and reason.
std::string lines(const std::vector<BundleComponentStatus>& statuses) {
  std::string out;
  for (const auto& s : statuses) {
    out += s.component + " " + s.device.value_or("-") + " " + std::string(to_string(s.state)) + " " +
           (s.reason ? std::string(to_string(*s.reason)) : "-") + "\n";
  }
  return out;
}

// The tree with the param files' save times masked: they are rewritten on every import.
std::map<std::string, std::string> masked_tree(const fs::path& dir) {
  auto tree = test::tree_of(dir);
  // Matches up to the closing quote, so just the time is masked and any other change in the same
  // file still counts as a difference.
  static const std::regex stamp("last_modified = \"[^\"]*\"");
  for (auto& [_, v] : tree) v = std::regex_replace(v, stamp, "last_modified = <>");
  return tree;
}

// The entries in which two trees differ, by name only (bag contents are too long to print).
std::string differences(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  // An empty result means equal trees. The second loop looks only for names that the first tree
  // lacks, since shared names were compared in the first.
  std::string out;
  for (const auto& [k, v] : a) {
    const auto it = b.find(k);
    if (it == b.end()) out += "only before: " + k + "\n";
    else if (it->second != v) out += "changed: " + k + "\n";
  }
  for (const auto& [k, _] : b) {
    if (!a.contains(k)) out += "only after: " + k + "\n";
  }
  return out;
}

// Temporary siblings and the import journal have names that start with a dot, so an empty list
// shows that an import or a recovery cleared up after itself.
std::vector<std::string> hidden_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& [rel, _] : test::tree_of(dir)) {
    if (fs::path(rel).filename().string().starts_with(".")) out.push_back(rel);
  }
  return out;
}

// The tests share one pattern: export Ann, change or remove her data, import, and compare whole
// trees. The trees matter more than the returned status, because an import has to take effect
// completely or not at all.
class BundleImport : public BundleHome {
 protected:
  fs::path zarn() const { return home_.path() / ".zarn"; }

  // Ann with both hand models, two gloves with models, a sensitivity and complete runs, exported.
  fs::path export_ann() {
    ann_ = create_user("Ann", std::nullopt, std::nullopt).value();
    write_hand_model(ann_.user_id, Handedness::Left, "<robot name='left'/>");
    write_hand_model(ann_.user_id, Handedness::Right, "<robot name='right'/>");
    for (auto sn : {kA, kB}) {
      write_model(ann_.user_id, sn);
      write_run(ann_.user_id, sn, "run_20260101T000000Z");
    }
    write_params(ann_.user_id, kA, "[algorithms.tactile_binary]\nsensitivity = 1.5\n");
    // Outside .zarn, so the bundle survives the tests that delete the whole user tree before
    // importing.
    const fs::path bundle = home_.path() / "ann.zip";
    // An EXPECT, because ASSERT macros return without a value and cannot be used in a function
    // that returns a path.
    EXPECT_TRUE(export_user_data(ann_.user_id, bundle));
    return bundle;
  }

  // The same user's data changed after the export: what an import must replace, or leave alone on failure.
  void change_ann() {
    write_hand_model(ann_.user_id, Handedness::Left, "<robot name='changed'/>");
    write_params(ann_.user_id, kA, "[algorithms.tactile_binary]\nsensitivity = 0.25\n");
    // Same run and bag names as in the bundle but other content, so the import has to replace the
    // run and cannot tell by its name that something changed.
    write_run(ann_.user_id, kA, "run_20260101T000000Z", {1, 2, 3, 4}, 3);
    // A run the bundle does not carry: an import must leave it where it is.
    write_run(ann_.user_id, kA, "run_20250101T000000Z");
  }

  UserInfo ann_;
};

TEST_F(BundleImport, RoundTripOnAnEmptyHomeThenAgain) {
  const fs::path bundle = export_ann();
  // The bags are read before the tree is deleted, since there would be nothing left to compare
  // with afterwards.
  std::map<std::string, std::string> source_bags;
  for (int k = 1; k <= 4; ++k) {
    const std::string bag = "calibration-data/run_20260101T000000Z/step" + std::to_string(k) + "_a.bag";
    source_bags[bag] = test::read_text(*user_tactile_dir(ann_.user_id, kA) / bag).value();
  }
  // This removes the user registry as well, so the import has to create Ann again under her old
  // id.
  fs::remove_all(zarn());

  std::vector<std::pair<std::string, Handedness>> told;
  // The callback records each hand model the import reports as written; two are expected, one per
  // side.
  const ImportOptions options{.hand_model_written = [&](std::string_view u, Handedness s) { told.emplace_back(u, s); }};
  const auto report = import_user_data(bundle, options).value();
  EXPECT_EQ(report.user_id, ann_.user_id);
  EXPECT_EQ(report.display_name, "Ann");
  EXPECT_EQ(report.devices, (std::vector<std::string>{std::string(kA), std::string(kB)}));
  EXPECT_EQ(lines(report.components),
            "hand_model.left - present -\nhand_model.right - present -\n"
            "tactile.model ZG1J000000000001 present -\ntactile.params ZG1J000000000001 present -\n"
            "tactile.run ZG1J000000000001 present -\n"
            "tactile.model ZG1J000000000002 present -\ntactile.params ZG1J000000000002 present -\n"
            "tactile.run ZG1J000000000002 present -\n");
  EXPECT_EQ(told.size(), 2u);
  EXPECT_EQ(test::read_text(*user_hand_model_path(ann_.user_id, Handedness::Right)),
            hand_model_text(Handedness::Right, "<robot name='right'/>"));
  // Installed files are for their owner alone, 0600, and directories 0700, whatever the modes
  // inside the archive or the umask.
  EXPECT_EQ(test::file_mode(*user_hand_model_path(ann_.user_id, Handedness::Right)), 0600u);
  EXPECT_EQ(test::file_mode(user_tactile_model_paths(ann_.user_id, kA)->dir), 0700u);
  EXPECT_EQ(test::file_mode(*tactile_calibration_data_dir(ann_.user_id, kA) / "run_20260101T000000Z"), 0700u);
  EXPECT_EQ(test::file_mode(*tactile_calibration_data_dir(ann_.user_id, kA) / "run_20260101T000000Z" / "step1_a.bag"),
            0600u);
  // Beyond being present, each installed model must still agree with the contact information
  // stored beside it.
  for (auto sn : {kA, kB}) {
    const auto dir = user_tactile_model_paths(ann_.user_id, sn)->dir;
    const auto info = tc::read_contact_info(dir).value();
    ASSERT_TRUE(info);
    EXPECT_EQ(tc::verify_contact_entries(*info, dir).value(), tc::EntryCheck::Verified);
  }
  for (int k = 1; k <= 4; ++k) {
    const std::string bag = "calibration-data/run_20260101T000000Z/step" + std::to_string(k) + "_a.bag";
    EXPECT_EQ(test::read_text(*user_tactile_dir(ann_.user_id, kA) / bag), source_bags.at(bag)) << bag;
  }
  // Read through the parameter store and not from the file, so the value is seen the way the rest
  // of the SDK sees it.
  EXPECT_EQ(param_store_load(std::string(kA), ann_.user_id, 1).value()->get("algorithms.tactile_binary.sensitivity"),
            ParamValue(1.5));
  EXPECT_FALSE(fs::exists(*user_params_path(ann_.user_id, kB)));  // no sensitivity, no parameter written

  // Importing the same bundle twice must end in the same tree, apart from the masked save times,
  // with no hidden names left in the user's data.
  const auto first = masked_tree(zarn());
  ASSERT_TRUE(import_user_data(bundle));
  EXPECT_EQ(differences(first, masked_tree(zarn())), "");
  EXPECT_TRUE(hidden_names(user_data_dir(ann_.user_id)).empty());
  EXPECT_TRUE(tmp_leftovers().empty());
}

// The empty id is the Default user. The left model is in the bundle, but is reported as skipped
// and not installed, while the sensitivity of the same bundle is.
TEST_F(BundleImport, TheDefaultUsersHandModelsAreNotInstalled) {
  write_hand_model("", Handedness::Left, "<robot/>");
  write_params("", kA, "[algorithms.tactile_binary]\nsensitivity = 2.0\n");
  const fs::path bundle = home_.path() / "default.zip";
  ASSERT_TRUE(export_user_data("", bundle));
  fs::remove_all(zarn());
  const auto report = import_user_data(bundle).value();
  EXPECT_EQ(report.user_id, "");
  // What the import handled itself comes first; the lines for components the bundle lacks follow
  // at the end.
  EXPECT_EQ(lines(report.components),
            "hand_model.left - skipped default_user_ik_disabled\n"
            "tactile.params ZG1J000000000001 present -\n"
            "hand_model.right - missing file_missing\n"
            "tactile.model ZG1J000000000001 missing incomplete_pair\ntactile.run ZG1J000000000001 missing -\n");
  EXPECT_FALSE(fs::exists(*user_hand_model_path("", Handedness::Left)));
  EXPECT_EQ(param_store_load(std::string(kA), "", 1).value()->get("algorithms.tactile_binary.sensitivity"),
            ParamValue(2.0));
}

TEST_F(BundleImport, AFailureAtAnyStepLeavesTheTreeAsItWas) {
  const fs::path bundle = export_ann();
  change_ann();
  const auto before = test::tree_of(zarn());
  // The k-th step (a component's preparation, or a rename of the commit) fails, for every k; the first import that
  // meets no failure ends the test.
  for (std::size_t k = 0;; ++k) {
    std::size_t calls = 0;
    // Counts every call and fails exactly one. With k = 2 the calls numbered 0 and 1 pass, 2 gets
    // ENOSPC, and later ones pass again, so the rollback itself meets no injected error.
    const ImportOptions options{.fault = [&](std::string_view, std::size_t) { return calls++ == k ? ENOSPC : 0; }};
    const auto r = import_user_data(bundle, options);
    // The count did not get past k, so no call was failed and the import ran through. With n steps
    // this happens at k = n.
    if (calls <= k) {
      EXPECT_TRUE(r) << r.error().text;
      // The seven are two hand models, two tactile models, one sensitivity and two runs: 7 * 3 =
      // 21. This keeps the loop from ending early because the hook was hardly called.
      EXPECT_GE(k, 21u);  // seven components, each prepared, moved aside and replaced
      break;
    }
    ASSERT_FALSE(r) << k;
    EXPECT_NE(r.error().text.find("No space left on device"), std::string::npos) << r.error().text;
    // Fatal, because the next round would otherwise start from a tree that is already wrong.
    ASSERT_EQ(test::tree_of(zarn()), before) << k;
    EXPECT_TRUE(tmp_leftovers().empty());
  }
  // The last import met no failure and must have changed something, or the equal trees above would
  // prove nothing.
  EXPECT_NE(test::tree_of(zarn()), before);
}

TEST_F(BundleImport, ARestoreThatFailsSaysWhereTheOldDataIsAndTheNextStartFinishesIt) {
  const fs::path bundle = export_ann();
  ASSERT_TRUE(import_user_data(bundle));
  change_ann();
  const auto before = test::tree_of(zarn());
  // Two failures in one import: the rename with index 2 starts the rollback, and the restore with
  // index 1 then fails in it. The two error codes differ, so the message shows which of them it
  // quotes.
  const ImportOptions options{.fault = [](std::string_view step, std::size_t i) {
    if (step == "rename" && i == 2) return EIO;
    return step == "restore" && i == 1 ? EROFS : 0;
  }};
  const auto r = import_user_data(bundle, options);
  ASSERT_FALSE(r);
  const std::string& text = r.error().text;
  EXPECT_NE(text.find("; AND failed to restore the previous "), std::string::npos) << text;
  EXPECT_NE(text.find("Read-only file system"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("; the rollback is incomplete")) << text;
  EXPECT_TRUE(fs::exists(user_data_dir(ann_.user_id) / ".bundle-import.journal")) << "kept for the recovery";
  // Part of the old data is still displaced at this point, so the tree must differ until the
  // recovery has run.
  EXPECT_NE(test::tree_of(zarn()), before);

  // The recovery has no fault hook and can finish the restore from the journal. The comparison is
  // unmasked: the old parameter file must come back byte for byte, with its old save time.
  ASSERT_TRUE(recover_interrupted_import());
  EXPECT_EQ(differences(before, test::tree_of(zarn())), "");
}

// Runs `body` in a child process with a private mount namespace; its exit code, or 77 when namespaces are not
// available here.
template <class Body>
int in_mount_namespace(Body body) {
  const pid_t child = ::fork();
  if (child == 0) {
    // Making every mount private keeps what the body mounts from spreading to the parent's
    // namespace. Either call can be refused without the needed privilege, which gives 77.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    ::_exit(body());
  }
  int status = 0;
  // Covers a failed fork, a failed wait and a child ended by a signal; -1 cannot be confused with
  // an exit code, which is not negative.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(BundleImport, AFullDiskLeavesTheTreeAsItWas) {
  const fs::path bundle = export_ann();
  change_ann();
  // The user's tree is copied aside because the mount over .zarn hides the original; the child
  // fills the new file system from this copy.
  const fs::path hold = home_.path() / "hold";
  fs::copy(zarn(), hold, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // The free space left on a small file system that holds the user's tree: from none to more than an import takes.
  bool succeeded = false;
  // The rooms grow, so the import fails at later and later points until one is large enough.
  for (const std::size_t left : {0, 4096, 16384, 65536, 262144, 1048576}) {
    // An expectation that failed in the child would not reach the parent's results, so the outcome
    // travels as an exit code: 0 for a clean refusal, 3 for a successful import, 77 for no mount,
    // and 10 to 14 each for one particular failure.
    const int code = in_mount_namespace([&]() -> int {
      if (::mount("tmpfs", zarn().c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0) return 77;
      std::error_code ec;
      fs::copy(hold, zarn(), fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
      if (ec) return 10;
      const fs::path filler = zarn() / "filler";
      const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Fills the disk in 4096-byte pieces until a write comes up short; size counts the full
      // pieces.
      const std::vector<char> chunk(4096, 'f');
      off_t size = 0;
      while (::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size())) size += 4096;
      // Gives back the wanted room by shortening the filler: after 700 full pieces, size is
      // 2867200, and for 16384 bytes left the file is cut to 2850816. The maximum keeps the length
      // from going below zero.
      if (::ftruncate(fd, std::max<off_t>(0, size - static_cast<off_t>(left))) != 0) return 11;
      ::close(fd);
      // Taken with the filler in place, so that the filler is on both sides of the comparison.
      const auto before = test::tree_of(zarn());
      const auto r = import_user_data(bundle);
      if (r) return 3;
      // The refusal has to be about the space; any other error would mean that the import stopped
      // for an unrelated reason.
      if (r.error().text.find("No space left on device") == std::string::npos) return 12;
      if (test::tree_of(zarn()) != before) return 13;
      if (!hidden_names(user_data_dir(ann_.user_id)).empty()) return 14;
      return 0;
    });
    if (code == 77) GTEST_SKIP() << "no mount namespace here";
    if (code == 3) {
      succeeded = true;  // enough room: the rest would succeed too
      break;
    }
    EXPECT_EQ(code, 0) << left << " bytes left";
  }
  // Without one success the loop might have shown only failures that have nothing to do with the
  // room left.
  EXPECT_TRUE(succeeded) << "the largest room should hold an import";
  EXPECT_EQ(test::tree_of(zarn()), test::tree_of(hold)) << "the namespaces' mounts stayed theirs";
}

TEST_F(BundleImport, AUserCreatedByAFailedImportIsRemovedAgain) {
  const fs::path bundle = export_ann();
  fs::remove_all(zarn());
  // The failure comes at the rename with index 2, inside the commit, when the import has already
  // had to provide for a user that did not exist before.
  const ImportOptions options{.fault = [](std::string_view s, std::size_t i) { return s == "rename" && i == 2 ? EIO : 0; }};
  ASSERT_FALSE(import_user_data(bundle, options));
  const auto users = list_users().value();
  // The Default user is listed even in an otherwise empty home, so one entry means that Ann's is
  // gone.
  ASSERT_EQ(users.size(), 1u);
  EXPECT_TRUE(users[0].is_default);
  EXPECT_FALSE(fs::exists(user_dir(ann_.user_id)));
}

TEST_F(BundleImport, ANewOwnerKeepsItsIdAndTakesAFreeName) {
  const fs::path bundle = export_ann();
  fs::remove_all(zarn());
  // Another user takes the name "Ann" first, with an id of its own.
  ASSERT_TRUE(create_user("Ann", std::nullopt, std::nullopt));
  const auto report = import_user_data(bundle).value();
  EXPECT_EQ(report.user_id, ann_.user_id);
  // The id is kept as it is and the name gives way: the last eight characters of the id are added
  // in brackets.
  EXPECT_EQ(report.display_name, "Ann (" + ann_.user_id.substr(ann_.user_id.size() - 8) + ")");
}

// An interrupted commit may end in one of two trees: the one before the import, or the one with
// every component replaced. Both are recorded first, and each stop must then recover to one of
// them.
TEST_F(BundleImport, AnInterruptedCommitIsRolledBackOrForward) {
  const fs::path bundle = export_ann();
  ASSERT_TRUE(import_user_data(bundle));
  change_ann();
  // Masked, because the two imports that follow write new save times.
  const auto changed = masked_tree(zarn());
  ASSERT_TRUE(import_user_data(bundle));
  const auto imported = masked_tree(zarn());  // the changed tree with the bundle's components in place
  change_ann();
  // Confirms that change_ann() leads back to the recorded starting tree; the loop relies on this
  // both here and after a roll forward.
  ASSERT_EQ(differences(changed, masked_tree(zarn())), "");
  // The commit stops before its k-th replacement (or after the last) as a killed process would.
  bool forward = false;
  for (std::size_t k = 0;; ++k) {
    bool hit = false;
    // Returning true abandons the commit at that point. hit remembers that index k was reached at
    // all.
    const ImportOptions options{.crash = [&](std::size_t i) {
      hit = hit || i == k;
      return i == k;
    }};
    (void)import_user_data(bundle, options);
    // k is past the last point the commit offers, so this import ran to its end and no stops are
    // left to try.
    if (!hit) break;
    ASSERT_TRUE(recover_interrupted_import());
    EXPECT_TRUE(hidden_names(user_data_dir(ann_.user_id)).empty()) << k;
    const auto now = masked_tree(zarn());
    // A roll forward leaves the bundle's data in place, so the changes are made again before the
    // next round. After a rollback the tree is already the starting one.
    if (now == imported) {  // every rename had been made
      forward = true;
      change_ann();
      continue;
    }
    EXPECT_EQ(differences(changed, now), "") << k;
  }
  // At least one stop must have come after the last rename; otherwise only the rollback would have
  // been tested.
  EXPECT_TRUE(forward);
}

// The link leads to a real, writable directory, so an import that followed it would succeed and
// write outside the user's tree. The refusal has to name the path of the link.
TEST_F(BundleImport, LinksWhereRealDirectoriesBelongAreRefused) {
  const fs::path bundle = export_ann();
  const fs::path sentinel = home_.path() / "sentinel";
  test::write_text(sentinel / "keep.txt", "keep");
  const fs::path models = *user_models_dir(ann_.user_id);
  fs::remove_all(models);
  fs::create_directory_symlink(sentinel, models);
  auto r = import_user_data(bundle);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, models.string() + " is not a real directory");
  EXPECT_EQ(test::tree_of(sentinel), (std::map<std::string, std::string>{{"keep.txt", test::tree_of(sentinel).at("keep.txt")}}));

  // Removes the link itself and not its target. The models directory is now simply absent, which
  // is no reason to refuse, so the next error can name the run.
  fs::remove(models);
  const fs::path run = *tactile_calibration_data_dir(ann_.user_id, kA) / "run_20260101T000000Z";
  fs::remove_all(run);
  fs::create_directory_symlink(sentinel, run);
  r = import_user_data(bundle);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, run.string() + " is not a real directory");
  // Still just keep.txt: nothing was written or moved through the link.
  EXPECT_EQ(test::tree_of(sentinel).size(), 1u);
}

// Unlike the hooks in the other tests, this kills a real process, so the moment can fall inside a
// system call, during extraction or between two renames.
TEST_F(BundleImport, KilledAtAnyMomentTheTreeIsTheOldOrTheNewOneAfterRecovery) {
  const fs::path a = export_ann();
  // B: the same components with other content.
  write_hand_model(ann_.user_id, Handedness::Left, "<robot name='b'/>");
  write_params(ann_.user_id, kA, "[algorithms.tactile_binary]\nsensitivity = 0.75\n");
  for (auto sn : {kA, kB}) write_run(ann_.user_id, sn, "run_20260101T000000Z", {1, 2, 3, 4}, 3);
  const fs::path b = home_.path() / "b.zip";
  ASSERT_TRUE(export_user_data(ann_.user_id, b));
  const fs::path user = user_data_dir(ann_.user_id);
  // Both reference trees come from real imports and not from the data as first written, so they
  // hold exactly what the loop in the child produces.
  ASSERT_TRUE(import_user_data(a));
  const auto tree_a = masked_tree(user);
  ASSERT_TRUE(import_user_data(b));
  const auto tree_b = masked_tree(user);
  // If the two were equal, the check in the loop could not tell a mixture from a finished import.
  ASSERT_NE(tree_a, tree_b);

  // Seeded anew on each run, so repeated runs try other moments; a failure prints its round and
  // the differing names.
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 30; ++round) {
    // The strings own the characters that argv points to and must outlive the spawn. The casts are
    // needed because argv takes non-const pointers.
    const std::string program = ZARN_BUNDLE_IMPORT_LOOP, first = a.string(), second = b.string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(first.c_str()),
                    const_cast<char*>(second.c_str()), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
    // The kill lands anywhere in the loop of imports: this is the moment chosen, not a wait for a condition.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 300)(random)));
    // SIGKILL cannot be caught, so the child runs no destructor and no cleanup of its own.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Waits until the child is really gone, so the recovery does not work on a tree that is still
    // being changed.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(recover_interrupted_import());
    const auto now = masked_tree(user);
    // The tree must equal one of the two as a whole; components of both side by side match
    // neither. The printed differences are against the first.
    ASSERT_TRUE(now == tree_a || now == tree_b) << "round " << round << ":\n" << differences(tree_a, now);
    fs::remove(users_dir() / "registry.lock");  // a child may be killed while it holds the registry's lock
  }
  for (const auto& e : fs::directory_iterator(tmp_)) fs::remove_all(e.path());  // staging of the killed children
}

TEST_F(BundleImport, TheManagersImportHoldsTheUserOperationLock) {
  const fs::path bundle = export_ann();
  test::ManagerUnderTest m({});
  // "inside" tells the test that the import has reached its commit; "release" lets it go on.
  // Between the two the commit stands still while the other thread tries to switch users.
  std::promise<void> inside, release;
  auto released_future = release.get_future().share();
  std::atomic<bool> released{false};
  bool first = true;
  ImportOptions options;
  options.fault = [&](std::string_view step, std::size_t) {
    // Only the first rename may stop here: setting the promise a second time would throw. The flag
    // needs no lock, as the import's thread alone uses it.
    if (step == "rename" && std::exchange(first, false)) {  // inside the commit
      inside.set_value();
      released_future.wait();
    }
    return 0;
  };
  std::thread importer([&] { EXPECT_TRUE(m.manager->import_user_bundle(bundle, options)); });
  // The second thread starts only once the commit is under way, so the switch cannot get in before
  // the import.
  inside.get_future().wait();
  std::thread switcher([&] {
    EXPECT_TRUE(m.manager->switch_user(ann_.user_id));
    // The switch may return only after the commit was let go. Without a shared lock it would come
    // back while the flag is still false.
    EXPECT_TRUE(released.load()) << "switch_user ran inside the import's commit";
  });
  // If the switch has not got that far by then, the test still passes but proves less; the pause
  // cannot cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // time for the switch to reach the lock
  // Set before the promise: the import can continue only afterwards, so a switch that waited for
  // it is sure to see true.
  released = true;
  release.set_value();
  importer.join();
  switcher.join();
  EXPECT_EQ(current_user_id().value(), ann_.user_id);
}

// True means that the user holds something the bundle carries too, with other content. What is
// merely absent gets added, and what the bundle does not carry stays, so neither calls for a
// backup.
TEST_F(BundleImport, WhatAnImportWouldReplaceByOtherContentDecidesTheBackup) {
  const fs::path bundle = export_ann();
  const BundleManifest manifest = inspect_user_data(bundle).value().manifest;
  const auto model = *user_tactile_model_paths(ann_.user_id, kB);
  struct Case {
    const char* name;
    std::function<void()> change;
    bool replaces;
  };
  // The sensitivity rows show the rule: kA has 1.5 in the bundle, so 2.5 would be overwritten,
  // while for kB the bundle has none and the same 2.5 would stay.
  const std::vector<Case> cases = {
      {"nothing changed since the export", [] {}, false},
      {"a newer left hand model", [&] { write_hand_model(ann_.user_id, Handedness::Left, "newer"); }, true},
      {"the hand model gone: only added back", [&] { fs::remove(*user_hand_model_path(ann_.user_id, Handedness::Left)); },
       false},
      {"another sensitivity", [&] { write_params(ann_.user_id, kA, "[algorithms.tactile_binary]\nsensitivity = 2.5\n"); },
       true},
      {"a sensitivity the bundle does not carry", [&] { write_params(ann_.user_id, kB, "[algorithms.tactile_binary]\nsensitivity = 2.5\n"); },
       false},
      {"retrained weights", [&] { test::write_text(model.safetensors, "retrained"); }, true},
      {"a run of the same name recorded again", [&] { write_run(ann_.user_id, kA, "run_20260101T000000Z", {1, 2, 3, 4}, 3); },
       true},
      {"another run beside the bundle's", [&] { write_run(ann_.user_id, kA, "run_20250101T000000Z"); }, false},
  };
  for (const auto& c : cases) {
    // Undoes the previous row where the bundle has its own version. Extras such as kB's
    // sensitivity remain for the later rows, which must not be affected by them.
    ASSERT_TRUE(import_user_data(bundle)) << c.name;  // back to what the bundle holds
    c.change();
    EXPECT_EQ(bundle_replaces_differing_artifacts(manifest, ann_.user_id, false).value(), c.replaces) << c.name;
  }
  // The Default user is never given hand models: a model it holds is not replaced.
  write_hand_model("", Handedness::Left, "default");
  // The same manifest is asked about the Default user, whose one artifact here is the left hand
  // model, so any other answer could come only from that model.
  EXPECT_FALSE(bundle_replaces_differing_artifacts(manifest, "", true).value());
}

TEST_F(BundleImport, OneImportIntoAUserAtATime) {
  const fs::path bundle = export_ann();
  auto held = acquire_user_import_lock(ann_.user_id, "Ann");
  ASSERT_TRUE(held);
  // The lock is held above, so this attempt has to give up after its 200 ms instead of waiting for
  // good.
  const auto waited = acquire_user_import_lock(ann_.user_id, "Ann", std::chrono::milliseconds(200));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), SdkError::internal("another import into user 'Ann' is running"));
  // The lock belongs to one user id: with no time to wait at all, that of the Default user can
  // still be taken.
  EXPECT_TRUE(acquire_user_import_lock("", "Default", std::chrono::milliseconds(0))) << "another user's is free";
  // Released before the import, which goes into the same user.
  held->release();
  EXPECT_TRUE(import_user_data(bundle));
}

}  // namespace
}  // namespace import_test
}  // namespace zarn::sdk
