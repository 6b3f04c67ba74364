// The start-up update check of the built zarn: a temporary HOME, a release API of the test's own on loopback (its
// request log shows every look-up), standard error on a pseudo-terminal or a pipe.
#include <gtest/gtest.h>
#include <zarn/nlohmann_json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "loopback_server.hpp"
#include "zarn_process.hpp"

namespace zarn::e2e {
namespace update_check_test {  // its own names in the unity unit it shares
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kNotice = "A new version of Zarn CLI is available:";
constexpr std::string_view kSkillsNotice = "Zarn CLI skills are out of date:";

std::uint64_t now_s() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// GoogleTest builds a fresh fixture for each test, so the home directory, the state file in it and
// the request count do not carry over from one test to the next.
class UpdateCheck : public ::testing::Test {
 protected:
  UpdateCheck() {
    api_.server().Get("/repos/owner/tool/releases/latest", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the stall, so a look-up that gets no answer still shows in requests_. The
      // handler runs on a server thread, which is why the counter and the flag are atomic.
      ++requests_;
      if (stall_) api_.stall();
      res.set_content(R"({"tag_name": "v2026.11.1", "html_url": "https://example.invalid/r", "assets": []})",
                      "application/json");
    });
    // Clears the variable so that the check is on; a test that wants it off sets it for itself.
    home_.set_env("ZARN_NO_UPDATE_CHECK", std::nullopt);
    home_.set_env("ZARN_RELEASE_API_URL", api_.base());
    home_.set_env("ZARN_UPDATE_REPO", "owner/tool");
  }
  // Frees a handler still held in stall() before the members are destroyed.
  ~UpdateCheck() override { api_.release(); }

  fs::path state_path() const { return home_.home() / ".zarn" / "cli" / "state.json"; }
  // Times are seconds since the epoch: a checked_at of 0 makes the state stale, now_s() makes it
  // fresh, and a notified_at of 0 means no notice has been shown yet. The default latest is newer
  // than the current_version 2026.10.26, so a notice is due.
  void write_state(std::uint64_t checked_at, std::uint64_t notified_at, std::string latest = "2026.11.1") const {
    fs::create_directories(state_path().parent_path());
    std::ofstream(state_path()) << nlohmann::json{{"checked_at", checked_at}, {"current_version", "2026.10.26"},
                                                  {"latest_version", latest}, {"latest_url", "https://x.invalid"},
                                                  {"notified_at", notified_at}}
                                       .dump();
  }
  // By number 2026.9.1 is older than the running 2026.10.26, but not as text, where "9" sorts
  // after "1".
  void add_outdated_skill() const {
    const fs::path dir = home_.home() / ".agents" / "skills" / "zarn-cli-devices";
    fs::create_directories(dir);
    std::ofstream(dir / "SKILL.md") << "---\nname: zarn-cli-devices\nmetadata:\n  author: zarn-org\n  version: 2026.9.1\n---\n";
  }
  static std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  ZarnHome home_;
  zarn::test::net::LoopbackServer api_;
  std::atomic<int> requests_{0};
  std::atomic<bool> stall_{false};
};

TEST_F(UpdateCheck, ANoticeOnATerminalOnceADayFromTheStoredState) {
  write_state(now_s(), 0);
  const Outcome first = home_.run_on_terminal({"user", "list"});
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(count(first.err, kNotice), 1u) << first.err;
  EXPECT_NE(first.err.find("2026.10.26"), std::string::npos);
  EXPECT_NE(first.err.find("2026.11.1"), std::string::npos);
  EXPECT_NE(first.err.find("zarn update"), std::string::npos);
  EXPECT_EQ(first.err.find("https://x.invalid"), std::string::npos) << "the address is never shown";

  // Nothing is changed between the two runs, so the silence here depends on the first run having
  // stored that it gave its notice.
  const Outcome second = home_.run_on_terminal({"user", "list"});
  EXPECT_EQ(count(second.err, kNotice), 0u) << second.err;
  EXPECT_EQ(requests_.load(), 0) << "a fresh state needs no look-up";

  // The Skills notice never comes in the same run as the update notice, and does when there is none.
  add_outdated_skill();
  // Puts notified_at back to 0, so both notices are due in the next run and the update notice has
  // to win.
  write_state(now_s(), 0);
  const Outcome noticed = home_.run_on_terminal({"user", "list"});
  EXPECT_EQ(count(noticed.err, kNotice), 1u);
  EXPECT_EQ(count(noticed.err, kSkillsNotice), 0u);
  const Outcome skills = home_.run_on_terminal({"user", "list"});
  EXPECT_EQ(count(skills.err, kSkillsNotice), 1u) << skills.err;
}

TEST_F(UpdateCheck, OffATerminalOrInCiOrSwitchedOffNoNoticeAndNoLookUpButTheSkillsNotice) {
  add_outdated_skill();
  const struct {
    const char* what;
    const char* variable;
    bool terminal;
  } runs[] = {{"a pipe", nullptr, false}, {"CI set empty", "CI", true}, {"switched off", "ZARN_NO_UPDATE_CHECK", true}};
  for (const auto& r : runs) {
    write_state(0, 0);  // stale, with a newer release
    // An empty value has to count as set: the presence of the variable decides, not its content.
    if (r.variable) home_.set_env(r.variable, "");
    const Outcome o = r.terminal ? home_.run_on_terminal({"user", "list"}) : home_.run({"user", "list"});
    // Undone before the next row, so that each row tests one reason alone.
    if (r.variable) home_.set_env(r.variable, std::nullopt);
    EXPECT_EQ(o.code, 0) << r.what;
    EXPECT_EQ(count(o.err, kNotice), 0u) << r.what << ": " << o.err;
    EXPECT_EQ(count(o.err, kSkillsNotice), 1u) << r.what << ": " << o.err;
  }
  EXPECT_EQ(requests_.load(), 0);
}

TEST_F(UpdateCheck, JsonTouchesNothing) {
  add_outdated_skill();
  // There is no state file yet, which in a run without --json leads to a look-up and a new file.
  const Outcome none = home_.run_on_terminal({"--json", "user", "list"});
  EXPECT_EQ(none.code, 0);
  EXPECT_FALSE(fs::exists(state_path()));
  write_state(0, 0);
  // Read after the test's own write, so that a rewrite by zarn shows even if the content is the
  // same.
  const auto written = fs::last_write_time(state_path());
  const Outcome o = home_.run_on_terminal({"--jsonl", "user", "list"});
  EXPECT_EQ(count(o.err, kNotice) + count(o.err, kSkillsNotice), 0u) << o.err;
  EXPECT_EQ(fs::last_write_time(state_path()), written);
  EXPECT_EQ(requests_.load(), 0);
}

TEST_F(UpdateCheck, ARefreshWritesTheStateAndASlowOneDelaysTheExitByAtMostASecond) {
  const Outcome refreshed = home_.run_on_terminal({"user", "list"});
  EXPECT_EQ(refreshed.code, 0);
  ASSERT_EQ(requests_.load(), 1);
  const std::string text = read_file(state_path());
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  // ordered_json keeps the keys in the order of the file. Plain json would sort them, with
  // latest_url before latest_version, and the comparison below would say nothing about the file.
  const auto state = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : state.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"checked_at", "current_version", "latest_version", "latest_url",
                                            "notified_at"}));
  EXPECT_EQ(state["latest_version"], "2026.11.1");
  EXPECT_EQ(state["notified_at"], 0);
  EXPECT_EQ(count(refreshed.err, kNotice), 0u) << "a refresh never prints";

  // A release API that does not answer: the command still ends within about a second of its own work, and the
  // state stays as it was. (The bound is loose for a loaded machine; unbounded, the look-up's 2 s would show.)
  write_state(0, 0, "2026.10.26");
  const std::string before = read_file(state_path());
  stall_ = true;
  // With the check off this run times the command alone. It makes no request, so the total of 2
  // below is the refresh above and the stalled run.
  home_.set_env("ZARN_NO_UPDATE_CHECK", "1");
  auto started = std::chrono::steady_clock::now();
  (void)home_.run_on_terminal({"user", "list"});
  const auto plain = std::chrono::steady_clock::now() - started;
  home_.set_env("ZARN_NO_UPDATE_CHECK", std::nullopt);
  started = std::chrono::steady_clock::now();
  const Outcome slow = home_.run_on_terminal({"user", "list"});
  // Takes the command's own time off: 2.1 s with the check and 0.4 s without leave a wait of 1.7
  // s, which passes, while a wait of 2 s fails.
  const auto waited = std::chrono::steady_clock::now() - started - plain;
  EXPECT_EQ(slow.code, 0);
  EXPECT_EQ(requests_.load(), 2);
  EXPECT_LT(waited, 1900ms) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
  // The stalled look-up brought no answer, so checked_at must still be 0 and the state still
  // stale.
  EXPECT_EQ(read_file(state_path()), before);
}

}  // namespace
}  // namespace update_check_test
}  // namespace zarn::e2e
