// Ctrl+C in `zarn user export` and `zarn user import`: at every step, one press or two, the command ends with 130
// and one line saying whether the profile (or the export's target) is as before or as after, and nothing of it is
// left in the temporary directory or beside the target. A killed import's leftovers go with the next run.
#include <gtest/gtest.h>

#include <zarn/nlohmann_json.hpp>

#include <chrono>
#include <fstream>
#include <thread>

#include "zarn_process.hpp"

namespace zarn::e2e {
namespace user_bundle_interrupt_test {  // its own names in the unity unit it shares
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

const fs::path kHandModels = fs::path(ZARN_E2E_TOOLS_DIR) / "../../fixtures/hand-models";
const std::string kLeft = slurp(kHandModels / "left_hand.urdf");
const std::string kRight = slurp(kHandModels / "right_hand.urdf");

// Every file of a tree with its bytes, by relative path; directories that hold nothing are listed too.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_symlink()) out[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file()) out[rel] = slurp(e.path());
    else if (e.is_directory() && fs::is_empty(e.path())) out[rel + "/"] = "";
  }
  return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// A home whose temporary directory is its own, so that what a run leaves there is seen.
class Home : public ZarnHome {
 public:
  Home() {
    set_env("TZ", "UTC");
    fs::create_directories(tmp());
    set_env("TMPDIR", tmp().string());
  }
  fs::path tmp() const { return root() / "tmp"; }
  fs::path sdk() const { return home() / ".zarn/sdk"; }
  Outcome user(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--json", "user"});
    return run(args);
  }
  // A named user, made current, with both hand models of the given texts.
  fs::path make_user(const std::string& name, const std::string& left, const std::string& right) const {
    EXPECT_EQ(user({"create", name, "--switch"}).code, 0);
    const Json shown = Json::parse(user({"show"}).out);
    EXPECT_EQ(shown["name"], name);
    fs::path dir;
    for (const auto& e : fs::directory_iterator(sdk() / "users")) {
      if (e.is_directory()) dir = e.path();
    }
    put(dir / "models/left_hand.urdf", left);
    put(dir / "models/right_hand.urdf", right);
    return dir;
  }
};

enum class Action { Export, Import };

struct Case {
  Action action;
  int presses;
  std::string step;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << (c.action == Action::Export ? "export" : "import") << ", " << c.presses << " press(es) at " << c.step;
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return std::string(info.param.action == Action::Export ? "Export" : "Import") +
         (info.param.presses == 1 ? "OnePress" : "TwoPresses") + "At" +
         static_cast<char>(std::toupper(info.param.step[0])) + info.param.step.substr(1);
}

class UserBundleInterrupt : public ::testing::TestWithParam<Case> {
 protected:
  // Presses Ctrl+C once or twice at the step; the exit code, stderr, and how long the second press took to end it.
  struct Ended {
    int code;
    std::string err;
    std::chrono::milliseconds after_last_press;
  };
  Ended interrupt(Home& home, std::vector<std::string> args, const Case& c) {
    home.set_env("ZARN_TEST_BUNDLE_PAUSE", c.presses == 1 ? c.step : c.step + ",hold");
    args.insert(args.begin(), {"--json", "user"});
    Running run = home.start(args);
    home.set_env("ZARN_TEST_BUNDLE_PAUSE", std::nullopt);
    EXPECT_TRUE(run.wait_for_err("paused at " + c.step, 60s)) << run.err();
    run.signal(SIGINT);
    if (c.presses == 2) {
      std::this_thread::sleep_for(100ms);  // two signals pending at once would be one
      run.signal(SIGINT);
    }
    const auto pressed = std::chrono::steady_clock::now();
    const int code = run.wait();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed);
    return {code, run.err(), took};
  }

  // "after" for the steps past the commit (the renames of an install, the export's file in place), else "before".
  static bool commits(const Case& c) { return c.step == "publish"; }
};

TEST_P(UserBundleInterrupt, EndsWithItsLineAndLeavesNothingBehind) {
  const Case c = GetParam();
  Home a;
  a.make_user("ann", kLeft, kRight);
  if (c.action == Action::Export) {
    const fs::path out = a.root() / "out";
    fs::create_directories(out);
    const fs::path target = out / "ann.zip";
    const Ended e = interrupt(a, {"export", target.string()}, c);
    EXPECT_EQ(e.code, 130) << e.err;
    const std::string line = commits(c) ? "export interrupted with Ctrl+C after the bundle was written to " +
                                              target.string() + "\n"
                                        : "export interrupted with Ctrl+C: no bundle was written\n";
    EXPECT_TRUE(e.err.ends_with(line)) << e.err;
    if (c.presses == 2) EXPECT_LT(e.after_last_press, 2000ms) << "a second press ends it at once";
    EXPECT_EQ(names_in(a.tmp()), std::vector<std::string>{});
    EXPECT_EQ(names_in(out), commits(c) ? std::vector<std::string>{"ann.zip"} : std::vector<std::string>{});
    if (commits(c)) {
      EXPECT_EQ(a.shell("unzip -tq '" + target.string() + "'").out.substr(0, 9), "No errors");
    }
    return;
  }

  // An import into bob, whose own models it would replace (and so back up first).
  const fs::path bundle = a.root() / "ann.zip";
  ASSERT_EQ(a.user({"export", bundle.string()}).code, 0);
  const auto names_in_before = names_in(a.root());
  Home b;
  const fs::path bob = b.make_user("bob", "<robot name=\"left_hand\"><!-- bob --></robot>\n", kRight);
  const auto before = tree_of(b.sdk());
  const Ended e = interrupt(b, {"import", bundle.string(), "--yes"}, c);
  EXPECT_EQ(e.code, 130) << e.err;
  const std::string line = commits(c) ? "import interrupted with Ctrl+C after the install had committed: the profile "
                                        "holds the imported calibration data\n"
                                      : "import interrupted with Ctrl+C: nothing was imported, the profile is as it was\n";
  EXPECT_TRUE(e.err.ends_with(line)) << e.err;
  if (c.presses == 2) EXPECT_LT(e.after_last_press, 2000ms) << "a second press ends it at once";
  EXPECT_EQ(names_in(b.tmp()), std::vector<std::string>{});
  EXPECT_EQ(names_in(a.root()), names_in_before) << "nothing beside the bundle";
  if (!commits(c)) {
    EXPECT_EQ(tree_of(b.sdk()), before) << "no backup either: nothing was replaced";
    return;
  }
  EXPECT_EQ(slurp(bob / "models/left_hand.urdf"), kLeft);
  EXPECT_EQ(slurp(bob / "models/right_hand.urdf"), kRight);
  const auto backups = names_in(b.sdk() / "calibration-import-backups");
  ASSERT_EQ(backups.size(), 1u) << "the replaced model is kept";
  EXPECT_EQ(slurp(b.sdk() / "calibration-import-backups" / backups[0] / "models/left_hand.urdf"),
            "<robot name=\"left_hand\"><!-- bob --></robot>\n");
  for (const auto& [path, _] : tree_of(bob)) EXPECT_FALSE(fs::path(path).filename().string().starts_with(".")) << path;
}

std::vector<Case> all_cases() {
  std::vector<Case> out;
  for (const Action action : {Action::Import, Action::Export}) {
    for (const int presses : {1, 2}) {
      for (const char* step : {"staging", "copy", "install", "publish"}) out.push_back({action, presses, step});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Steps, UserBundleInterrupt, ::testing::ValuesIn(all_cases()), case_name);

// An import into a user made for it: interrupted before the install commits, the user is gone again and the
// previous one current; after, the new user holds the bundle.
TEST(UserBundleInterruptAs, TheNewUserStaysOnlyOnceTheInstallHasCommitted) {
  Home a;
  a.make_user("ann", kLeft, kRight);
  const fs::path bundle = a.root() / "ann.zip";
  ASSERT_EQ(a.user({"export", bundle.string()}).code, 0);
  for (const char* pause : {"install", "install,hold", "publish,hold"}) {
    Home b;
    b.make_user("bob", kLeft, kRight);
    b.set_env("ZARN_TEST_BUNDLE_PAUSE", pause);
    Running run = b.start({"--json", "user", "import", bundle.string(), "--yes", "--as", "neu"});
    b.set_env("ZARN_TEST_BUNDLE_PAUSE", std::nullopt);
    ASSERT_TRUE(run.wait_for_err(std::string("paused at ") + (pause[0] == 'i' ? "install" : "publish"), 60s))
        << run.err();
    run.signal(SIGINT);
    if (std::string_view(pause).ends_with(",hold")) {
      std::this_thread::sleep_for(100ms);
      run.signal(SIGINT);
    }
    EXPECT_EQ(run.wait(), 130) << pause << "\n" << run.err();
    const bool committed = std::string_view(pause).starts_with("publish");
    const Json shown = Json::parse(b.user({"show"}).out);
    EXPECT_EQ(shown["name"], committed ? "neu" : "bob") << pause;
    EXPECT_EQ(b.user({"show", "neu"}).code, committed ? 0 : 4) << pause;
    EXPECT_EQ(names_in(b.tmp()), std::vector<std::string>{}) << pause;
  }
}

// A killed import leaves its staging and copies (nothing can run in a killed process); the next bundle run removes
// them.
TEST(UserBundleKilled, TheNextRunRemovesWhatAKilledImportLeft) {
  Home a;
  a.make_user("ann", kLeft, kRight);
  const fs::path bundle = a.root() / "ann.zip";
  ASSERT_EQ(a.user({"export", bundle.string()}).code, 0);
  Home b;
  b.make_user("bob", "<robot name=\"left_hand\"><!-- bob --></robot>\n", kRight);
  const auto before = tree_of(b.sdk());

  b.set_env("ZARN_TEST_BUNDLE_PAUSE", "staging,hold");  // the private copy and the staging directory both made
  Running run = b.start({"--json", "user", "import", bundle.string(), "--yes"});
  b.set_env("ZARN_TEST_BUNDLE_PAUSE", std::nullopt);
  ASSERT_TRUE(run.wait_for_err("paused at staging", 60s)) << run.err();
  const pid_t killed = run.pid();
  run.signal(SIGKILL);
  EXPECT_EQ(run.wait(), 128 + SIGKILL);
  const auto left = names_in(b.tmp());
  ASSERT_FALSE(left.empty()) << "the killed run's staging is there";
  for (const auto& name : left) {
    EXPECT_EQ(fs::status(b.tmp() / name).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none)
        << name << " is the owner's alone";
    EXPECT_NE(name.find(std::to_string(killed) + "-"), std::string::npos) << name << " carries the pid";
  }
  // Another process's staging, still running (this test), is left alone.
  const fs::path live = b.tmp() / ("zarn-user-data-" + std::to_string(::getpid()) + "-" + std::string(32, 'a'));
  fs::create_directories(live);

  const Outcome preview = b.user({"import", bundle.string(), "--preview"});
  EXPECT_EQ(preview.code, 0) << preview.err;
  EXPECT_EQ(names_in(b.tmp()), std::vector<std::string>{live.filename().string()});
  EXPECT_EQ(tree_of(b.sdk()), before);
}

}  // namespace
}  // namespace user_bundle_interrupt_test
}  // namespace zarn::e2e
