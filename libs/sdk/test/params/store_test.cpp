/*
 * Drives the device parameter store against real files below a test home directory. Most tests
 * place a file or start with an empty store, change values in memory, flush, and then compare the
 * file, the dirty flag and the error text. A store is bound to one user, and a flush must name
 * that same user. The two device types differ in their rules: one takes only defined keys, the
 * other any path. Write failures are provoked with a file size limit or with a directory standing
 * where the file belongs.
 */
#include "zarn/sdk/params/store.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <thread>

#include "params/support.hpp"

namespace zarn::sdk {
namespace store_test {  // its own names in the unity unit it shares
namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t kGloveType = 1;
constexpr std::uint8_t kZh2Type = 2;
const std::string kSerial = "ZG1TEST01";

// Success gets a text of its own, so an operation that should have failed shows up as a plain
// mismatch and error() is not called on a result that has none.
std::string error_text(const std::expected<void, SdkError>& r) { return r ? "<ok>" : r.error().to_string(); }

// A failed load is reported here, yet the caller still gets a store it can dereference, so the
// test runs on to its other checks.
SdkParamStorePtr load(const std::string& user, std::uint8_t type) {
  auto s = param_store_load(kSerial, user, type);
  EXPECT_TRUE(s) << s.error().to_string();
  return s ? *s : param_store_new_userless(kSerial, type);
}

// Lowers the largest file this process may write while it lives, so that writing a temporary file fails for
// real (as root, permissions would not stop the write).
class FileSizeLimit {
 public:
  // The signal is ignored before the limit drops: by default SIGXFSZ ends the process, while an
  // ignored one lets the write return the "File too large" error.
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lowered = old_;
    // Only the soft limit changes. The hard limit stays where it was, so even an unprivileged
    // process can raise the soft one again afterwards.
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Undone in reverse order, so the low limit is never in force together with the restored signal
  // action.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

using ParamStore = test::HomeTest;

// Neither loading nor flushing a clean store may leave traces: even the directory for the file is
// not created.
TEST_F(ParamStore, NoFileLoadsCleanAndFlushWritesNothing) {
  auto store = load("tester", kGloveType);
  EXPECT_FALSE(store->is_dirty());
  EXPECT_EQ(store->get(kHandModelPathKey), std::nullopt);
  ASSERT_TRUE(store->flush("tester"));
  EXPECT_FALSE(fs::exists(param_file("tester", kSerial).parent_path()));
}

// The refused flush must not lose the change: the store stays dirty, and a later flush under the
// right user still writes it.
TEST_F(ParamStore, FlushUnderAnotherUserWritesNothing) {
  const fs::path file = param_file("alice", kSerial);
  const std::string original = "[algorithms.tactile_binary]\nsensitivity = 1.5\n";
  test::write_text(file, original);
  auto store = load("alice", kGloveType);
  ASSERT_TRUE(store->set("algorithms.tactile_binary.sensitivity", 2.0));

  const std::string changed = "Internal error: SDK user changed during operation: expected 'bob', current 'alice'";
  // In the message, 'expected' is the user the caller passed and 'current' the one the store is
  // bound to.
  EXPECT_EQ(error_text(store->flush("bob")), changed);
  EXPECT_EQ(error_text(store->check_user("bob")), changed);
  EXPECT_EQ(test::read_text(file), original);
  EXPECT_FALSE(fs::exists(param_file("bob", kSerial)));
  EXPECT_TRUE(store->is_dirty());
  ASSERT_TRUE(store->flush("alice"));
  EXPECT_NE(test::read_text(file), original);
}

// Having no user is different from having the empty user name, which stands for the default user
// and has a path of its own. That is why flush("") is refused here too.
TEST_F(ParamStore, AStoreWithoutUserCannotBeFlushed) {
  auto store = param_store_new_userless(kSerial, kZh2Type);
  ASSERT_TRUE(store->set("a", 1));
  EXPECT_EQ(error_text(store->flush("")), "Internal error: SDK user is not available");
  EXPECT_EQ(error_text(store->flush_current_user()), "Internal error: SDK user is not available");
  EXPECT_EQ(store->user().error().to_string(), "Internal error: SDK user is not available");
  EXPECT_FALSE(fs::exists(param_file("", kSerial)));
}

TEST_F(ParamStore, AnEmptiedStoreRemovesItsFile) {
  const fs::path file = param_file("tester", kSerial);
  test::write_text(file, "[calibration]\nhand_model_path = \"/m.urdf\"\n");
  auto store = load("tester", kGloveType);
  // Removing hands back the old value, and it makes the store dirty, without which the flush would
  // leave the file in place.
  EXPECT_EQ(store->remove(kHandModelPathKey), ParamValue("/m.urdf"));
  EXPECT_TRUE(store->is_dirty());
  ASSERT_TRUE(store->flush("tester"));
  EXPECT_FALSE(fs::exists(file));

  // The default sensitivity is no parameter: saving it alone leaves no file either.
  test::write_text(file, "[calibration]\nhand_model_path = \"/m.urdf\"\n");
  store = load("tester", kGloveType);
  ASSERT_TRUE(store->remove(kHandModelPathKey));
  // The removal has already made the store dirty, so the flush does run; it then finds nothing
  // worth saving and deletes the file.
  ASSERT_TRUE(store->set("algorithms.tactile_binary.sensitivity", 1.0));
  ASSERT_TRUE(store->flush("tester"));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ParamStore, AFailedWriteLeavesTheOldFileWholeAndTheStoreDirty) {
  const fs::path file = param_file("tester", kSerial);
  const std::string original = "[algorithms.tactile_binary]\nsensitivity = 1.5\n";
  test::write_text(file, original);
  auto store = load("tester", kGloveType);
  // A value of 4096 characters cannot fit under the limit of 64 bytes, so the write breaks off
  // before the temporary file could replace the real one.
  ASSERT_TRUE(store->set("imu_mount.meta", std::string(4096, 'x')));
  {
    // Confined to this block so that the limit is gone before the second flush below, which has to
    // succeed with the same value.
    FileSizeLimit limit(64);
    const std::string err = error_text(store->flush("tester"));
    // The temporary file lies beside the target, with a leading dot and a part in its name that
    // the test cannot predict; hence the separate checks of start and end.
    const std::string prefix = "Internal error: failed to write temporary param file " +
                               (file.parent_path() / ("." + kSerial + ".toml.")).string();
    EXPECT_TRUE(err.starts_with(prefix)) << err;
    EXPECT_TRUE(err.ends_with(".tmp: File too large")) << err;
  }
  EXPECT_EQ(test::read_text(file), original);
  EXPECT_EQ(leftovers_beside(file), std::vector<std::string>{});
  EXPECT_TRUE(store->is_dirty());
  // A fresh load reads from disk, which shows that the old file is still usable and not merely
  // present.
  EXPECT_EQ(load("tester", kGloveType)->get("algorithms.tactile_binary.sensitivity"), ParamValue(1.5));

  ASSERT_TRUE(store->flush("tester"));
  EXPECT_EQ(load("tester", kGloveType)->get("imu_mount.meta"), ParamValue(std::string(4096, 'x')));
}

// Here the temporary file is written completely and only the last step fails, so this covers a
// different cleanup from that of a failed write.
TEST_F(ParamStore, AFailedReplaceRemovesTheTemporaryFile) {
  const fs::path file = param_file("tester", kSerial);
  // A directory where the file belongs: the rename over it fails.
  test::write_text(file / "keep", "x");
  auto store = param_store_new_empty(kSerial, "tester", kZh2Type);
  ASSERT_TRUE(store->set("a", 1));
  const std::string err = error_text(store->flush("tester"));
  EXPECT_TRUE(err.starts_with("Internal error: failed to replace param file " + file.string() + " with ")) << err;
  EXPECT_EQ(leftovers_beside(file), std::vector<std::string>{});
  EXPECT_TRUE(store->is_dirty());
}

TEST_F(ParamStore, AFileThatIsNotTomlNamesFileAndLineAndIsLeftAlone) {
  const fs::path file = param_file("tester", kSerial);
  const std::string broken = "[calibration]\nhand_model_path = \n";
  test::write_text(file, broken);
  const auto loaded = param_store_load(kSerial, "tester", kGloveType);
  ASSERT_FALSE(loaded);
  const std::string err = loaded.error().to_string();
  EXPECT_TRUE(err.starts_with("Internal error: failed to parse param file " + file.string() + ": ")) << err;
  // The text "hand_model_path = " takes 18 columns, so the missing value is noticed at column 19
  // of the second line.
  EXPECT_TRUE(err.ends_with("(line 2, column 19)")) << err;
  // The empty store a device falls back to writes nothing over it.
  auto fallback = param_store_new_empty(kSerial, "tester", kGloveType);
  ASSERT_TRUE(fallback->flush("tester"));
  EXPECT_EQ(test::read_text(file), broken);
  // Nor does one that was changed: the parameters in the broken file are not ours to drop.
  ASSERT_TRUE(fallback->set("imu_mount.meta", std::string("m")));
  // The change stays in memory and the store stays dirty, so a retry can save it once the user has
  // dealt with the file as the message asks.
  const std::string refused = error_text(fallback->flush("tester"));
  EXPECT_TRUE(refused.starts_with("Internal error: param file " + file.string() + " is not valid TOML (")) << refused;
  EXPECT_TRUE(refused.ends_with("it was left as it is: fix or remove it, then retry")) << refused;
  EXPECT_EQ(test::read_text(file), broken);
  EXPECT_TRUE(fallback->is_dirty());

  fs::remove(file);
  // A directory at the path makes the read itself fail, which must be reported differently from
  // text that was read but did not parse.
  fs::create_directories(file);
  const auto unreadable = param_store_load(kSerial, "tester", kGloveType);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().to_string(),
            "Internal error: failed to read param file " + file.string() + ": Is a directory");
}

// On a glove an undefined key is an error to set but simply absent to get. A hand takes any path
// and has no definitions, not even for a key that a glove defines.
TEST_F(ParamStore, GloveKeysAreTheDefinedOnes) {
  auto glove = param_store_new_empty(kSerial, "tester", kGloveType);
  EXPECT_EQ(error_text(glove->set("x.y", 1)), "Path not found: SDK parameter 'x.y' is not defined for this device");
  EXPECT_FALSE(glove->is_dirty());
  EXPECT_EQ(glove->get("x.y"), std::nullopt);
  EXPECT_EQ(glove->definition("imu_mount.meta")->schema_id, kSchemaString);
  EXPECT_EQ(glove->definition("x.y"), std::nullopt);

  auto hand = param_store_new_empty(kSerial, "tester", kZh2Type);
  ASSERT_TRUE(hand->set("x.y", 1));
  EXPECT_EQ(hand->definition("imu_mount.meta"), std::nullopt);
  ASSERT_TRUE(hand->set(kHandModelContentKey, "<robot/>"));
  ASSERT_TRUE(hand->flush("tester"));
  // The hand model content of a hand is saved like any other value; on a glove it is not.
  EXPECT_EQ(load("tester", kZh2Type)->get(kHandModelContentKey), ParamValue("<robot/>"));
}

// The empty user name is the default user. Both set and set_many have to refuse, or the rule could
// be passed by using the other one.
TEST_F(ParamStore, TheDefaultUserSetsNoHandModelPathOnAGlove) {
  const std::string refused =
      "Unsupported operation: the default SDK user does not support a custom hand_model_path: online IK always uses "
      "the built-in default URDF. Switch to a named SDK user (SdkManager::switch_user) before setting "
      "hand_model_path";
  EXPECT_EQ(error_text(param_store_new_empty(kSerial, "", kGloveType)->set(kHandModelPathKey, "/m.urdf")), refused);
  EXPECT_EQ(
      error_text(param_store_new_empty(kSerial, "", kGloveType)->set_many("", {{std::string(kHandModelPathKey), "/m"}})),
      refused);
  // A store without user has nobody to refuse; a hand takes the path from anyone.
  EXPECT_TRUE(param_store_new_userless(kSerial, kGloveType)->set(kHandModelPathKey, "/m.urdf"));
  EXPECT_TRUE(param_store_new_empty(kSerial, "", kZh2Type)->set(kHandModelPathKey, "/m.urdf"));
  EXPECT_TRUE(param_store_new_empty(kSerial, "tester", kGloveType)->set(kHandModelPathKey, "/m.urdf"));
}

// Setting the content on a glove does not make the store dirty, so the flush that follows has
// nothing to write and no file appears.
TEST_F(ParamStore, HandModelContentLivesOnlyInTheSessionOnAGlove) {
  auto store = param_store_new_empty(kSerial, "tester", kGloveType);
  ASSERT_TRUE(store->set(kHandModelContentKey, "<robot/>"));
  EXPECT_FALSE(store->is_dirty());
  EXPECT_EQ(store->get_string(kHandModelContentKey), "<robot/>");
  ASSERT_TRUE(store->flush("tester"));
  EXPECT_FALSE(fs::exists(param_file("tester", kSerial)));
  // Rebinding drops the session content even when the user stays the same.
  store->rebind("tester", {});
  EXPECT_EQ(store->get(kHandModelContentKey), std::nullopt);

  // The deprecated tip offsets can be set but never reach the file.
  ASSERT_TRUE(store->set("calibration.tip_offsets", ParamArray{0.0, 0.0, 0.0}));
  // A second key that is saved makes the flush write a file, so the missing offsets are checked in
  // a real file.
  ASSERT_TRUE(store->set("imu_mount.meta", "{}"));
  ASSERT_TRUE(store->flush("tester"));
  const auto on_disk = test::parse_or_fail(*test::read_text(param_file("tester", kSerial)));
  EXPECT_EQ(param_table_get_path(on_disk, "calibration.tip_offsets"), std::nullopt);
  EXPECT_EQ(param_table_get_path(on_disk, "imu_mount.meta"), ParamValue("{}"));
}

// A key that is defined but has no value gives a different error from one that is unknown. As a
// hand has no definitions, any absent path there counts as not found.
TEST_F(ParamStore, RequireAndTypedReads) {
  auto glove = param_store_new_empty(kSerial, "tester", kGloveType);
  EXPECT_EQ(glove->require("imu_mount.meta").error(), SdkError::param_not_set("imu_mount.meta"));
  EXPECT_EQ(glove->require("x.y").error(), SdkError::path_not_found("x.y"));
  auto hand = param_store_new_empty(kSerial, "tester", kZh2Type);
  EXPECT_EQ(hand->require("imu_mount.meta").error(), SdkError::path_not_found("imu_mount.meta"));

  ASSERT_TRUE(hand->set("list", ParamArray{1, 2.5, "x"}));
  ASSERT_TRUE(hand->set("text", "abc"));
  // Elements that are not numbers are skipped, so {1, 2.5, "x"} gives {1.0, 2.5}. A value that is
  // no list gives nothing at all, not an empty list.
  EXPECT_EQ(hand->get_f32_list("list"), (std::vector<float>{1.0F, 2.5F}));
  EXPECT_EQ(hand->get_f32_list("text"), std::nullopt);
  EXPECT_EQ(hand->get_f32_list("none"), std::nullopt);
  EXPECT_EQ(hand->get_string("text"), "abc");
  EXPECT_EQ(hand->get_string("list"), std::nullopt);
  EXPECT_EQ(*hand->require("text"), ParamValue("abc"));
}

// Setting "a.b" needs a table at "a", where a number already stands. The number is kept and not
// replaced by a table.
TEST_F(ParamStore, AWriteThroughAValueIsRefused) {
  auto hand = param_store_new_empty(kSerial, "tester", kZh2Type);
  ASSERT_TRUE(hand->set("a", 2));
  EXPECT_EQ(error_text(hand->set("a.b", 1)), "Invalid data: path conflict: expected table but found value");
  EXPECT_EQ(hand->get("a"), ParamValue(2));
}

// The byte 0xff cannot occur in UTF-8. Setting it succeeds, and the flush is what detects it,
// before the file is touched; the error names the key.
TEST_F(ParamStore, TextThatIsNotUtf8NeverReachesTheFile) {
  const fs::path file = param_file("tester", kSerial);
  test::write_text(file, "a = 1\n");
  auto hand = load("tester", kZh2Type);
  ASSERT_TRUE(hand->set("b", "\xff"));
  EXPECT_EQ(error_text(hand->flush("tester")),
            "Internal error: failed to serialize params: text at 'b' is not valid UTF-8");
  EXPECT_EQ(test::read_text(file), "a = 1\n");
  EXPECT_TRUE(hand->is_dirty());
}

TEST_F(ParamStore, MetaIsReadableAfterAFlush) {
  auto hand = param_store_new_empty(kSerial, "tester", kZh2Type);
  ASSERT_TRUE(hand->set("a", 2));
  ASSERT_TRUE(hand->flush("tester"));
  // Read from the same store without a reload: the flush puts meta into the table in memory as
  // well as into the file.
  EXPECT_EQ(hand->get("meta.device_sn"), ParamValue(kSerial));
}

// Unlike set, this call also flushes, which is why it takes the user. It is all or nothing, for
// saved values and session content alike.
TEST_F(ParamStore, SetManySavesAtOnceAndPutsEverythingBackWhenTheSaveFails) {
  const fs::path file = param_file("tester", kSerial);
  auto store = param_store_new_empty(kSerial, "tester", kGloveType);
  ASSERT_TRUE(store->set_many(
      "tester", {{"algorithms.tactile_binary.sensitivity", 1.5}, {std::string(kHandModelContentKey), "<robot/>"}}));
  EXPECT_FALSE(store->is_dirty());
  EXPECT_EQ(load("tester", kGloveType)->get("algorithms.tactile_binary.sensitivity"), ParamValue(1.5));
  EXPECT_EQ(store->get(kHandModelContentKey), ParamValue("<robot/>"));

  // Taken before the failing call, which sets a hand model path; a path change that held would
  // raise the counter.
  const auto counter = store->hand_model_change_counter();
  // The file saved above has to go first, because the next line needs a directory with the same
  // name.
  fs::remove(file);
  test::write_text(file / "keep", "x");
  // The three entries differ in what must be undone: the first goes back from 2.5 to 1.5, the
  // second had no value and must have none again, and the third returns to the earlier session
  // content.
  const auto failed = store->set_many("tester", {{"algorithms.tactile_binary.sensitivity", 2.5},
                                                 {std::string(kHandModelPathKey), "/m.urdf"},
                                                 {std::string(kHandModelContentKey), "<other/>"}});
  EXPECT_TRUE(error_text(failed).starts_with("Internal error: failed to replace param file ")) << error_text(failed);
  EXPECT_EQ(store->get("algorithms.tactile_binary.sensitivity"), ParamValue(1.5));
  EXPECT_EQ(store->get(kHandModelPathKey), std::nullopt);
  EXPECT_EQ(store->get(kHandModelContentKey), ParamValue("<robot/>"));
  EXPECT_FALSE(store->is_dirty());
  EXPECT_EQ(store->hand_model_change_counter(), counter);

  EXPECT_EQ(error_text(store->set_many("tester", {{"x.y", 1}})),
            "Path not found: SDK parameter 'x.y' is not defined for this device");
  EXPECT_TRUE(error_text(store->set_many("bob", {{"imu_mount.meta", "m"}}))
                  .starts_with("Internal error: SDK user changed during operation"));
  // The call for the wrong user must leave no value in memory either, not just none on disk.
  EXPECT_EQ(store->get("imu_mount.meta"), std::nullopt);
}

TEST_F(ParamStore, RebindReplacesUserAndTablesAndEmptiesTheCaches) {
  auto store = param_store_new_empty(kSerial, "alice", kGloveType);
  ASSERT_TRUE(store->set(kHandModelContentKey, "<robot/>"));
  ASSERT_TRUE(store->set("imu_mount.meta", "alice's"));
  // Fills a slot so that the rebind below has something to empty.
  store->hand_model_cache_fill(HandModelSlot::Left, std::make_shared<const std::string>("<left/>"));
  const auto counter = store->hand_model_change_counter();

  // The stored number 2 is not in normal form. Rebinding turns it into the text "zarnhand2", and
  // this correction alone makes the store dirty.
  store->rebind("bob", test::parse_or_fail("[calibration]\nhand_profile = 2\n"));
  EXPECT_EQ(*store->user(), "bob");
  EXPECT_TRUE(store->is_dirty());
  EXPECT_EQ(store->get_string("calibration.hand_profile"), "zarnhand2");
  EXPECT_EQ(store->get("imu_mount.meta"), std::nullopt);
  EXPECT_EQ(store->get(kHandModelContentKey), std::nullopt);
  EXPECT_EQ(store->hand_model_cached(HandModelSlot::Left), nullptr);
  // User, content and cache all change in one rebind, yet the counter goes up by just one.
  EXPECT_EQ(store->hand_model_change_counter(), counter + 1);

  // This table needs no correction, so the store is clean even though it was dirty under the
  // previous user: the flag belongs to the new table. The flush therefore writes nothing.
  store->rebind("carol", test::parse_or_fail("[calibration]\nhand_profile = \"zarnhand\"\n"));
  EXPECT_FALSE(store->is_dirty());
  ASSERT_TRUE(store->flush("carol"));
  EXPECT_FALSE(fs::exists(param_file("carol", kSerial)));
}

TEST_F(ParamStore, TheHandModelCacheEmptiesWhenThePathChanges) {
  auto store = param_store_new_empty(kSerial, "tester", kGloveType);
  const auto first = std::make_shared<const std::string>("<a/>");
  EXPECT_EQ(store->hand_model_cache_fill(HandModelSlot::Right, first), first);
  // A slot that is already filled keeps its value, and the call returns that one, so a caller
  // should go on with the returned pointer and not its own. The comparison is by address, not by
  // text.
  EXPECT_EQ(store->hand_model_cache_fill(HandModelSlot::Right, std::make_shared<const std::string>("<b/>")), first);
  EXPECT_EQ(store->hand_model_cached(HandModelSlot::Left), nullptr);

  const auto counter = store->hand_model_change_counter();
  // An unrelated key must leave the cached model alone; only then does the check after the path
  // change prove anything.
  ASSERT_TRUE(store->set("imu_mount.meta", "m"));
  EXPECT_EQ(store->hand_model_cached(HandModelSlot::Right), first);
  ASSERT_TRUE(store->set(kHandModelPathKey, "/m.urdf"));
  EXPECT_EQ(store->hand_model_cached(HandModelSlot::Right), nullptr);
  EXPECT_EQ(store->hand_model_change_counter(), counter + 1);

  // Filled again, because the path change emptied the slot and the removal needs something to
  // clear.
  store->hand_model_cache_fill(HandModelSlot::Right, first);
  store->remove(kHandModelPathKey);
  EXPECT_EQ(store->hand_model_cached(HandModelSlot::Right), nullptr);
  EXPECT_EQ(store->hand_model_change_counter(), counter + 2);
  // The path is already gone, so this second removal changes nothing and must not count as a
  // change.
  store->remove(kHandModelPathKey);
  EXPECT_EQ(store->hand_model_change_counter(), counter + 2);
}

// Each thread writes a key of its own, so it must read back exactly what it just set, whatever the
// others are writing or flushing at that moment.
TEST_F(ParamStore, ConcurrentWritersReadersAndFlushesAgree) {
  auto store = param_store_new_empty(kSerial, "tester", kZh2Type);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        const std::string key = "t" + std::to_string(t) + ".v";
        EXPECT_TRUE(store->set(key, i));
        EXPECT_EQ(store->get(key), ParamValue(i));
        // Flushes at i = 0, 10 and so on up to 90, which makes ten per thread, mixed with the
        // writes of the other three.
        if (i % 10 == 0) {
          EXPECT_TRUE(store->flush("tester"));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // The last flush inside a thread comes at i = 90. This one, after all threads have ended, makes
  // certain that the final value 99 of each key is on disk.
  ASSERT_TRUE(store->flush("tester"));
  auto reloaded = load("tester", kZh2Type);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(reloaded->get("t" + std::to_string(t) + ".v"), ParamValue(99));
}

TEST_F(ParamStore, ParamFilePathsStayInsideTheUsersTree) {
  const fs::path root = home_.path() / ".zarn" / "sdk";
  EXPECT_EQ(sdk_root_dir(), root);
  // The default user's files lie directly under "params"; a named user gets a directory below
  // "users".
  EXPECT_EQ(*user_params_path("", "ZG1A"), root / "params" / "ZG1A.toml");
  EXPECT_EQ(*user_params_path("u_Mixed-1.x", "ZG1A"), root / "users" / "u_Mixed-1.x" / "params" / "ZG1A.toml");
  // The longest names allowed, 80 characters for a user and 64 for a serial. The lists below try
  // one more of each, 81 and 65.
  EXPECT_TRUE(user_params_path(std::string(80, 'u'), std::string(64, 's')));

  // The registry names contain only permitted characters, as "u_Mixed-1.x" shows for the dot, so
  // they have to be refused as whole names.
  for (const std::string& user : std::vector<std::string>{"a/b", ".", "..", "registry.toml", "registry.lock",
                                                          "registry.toml.tmp", "caf\xc3\xa9", std::string(81, 'u')}) {
    EXPECT_EQ(user_params_path(user, "ZG1A").error(), SdkError::internal("invalid SDK user id for storage: " + user));
  }
  // The empty text is refused as a serial, although it is valid as a user.
  for (const std::string& serial :
       std::vector<std::string>{"", ".", "..", "../x", "ZG1 A", "a\\b", std::string(65, 's')}) {
    EXPECT_EQ(user_params_path("", serial).error(),
              SdkError::internal("invalid device serial number '" + serial +
                                 "'; expected a non-empty safe device serial name"));
  }
  // A serial that cannot name a file is refused before anything is read or written.
  EXPECT_FALSE(param_store_load("../../x", "", kGloveType));
  // Creating an empty store and setting values work with such a serial, as neither needs a path;
  // the flush is where it is refused.
  auto store = param_store_new_empty("../../x", "tester", kZh2Type);
  ASSERT_TRUE(store->set("a", 1));
  EXPECT_TRUE(error_text(store->flush("tester")).starts_with("Internal error: invalid device serial number"));
}

}  // namespace
}  // namespace store_test
}  // namespace zarn::sdk
