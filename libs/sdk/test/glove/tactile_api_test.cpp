// The tactile model directory: where it is, its fingerprint, the promotion of a staged model (with renames made
// to fail) and the clearing of a stale explicit model directory, in a home directory of the test's own.
#include "devices/zarn_glove/tactile_api.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "log/support.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/user/paths.hpp"

namespace zarn::sdk::glove {
namespace tactile_api_test {  // its own names in the unity unit it shares
namespace {

namespace fs = std::filesystem;
namespace log = rt::log;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A model directory whose contact.json says which model it is.
fs::path model(const fs::path& dir, std::string_view which) {
  fs::create_directories(dir);
  std::ofstream(dir / "contact.json") << which;
  return dir;
}

class TactileApi : public ::testing::Test {
 protected:
  fs::path root() const { return home_.path(); }
  fs::path canonical() const { return root() / "u" / "tactile" / "ZG1" / "model"; }
  fs::path backup() const { return root() / "u" / "tactile" / "ZG1" / "model.promote-bak"; }

  sdk::log::test::TempDir home_;
  sdk::log::test::ScopedEnv home_env_{"HOME", home_.path().string()};
};

// A rename that fails with EACCES when it moves `from`.
PromoteFs failing(std::vector<fs::path> from) {
  PromoteFs ops;
  ops.rename = [from](const fs::path& a, const fs::path& b, std::error_code& ec) {
    if (std::ranges::find(from, a) != from.end()) {
      ec = std::make_error_code(std::errc::permission_denied);
      return;
    }
    fs::rename(a, b, ec);
  };
  return ops;
}

TEST_F(TactileApi, AFirstPromotionCreatesTheParentAndKeepsNoBackup) {
  const auto staged = model(root() / "staged", "new");
  ASSERT_TRUE(promote_tactile_model(canonical(), staged));
  EXPECT_EQ(read(canonical() / "contact.json"), "new");
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(TactileApi, APromotionReplacesTheModelAndDropsALeftoverBackup) {
  model(canonical(), "old");
  model(backup(), "leftover");
  ASSERT_TRUE(promote_tactile_model(canonical(), model(root() / "staged", "new")));
  EXPECT_EQ(read(canonical() / "contact.json"), "new");
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(TactileApi, AFailedInstallPutsThePriorModelBack) {
  model(canonical(), "old");
  const auto staged = model(root() / "staged", "new");
  auto r = promote_tactile_model(canonical(), staged, failing({staged}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Internal error: tactile promote: install staged model: Permission denied");
  EXPECT_EQ(read(canonical() / "contact.json"), "old");
  EXPECT_FALSE(fs::exists(backup()));

  // The backup itself cannot be made: nothing changes.
  r = promote_tactile_model(canonical(), staged, failing({canonical()}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Internal error: tactile promote: back up canonical model: Permission denied");
  EXPECT_EQ(read(canonical() / "contact.json"), "old");
  EXPECT_TRUE(fs::exists(staged));
}

// When the restore fails too the prior model is only in the backup; the next promotion puts it back before
// anything else, or refuses while it cannot, and never deletes it.
TEST_F(TactileApi, APriorModelLeftInTheBackupIsNeverLost) {
  log::Capture cap;
  model(canonical(), "old");
  const auto staged = model(root() / "staged", "new");
  ASSERT_FALSE(promote_tactile_model(canonical(), staged, failing({staged, backup()})));
  EXPECT_EQ(cap.count(log::Level::Error, kTactileApiTarget,
                      "tactile promote: install failed and restore also failed (Permission denied); prior model "
                      "preserved at " + backup().string()),
            1u);
  EXPECT_FALSE(fs::exists(canonical()));
  EXPECT_EQ(read(backup() / "contact.json"), "old");

  auto r = promote_tactile_model(canonical(), staged, failing({backup()}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Internal error: tactile promote: prior model still at " + backup().string() +
                                       "; restore it before promoting again");
  EXPECT_EQ(read(backup() / "contact.json"), "old");
  EXPECT_TRUE(fs::exists(staged));

  // With the backup movable again, the prior model goes back to its place first; this promotion then backs it up
  // and replaces it as any promotion does.
  ASSERT_FALSE(promote_tactile_model(canonical(), staged, failing({staged})));
  EXPECT_EQ(read(canonical() / "contact.json"), "old") << "back at its place";
  ASSERT_TRUE(promote_tactile_model(canonical(), staged));
  EXPECT_EQ(read(canonical() / "contact.json"), "new");
}

// A reader that opens the canonical directory while promotions run finds one whole model in it, or none (in the
// instant between the two renames, or when the old model it opened is removed under it): contact.json and
// contact.npz are never of two models.
TEST_F(TactileApi, AReaderSeesAWholeModelOrNoneDuringPromotions) {
  const auto generation = [](const fs::path& dir, int i) {
    model(dir, "gen-" + std::to_string(i));
    std::ofstream(dir / "contact.npz") << "gen-" << i;
    return dir;
  };
  generation(canonical(), 0);
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0}, missing{0}, whole{0};
  std::thread reader([&] {
    const auto read_at = [](int dir, const char* name) {
      std::string text;
      const int fd = ::openat(dir, name, O_RDONLY);
      if (fd < 0) return text;
      char buf[64];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
      return text;
    };
    while (!done) {
      const int dir = ::open(canonical().c_str(), O_RDONLY | O_DIRECTORY);
      if (dir < 0) {
        ++missing;
        continue;
      }
      const auto json = read_at(dir, "contact.json");
      const auto npz = read_at(dir, "contact.npz");
      ::close(dir);
      if (json.empty() || npz.empty()) {
        ++missing;  // the backup this reader held was removed under it: no model
      } else {
        (json == npz ? whole : mixed)++;
      }
    }
  });
  for (int i = 1; i <= 200; ++i) {
    ASSERT_TRUE(promote_tactile_model(canonical(), generation(root() / "staged", i)));
  }
  done = true;
  reader.join();
  EXPECT_EQ(mixed, 0);
  EXPECT_GT(whole, 0);
  EXPECT_EQ(read(canonical() / "contact.json"), "gen-200");
}

TEST_F(TactileApi, TheModelDirectoryAndItsFingerprint) {
  auto userless = param_store_new_userless("ZG1", kGloveDeviceType);
  EXPECT_EQ(resolve_tactile_model_dir(*userless, "ZG1"), std::nullopt);
  auto store = param_store_new_empty("ZG1", "frank", kGloveDeviceType);
  const auto dir = resolve_tactile_model_dir(*store, "ZG1");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, user_tactile_model_paths("frank", "ZG1")->dir);

  EXPECT_EQ(tactile_model_fingerprint(std::nullopt), (TactileModelFingerprint{}));
  EXPECT_EQ(tactile_model_fingerprint(*dir).modified, std::nullopt) << "nothing there yet";
  EXPECT_EQ(tactile_model_fingerprint(fs::path("rel/model")).modified, std::nullopt) << "a relative path";
  fs::create_directories(*dir);
  std::ofstream(*dir / "contact.safetensors") << "w";
  const auto by_weights = tactile_model_fingerprint(*dir);
  ASSERT_TRUE(by_weights.modified);
  model(*dir, "json");
  fs::last_write_time(*dir / "contact.json", *by_weights.modified + std::chrono::seconds(5));
  EXPECT_EQ(tactile_model_fingerprint(*dir).modified, *by_weights.modified + std::chrono::seconds(5))
      << "contact.json first";
  EXPECT_NE(tactile_model_fingerprint(*dir), by_weights);
}

TEST_F(TactileApi, TheCalibrationDataDirectory) {
  const auto base = tactile_calibration_data_dir("frank", "ZG1");
  ASSERT_TRUE(base);
  EXPECT_EQ(resolve_calibration_data_dir("frank", "ZG1", std::nullopt), *base);
  EXPECT_EQ(resolve_calibration_data_dir("frank", "ZG1", fs::path("runs/a")), *base / "runs/a");
  EXPECT_EQ(resolve_calibration_data_dir("frank", "ZG1", fs::path("/data/x")), fs::path("/data/x"));
  // The users service's error comes first, even with an absolute directory.
  const auto bad = resolve_calibration_data_dir("frank", "../x", fs::path("/data/x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), tactile_calibration_data_dir("frank", "../x").error().to_string());
}

// The key is obsolete to the glove's parameter store, which drops it on load; a store that still holds it gets
// it removed when it names another directory than the one just installed.
TEST_F(TactileApi, AStaleExplicitModelDirectoryIsCleared) {
  const auto installed = user_tactile_model_paths("frank", "ZG1")->dir;
  struct Case {
    std::string value;
    bool cleared;
  };
  const Case cases[] = {
      {(root() / "elsewhere").string(), true},
      {installed.string() + "/", false},
      {installed.string(), false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    log::Capture cap;
    auto store = param_store_new_empty("ZG1", "frank", 0);
    ASSERT_TRUE(store->set(kTactileModelDirKey, ParamValue(c.value)));
    ASSERT_TRUE(clear_stale_model_dir(store.get(), "frank", "ZG1", installed));
    EXPECT_EQ(store->get(kTactileModelDirKey).has_value(), !c.cleared);
    EXPECT_EQ(cap.count(log::Level::Warn, kTactileApiTarget,
                        "tactile install: resetting stale explicit algorithms.tactile_binary.model_dir=\"" + c.value +
                            "\" to empty so the freshly installed model at " + installed.string() +
                            " takes effect (SN default load)"),
              c.cleared ? 1u : 0u);
    if (c.cleared) {
      auto file = read_param_file("frank", "ZG1");
      ASSERT_TRUE(file);
      EXPECT_FALSE(file->contains("algorithms")) << "saved without the key";
    }
  }
}

TEST_F(TactileApi, InstallingPromotesIntoTheUsersModelDirectory) {
  auto store = param_store_new_empty("ZG1", "frank", kGloveDeviceType);
  auto dir = install_tactile_model("frank", "ZG1", store.get(), model(root() / "staged", "new"));
  ASSERT_TRUE(dir) << dir.error().to_string();
  EXPECT_EQ(*dir, user_tactile_model_paths("frank", "ZG1")->dir);
  EXPECT_EQ(read(*dir / "contact.json"), "new");
  // Without a store the user's own is opened.
  dir = install_tactile_model("frank", "ZG1", nullptr, model(root() / "staged", "newer"));
  ASSERT_TRUE(dir) << dir.error().to_string();
  EXPECT_EQ(read(*dir / "contact.json"), "newer");
  EXPECT_FALSE(install_tactile_model("frank", "../x", nullptr, root() / "staged"));
}

}  // namespace
}  // namespace tactile_api_test
}  // namespace zarn::sdk::glove
