// The Skills sync and its stale Skills: the release API and the raw-file host are one loopback server, and PATH
// holds the test's own `curl`, `wget` and `sh` (fakes that log how they were called, or links to the real ones).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <zarn/nlohmann_json.hpp>
#include <thread>

#include "build_info.hpp"
#include "commands/update/skills.hpp"
#include "commands/update/skills/stale.hpp"
#include "commands/update/skills/steps.hpp"
#include "commands/update/skills/sync.hpp"
#include "infra/process/child_run.hpp"
#include "file_text.hpp"
#include "loopback_http.hpp"
#include "pty.hpp"
#include "zarn/testkit/sha256.hpp"
#include "zarn/testkit/wait.hpp"

namespace zarn::cli::update {
namespace skills_test {  // its own names: it shares a unity unit with the other update tests
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using report::SkillsStatus;
using test::LoopbackHttp;
using test::ScopedEnv;

// Taken from the build, so the URLs, tags and Skill versions below follow the version under test.
const std::string kCurrent(build_info().version);

using testkit::sha256_hex;

using test::read_file;
using test::write_file;

// The mode makes the file executable for its owner, which a lookup through PATH needs before it
// can start the tool.
void write_tool(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body + "\n");
  fs::permissions(p, fs::perms::owner_all);
}

// Writes a Skill that consists of its front matter and a one-line body. The author matters as much
// as the version: a Skill by another author is not treated as one of the release's own.
void add_skill(const fs::path& dir, const std::string& name, const std::string& version,
               const std::string& author = "zarn-org") {
  write_file(dir / name / "SKILL.md",
             "---\nname: " + name + "\nmetadata:\n  author: " + author + "\n  version: " + version + "\n---\n# body\n");
}

// pgrep exits with 0 when at least one process is in the group. It is called by its absolute path
// because the fixture's PATH does not contain it.
bool group_alive(pid_t pgid) {
  return std::system(("/usr/bin/pgrep -g " + std::to_string(pgid) + " >/dev/null").c_str()) == 0;
}

// Gives a test its own home, temporary directory, PATH and server. The members are initialised
// before the constructor body, so the environment already points into `root_` when the directories
// and tools are created. Tests change `script_`, `release_json_` and `listing_` to choose what the
// server answers.
class SkillsSync : public ::testing::Test {
 protected:
  SkillsSync() {
    fs::create_directories(bin_);
    fs::create_directories(tmp_);
    fs::create_directories(logs_);
    // What the scripts use besides the tools under test.
    fs::create_directories(sys_);
    // PATH is replaced as a whole, so a script finds these three commands and whatever the test
    // puts in `bin_`, and nothing else by bare name.
    for (const char* tool : {"sleep", "env", "mkdir"}) fs::create_symlink(fs::path("/usr/bin") / tool, sys_ / tool);
    // `sh` logs its argument and runs the real shell on it; the tokens are there to be kept from the script.
    write_tool(bin_ / "sh", "echo \"$@\" >> '" + (logs_ / "sh").string() + "'\nexec /bin/sh \"$@\"");
    // The real curl by default. There is no wget here, so a test that needs one has to write it.
    fs::create_symlink("/usr/bin/curl", bin_ / "curl");
    // The handler reads `script_` when a request arrives, so a later `serve_script` takes effect
    // without registering the route again. The pattern accepts any version in the path.
    http_.server().Get(R"(/raw/owner/tool/v([^/]+)/scripts/install-skills.sh)",
                       [this](const httplib::Request&, httplib::Response& res) { res.set_content(script_, "text/plain"); });
    http_.server().Get(R"(/repos/owner/tool/releases/tags/v([^/]+))", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(release_json_, "application/json");
    });
    // Answers with the text of `listing_` as it stands, which lets a test serve malformed JSON
    // too.
    http_.server().Get(R"(/repos/owner/tool/contents/skills)", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(listing_, "application/json");
    });
    // Unless a test serves something else, the script succeeds and changes nothing.
    serve_script("exit 0");
  }

  // The script served, and a release whose asset gives its digest (or `digest` in its place).
  void serve_script(const std::string& body, std::optional<std::string> digest = {}, bool with_asset = true) {
    // Must be set before the asset is built, since the size and the digest are taken from these
    // exact bytes, including the first line and the last newline.
    script_ = "#!/bin/sh\n" + body + "\n";
    nlohmann::json asset{{"name", "install-skills.sh"}, {"size", script_.size()}, {"browser_download_url", "x"}};
    // A given digest replaces the computed one unchanged, so a test can publish a wrong value or
    // another algorithm.
    asset["digest"] = digest ? nlohmann::json(*digest) : nlohmann::json("sha256:" + sha256_hex(script_));
    nlohmann::json assets = nlohmann::json::array();
    // Without the asset the release still exists, with an empty list of assets.
    if (with_asset) assets.push_back(asset);
    release_json_ = nlohmann::json{{"tag_name", "v" + kCurrent}, {"html_url", "https://example.invalid/r"}, {"assets", assets}}.dump();
  }

  // The `sh` wrapper appends a line for each start, so nothing logged means that no script was run
  // through it.
  std::string sh_log() const { return read_file(logs_ / "sh"); }
  // Returns the names and not just a count, so a failed comparison shows what was left behind.
  std::vector<std::string> temp_entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_)) out.push_back(e.path().filename());
    return out;
  }
  // The real windows, with a deadline a loaded machine still meets; the time-out test brings its own.
  static constexpr SyncTimes kTimes{.deadline = 60s, .collect = 3s, .cleanup = 3s};

  // Comes first because the paths and environment values below are built from it while the members
  // are initialised in order.
  fs::path root_ = fs::temp_directory_path() / ("zarn-skills-test-" + std::to_string(std::random_device{}()));
  fs::path bin_ = root_ / "bin";
  fs::path tmp_ = root_ / "tmp";
  fs::path logs_ = root_ / "logs";
  fs::path sys_ = root_ / "sys";
  fs::path skills_ = root_ / "home" / ".agents" / "skills";
  // Has to be declared before `raw_` and `api_`, which read its base address.
  LoopbackHttp http_;
  std::string script_, release_json_, listing_ = "[]";
  ScopedEnv home_{"HOME", (root_ / "home").string()};
  ScopedEnv tmpdir_{"TMPDIR", tmp_.string()};
  // Replaces PATH and does not extend it; otherwise a curl or wget of the machine would be found
  // after the test removed its own.
  ScopedEnv path_{"PATH", bin_.string() + ":" + sys_.string()};
  ScopedEnv raw_{"ZARN_RAW_URL", http_.base() + "/raw"};
  ScopedEnv api_{"ZARN_RELEASE_API_URL", http_.base()};
  ScopedEnv repo_{"ZARN_UPDATE_REPO", "owner/tool"};
  // Both token values contain `secret`, so one search of an environment dump finds either of them.
  ScopedEnv gh_{"GH_TOKEN", "gh-secret"};
  ScopedEnv github_{"GITHUB_TOKEN", "github-secret"};
  // Declared last and therefore destroyed first: the tree is removed while the environment still
  // points into it, and the old values come back afterwards. The error code keeps a failed removal
  // from throwing out of the destructor.
  struct Cleanup {
    fs::path root;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(root, ec);
    }
  } cleanup_{root_};
};

TEST_F(SkillsSync, RunsTheVerifiedScriptWithoutTheTokens) {
  // The script reports on itself: its environment, and the path it was started from.
  serve_script("env > '" + (logs_ / "env").string() + "'\necho \"$0\" > '" + (logs_ / "arg0").string() + "'");
  ASSERT_TRUE(sync_skills(kCurrent, kTimes)) << "sync";
  const std::string env = read_file(logs_ / "env");
  // The newlines on both sides make this match a whole line, so a variable whose name merely ends
  // in `VERSION` would not pass.
  EXPECT_NE(env.find("\nVERSION=" + kCurrent + "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nGITHUB_REPO=owner/tool\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("secret"), std::string::npos) << env;
  // It ran from its own temporary file, which is gone afterwards.
  const fs::path ran = read_file(logs_ / "arg0").substr(0, read_file(logs_ / "arg0").size() - 1);
  // The last character cut off above is the newline that `echo` wrote after the path.
  EXPECT_EQ(ran.parent_path(), tmp_);
  EXPECT_TRUE(ran.filename().string().starts_with("zarn-skills-")) << ran;
  EXPECT_EQ(temp_entries(), std::vector<std::string>{});
  const auto requests = http_.requests();
  ASSERT_FALSE(requests.empty());
  // The script is the first thing requested, under the tag of the requested version.
  EXPECT_EQ(requests.front().path, "/raw/owner/tool/v" + kCurrent + "/scripts/install-skills.sh");
}

// In each case the download itself works and the verification fails, so the error has to name the
// URL as well as the reason.
TEST_F(SkillsSync, NeverRunsAScriptItCannotVerify) {
  struct Case {
    const char* what;
    std::optional<std::string> digest;
    bool with_asset;
    std::vector<std::string> error;
  };
  const std::string zeros(64, '0');
  const std::string url = http_.base() + "/raw/owner/tool/v" + kCurrent + "/scripts/install-skills.sh";
  const Case cases[] = {
      {"a mismatch", "sha256:" + zeros, true, {url, zeros}},
      {"an md5 digest", "md5:00", true, {url, "unsupported digest format: md5:00"}},
      {"no asset", std::nullopt, false, {url, "has no asset named 'install-skills.sh'"}},
  };
  for (const Case& c : cases) {
    // Serves the same body each time and varies what the release says about it.
    serve_script("echo ran", c.digest, c.with_asset);
    const auto synced = sync_skills(kCurrent, kTimes);
    ASSERT_FALSE(synced) << c.what;
    for (const auto& part : c.error) EXPECT_NE(synced.error().alternate().find(part), std::string::npos) << synced.error().alternate();
    // A mismatch must show the actual digest too. It is computed here because `script_` gets its
    // content inside the loop, after the cases were built.
    if (c.digest == "sha256:" + zeros) {
      EXPECT_NE(synced.error().alternate().find(sha256_hex(script_)), std::string::npos) << synced.error().alternate();
    }
    // Neither a started shell nor a leftover download may remain after a refusal.
    EXPECT_EQ(sh_log(), "") << c.what;
    EXPECT_EQ(temp_entries(), std::vector<std::string>{}) << c.what;
  }
}

TEST_F(SkillsSync, DownloadFailuresNameBothToolsAndTheHint) {
  struct Case {
    const char* what;
    // Changes the contents of `bin_` just before the sync of its case.
    std::function<void()> tools;
    std::vector<std::string> error;
  };
  // The order matters, as each case builds on the tools left by the one before: first no tool,
  // then a failing curl, then a failing wget beside that curl. The last fake kills itself, so its
  // end is a signal and not an exit status.
  const Case cases[] = {
      {"neither tool", [&] { fs::remove(bin_ / "curl"); },
       {"curl not usable: No such file or directory, wget not usable: No such file or directory; install curl or wget and retry"}},
      {"curl fails, no wget",
       [&] {
         // Opening a symlink for writing follows it, so the link to `/usr/bin/curl` must be gone
         // before a fake is written under that name. Removing one that is already gone is not an
         // error.
         fs::remove(bin_ / "curl");
         // Status 22 is what curl returns for an HTTP error under `-f`. The fake also records its
         // environment, for the token check below.
         write_tool(bin_ / "curl", "echo \"$@\" > '" + (logs_ / "curl").string() + "'\nenv > '" +
                                       (logs_ / "curl-env").string() + "'\nexit 22");
       },
       {"curl exited with status 22, wget not usable", "; if this version has no published release yet, it has no install-skills.sh"}},
      {"both fail",
       [&] { write_tool(bin_ / "wget", "echo \"$@\" > '" + (logs_ / "wget").string() + "'\nkill -9 $$"); },
       {"curl exited with status 22, wget was terminated by a signal; if this version"}},
  };
  for (const Case& c : cases) {
    c.tools();
    const auto synced = sync_skills(kCurrent, kTimes);
    ASSERT_FALSE(synced) << c.what;
    const std::string error = synced.error().alternate();
    EXPECT_TRUE(error.starts_with("failed to download install-skills.sh from " + http_.base() + "/raw/")) << error;
    for (const auto& part : c.error) EXPECT_NE(error.find(part), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(sh_log(), "");
  }
  // The arguments as given, the download target being the sync's own temporary file.
  const std::string curl = read_file(logs_ / "curl");
  EXPECT_TRUE(curl.starts_with("-fsSL --max-time 30 " + http_.base() + "/raw/")) << curl;
  EXPECT_NE(curl.find(" -o " + (tmp_ / "zarn-skills-").string()), std::string::npos) << curl;
  // The tokens are kept from the download tool as well as from the script.
  EXPECT_EQ(read_file(logs_ / "curl-env").find("secret"), std::string::npos);
  const std::string wget = read_file(logs_ / "wget");
  EXPECT_TRUE(wget.starts_with("-q -O " + (tmp_ / "zarn-skills-").string())) << wget;
  // wget gets the same 30 second limit as curl, and a single try.
  EXPECT_NE(wget.find(" --timeout 30 --tries=1 " + http_.base() + "/raw/"), std::string::npos) << wget;
}

TEST_F(SkillsSync, HowTheScriptEnds) {
  // The scripts write `$$` here, and the checks use it as a process group id. This works because
  // the wrapper replaces itself through `exec`, which keeps the process id, and the sync starts it
  // as the leader of a group.
  const std::string pgid_file = (logs_ / "pgid").string();
  {
    // Success while a background child still holds standard error: one window, the clean-up, a second window.
    serve_script("echo $$ > '" + pgid_file + "'\nsleep 1000 &\nexit 0");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(sync_skills(kCurrent, kTimes));
    // The background `sleep` inherits standard error, so the stream does not end when the script
    // exits. The sync therefore waits at least one full collect window of 3 seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - start, kTimes.collect);
    const pid_t pgid = std::stoi(read_file(pgid_file));
    // Polls instead of checking once, since killed processes may take a moment to disappear.
    EXPECT_TRUE(testkit::wait_until([&] { return !group_alive(pgid); }, 30s)) << "group " << pgid << " left";
  }
  {
    // Here the script itself also sleeps, so it is still running when the deadline passes, and
    // both it and its child must go.
    serve_script("echo $$ > '" + pgid_file + "'\nsleep 1000 &\nsleep 1000");
    // The deadline is cut to 2 seconds, and the message below repeats that number.
    const auto synced = sync_skills(kCurrent, {.deadline = 2s, .collect = 3s, .cleanup = 3s});
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error().alternate(), "no output captured from install-skills.sh: install-skills.sh timed out after 2s");
    const pid_t pgid = std::stoi(read_file(pgid_file));
    EXPECT_TRUE(testkit::wait_until([&] { return !group_alive(pgid); }, 30s)) << "group " << pgid << " left";
  }
  {
    serve_script("for i in 1 2 3 4 5 6 7 8 9 10; do echo \"line $i\" >&2; done\nprintf 'esc \\033[2J\\n' >&2\nexit 3");
    const auto synced = sync_skills(kCurrent, kTimes);
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error().alternate(),
              "line 7\nline 8\nline 9\nline 10\nesc \\x1b[2J: install-skills.sh exited with exit status: 3");
  }
  {
    // A failing script with a child left behind: the error gives the exit status and also says why
    // the output may be incomplete.
    serve_script("sleep 1000 &\nexit 4");
    const auto synced = sync_skills(kCurrent, kTimes);
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error().alternate(),
              "no output captured from install-skills.sh: install-skills.sh exited with exit status: 4 but left "
              "descendants holding stderr open");
  }
  // Holds after all four endings, including the time-out.
  EXPECT_EQ(temp_entries(), std::vector<std::string>{});
}

TEST(SkillsLastLines, KeepsTheTail) {
  // Blank space around the text is dropped before counting; otherwise the trailing empty lines
  // would use up the two lines asked for.
  EXPECT_EQ(process::last_lines("\n a\nb\nc\n\n", 2), "b\nc");
  // Fewer lines than asked for come back whole.
  EXPECT_EQ(process::last_lines("a\nb", 5), "a\nb");
  EXPECT_EQ(process::last_lines(" \n ", 5), "");
}

TEST_F(SkillsSync, ListsStaleSkillsAgainstTheRelease) {
  // Added before `zarn-cli-a`, while the expected list has `a` first: the result is sorted by
  // name.
  add_skill(skills_, "zarn-cli-b", "2026.9.1");
  add_skill(skills_, "zarn-cli-a", "2026.9.1");
  add_skill(skills_, "zarn-cli-kept", "2026.9.1");
  add_skill(skills_, "zarn-cli-dev-x", "1");
  add_skill(skills_, "zarn-cli-stranger", "1", "somebody");
  // Three of the five are left out: `kept` is in the release, `dev-x` has the development prefix,
  // and `stranger` has another author.
  EXPECT_EQ(list_stale_skills(skills_, {"zarn-cli-kept"}),
            (std::vector<StaleEntry>{{"zarn-cli-a", "2026.9.1"}, {"zarn-cli-b", "2026.9.1"}}));
  // A Skills directory that does not exist has no stale Skills; it is not an error.
  EXPECT_EQ(list_stale_skills(root_ / "missing", {}), std::vector<StaleEntry>{});

  // An entry counts when its type is `dir` and its name lacks the development prefix. A file and
  // an entry without a type are skipped without failing the whole listing.
  EXPECT_EQ(parse_release_skills(R"([{"name":"zarn-cli-kept","type":"dir"},{"name":"zarn-cli-file","type":"file"},)"
                                 R"({"name":"zarn-cli-dev-y","type":"dir"},{"name":"zarn-cli-untyped"}])"),
            std::vector<std::string>{"zarn-cli-kept"});
  const auto bad = parse_release_skills("{");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().alternate().starts_with("failed to parse GitHub contents response")) << bad.error().alternate();
  // The byte 0xff cannot occur in UTF-8, so this fails as unreadable text, with a message
  // different from the one for malformed JSON.
  EXPECT_TRUE(parse_release_skills("\xff").error().alternate().starts_with("failed to read GitHub contents response"));
}

TEST_F(SkillsSync, StaleSkillsAreKeptWithoutYes) {
  add_skill(skills_, "zarn-cli-old", "2026.9.1");
  listing_ = R"([{"name":"zarn-cli-new","type":"dir"}])";
  testing::internal::CaptureStderr();
  // In JSON mode without `yes` nobody is asked: the directory stays, and standard error gives the
  // command that would move it.
  const auto handled = handle_stale_skills(OutputMode::Json, kCurrent, false);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0].action, "kept");
  // A path is reported for a Skill that was moved, not for one that was kept.
  EXPECT_FALSE(handled[0].path);
  EXPECT_TRUE(fs::exists(skills_ / "zarn-cli-old" / "SKILL.md"));
  EXPECT_NE(err.find("stale Skills directory \"zarn-cli-old\" is not part of v" + kCurrent), std::string::npos) << err;
  EXPECT_NE(err.find("To move them out of the install directory, run: zarn update --skills --yes"), std::string::npos) << err;

  // An unreadable listing leaves everything in place.
  listing_ = "{";
  testing::internal::CaptureStderr();
  // `yes` is given this time and still nothing moves, because without the release's list there is
  // no telling which Skills are stale.
  EXPECT_EQ(handle_stale_skills(OutputMode::Json, kCurrent, true).size(), 0u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("failed to list Skills of v" + kCurrent +
                                                        ", stale Skills directories left in place: failed to parse"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(skills_ / "zarn-cli-old"));
}

// A stale Skill kept in place holds the Skills below the version after every sync: the warning names it and how
// to move it out, and does not blame the sync.
TEST_F(SkillsSync, AKeptStaleSkillIsNamedAsWhyTheSkillsStayBehind) {
  listing_ = R"([{"name":"zarn-cli-a","type":"dir"}])";
  add_skill(skills_, "zarn-cli-a", "2026.9.1");
  add_skill(skills_, "zarn-cli-old", "2026.9.1");
  // The served script rewrites `zarn-cli-a` at the current version, as a real sync would, and
  // leaves `zarn-cli-old` at 2026.9.1. The braces join the lines into one redirected file.
  serve_script("mkdir -p '" + (skills_ / "zarn-cli-a").string() + "'\n{ echo '---'; echo 'metadata:'; echo '  author: "
               "zarn-org'; echo '  version: " + kCurrent + "'; echo '---'; } > '" +
               (skills_ / "zarn-cli-a" / "SKILL.md").string() + "'");
  CommandEnv env{.output_mode = OutputMode::Json};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const auto code = run_update_skills(env, UpdateArgs{.skills = true}, kTimes);
  const std::string err = testing::internal::GetCapturedStderr();
  const auto report = nlohmann::json::parse(testing::internal::GetCapturedStdout());
  ASSERT_TRUE(code);
  // The sync itself worked, but the Skills as a whole are still behind, so the command reports 1.
  EXPECT_EQ(*code, 1);
  EXPECT_EQ(report["stale_skills"][0]["action"], "kept") << report.dump();
  EXPECT_NE(err.find("stale Skills directories left in the install directory keep the Skills below v" + kCurrent +
                     ": \"zarn-cli-old\"; move them out with: zarn update --skills --yes"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("may not have taken effect"), std::string::npos) << err;
}

// On a terminal the user chooses; keeping them is preselected.
TEST_F(SkillsSync, OnATerminalTheUserDecides) {
  listing_ = "[]";
  struct Case {
    const char* what;
    // Bytes as a terminal sends them: carriage return for Enter, `ESC [ A` for the up arrow, 0x03
    // for Ctrl+C. One step up from the preselected choice leads to moving.
    std::string_view keys;
    const char* action;
    const char* warning;
  };
  const Case cases[] = {
      {"Enter", "\r", "kept", ""},
      {"Up, Enter", "\x1b[A\r", "moved", "moved stale Skills directory \"zarn-cli-old\" to "},
      {"Ctrl+C", "\x03", "kept", "stale Skills confirmation interrupted, directories kept"},
  };
  for (const Case& c : cases) {
    // Starts over with one stale Skill, as an earlier case may have moved it away.
    fs::remove_all(skills_);
    add_skill(skills_, "zarn-cli-old", "2026.9.1");
    test::Pty pty;
    ASSERT_TRUE(pty.ok());
    testing::internal::CaptureStderr();
    // Runs on another thread because the call blocks at its prompt while this thread plays the
    // user.
    auto handled = std::async(std::launch::async, [&] { return handle_stale_skills(OutputMode::Human, kCurrent, false, pty.io()); });
    EXPECT_TRUE(pty.wait_for("Keep them in place")) << c.what << ": " << pty.screen();
    // Typed after the prompt has been waited for, so the keys go to the menu.
    pty.type(c.keys);
    const auto result = handled.get();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(result.size(), 1u) << c.what;
    EXPECT_EQ(result[0].action, c.action) << c.what;
    EXPECT_NE(err.find(c.warning), std::string::npos) << c.what << ": " << err;
    // A user who was asked has already decided, so the hint with the command is left out.
    EXPECT_EQ(err.find("zarn update --skills --yes"), std::string::npos) << c.what << ": " << err;
  }
}

TEST_F(SkillsSync, YesMovesIntoANewPrivateDirectory) {
  add_skill(skills_, "zarn-cli-old", "2026.9.1");
  write_file(skills_ / "zarn-cli-old" / "nested" / "file.txt", "data");
  // Directories and links under the names a fixed scheme would use for the next seconds: never used.
  const auto now = std::chrono::system_clock::now();
  std::vector<fs::path> planted;
  // Covers four consecutive seconds, so the names still collide if the move starts a little later.
  // Seconds 0 and 2 get a directory, 1 and 3 a link to `elsewhere`.
  for (int s = 0; s < 4; ++s) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(s));
    std::tm local{};
    ::localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    const fs::path p = tmp_ / ("zarn-stale-skills-" + kCurrent + "-" + stamp);
    if (s % 2 == 0) {
      fs::create_directories(p);
    } else {
      fs::create_directories(root_ / "elsewhere");
      fs::create_directory_symlink(root_ / "elsewhere", p);
    }
    planted.push_back(p);
  }
  testing::internal::CaptureStderr();
  const auto handled = handle_stale_skills(OutputMode::Json, kCurrent, true);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(handled.size(), 1u);
  // Asserted before the path is read, as `path` has a value to dereference when the Skill was
  // moved.
  ASSERT_EQ(handled[0].action, "moved") << handled[0].error.value_or("");
  const fs::path moved(*handled[0].path);
  EXPECT_EQ(read_file(moved / "nested" / "file.txt"), "data");
  EXPECT_FALSE(fs::exists(skills_ / "zarn-cli-old"));
  // The Skill lands in a fresh directory directly under TMPDIR, as `tmp_/<new
  // directory>/zarn-cli-old`, hence two parents up.
  EXPECT_EQ(moved.parent_path().parent_path(), tmp_);
  // Mode 0700: other users can neither list nor enter the directory.
  EXPECT_EQ(fs::status(moved.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const auto& p : planted) {
    EXPECT_NE(moved.parent_path(), p);
    // `is_empty` follows links, so this also shows that nothing was written to `elsewhere` through
    // one.
    EXPECT_TRUE(fs::is_empty(p)) << p;
  }
  EXPECT_NE(err.find("moved stale Skills directory \"zarn-cli-old\" to " + moved.string()), std::string::npos) << err;
}

TEST_F(SkillsSync, AMoveAcrossFileSystemsCopiesAndRemoves) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  // A mount over `tmp_` puts it on another file system than the Skills directory, where a plain
  // rename fails and the content has to be copied.
  ASSERT_EQ(::mount("zarn-test", tmp_.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
  // Destroyed at the end of the test body, before the fixture removes the tree, so the mount point
  // is free by then. The lazy unmount works even while something in it is still open.
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{tmp_};
  add_skill(skills_, "zarn-cli-old", "2026.9.1");
  write_file(skills_ / "zarn-cli-old" / "nested" / "file.txt", "data");
  // A relative link inside the Skill; its content must still be readable after the move.
  fs::create_symlink("nested/file.txt", skills_ / "zarn-cli-old" / "link");
  // Calls the move directly with its entry, so neither the release listing nor a question is
  // involved.
  const auto moved = move_stale_skills(skills_, {{"zarn-cli-old", "2026.9.1"}}, kCurrent);
  ASSERT_EQ(moved.size(), 1u);
  ASSERT_EQ(moved[0].action, "moved") << moved[0].error.value_or("");
  EXPECT_EQ(read_file(fs::path(*moved[0].path) / "nested" / "file.txt"), "data");
  EXPECT_FALSE(fs::is_symlink(fs::path(*moved[0].path) / "link"));  // copied as a file
  EXPECT_EQ(read_file(fs::path(*moved[0].path) / "link"), "data");
  EXPECT_FALSE(fs::exists(skills_ / "zarn-cli-old"));
}

TEST_F(SkillsSync, UpdateSkillsExitCodes) {
  CommandEnv env{.output_mode = OutputMode::Json};
  const UpdateArgs args{.skills = true};
  // `zarn-cli-a` belongs to the release, so it is never stale here and the exit codes depend on
  // the sync alone.
  listing_ = R"([{"name":"zarn-cli-a","type":"dir"}])";
  // The script that makes a sync effective: it writes `zarn-cli-a` at the current version,
  // creating the directory if there was none.
  const std::string bump = "mkdir -p '" + (skills_ / "zarn-cli-a").string() +
                           "'\n{ echo '---'; echo 'metadata:'; echo '  author: zarn-org'; echo '  version: " + kCurrent +
                           "'; echo '---'; } > '" + (skills_ / "zarn-cli-a" / "SKILL.md").string() + "'";
  struct Case {
    const char* what;
    std::string installed;  // version of the one installed Skill, none when empty
    std::function<void()> serve;
    int code;
    SkillsStatus status;
    std::string warning;
  };
  // The two cases with code 1 differ in where things stop: in one the script cannot be downloaded,
  // in the other it runs successfully but changes nothing.
  const Case cases[] = {
      {"up to date", kCurrent, [] {}, 0, SkillsStatus::UpToDate, ""},
      {"synced", "2026.9.1", [&] { serve_script(bump); }, 0, SkillsStatus::UpToDate, ""},
      {"not installed, synced", "", [&] { serve_script(bump); }, 0, SkillsStatus::UpToDate, ""},
      {"sync fails", "2026.9.1", [&] { fs::remove(bin_ / "curl"); }, 1, SkillsStatus::UpdateRequired,
       "warning: failed to sync Zarn CLI Skills: failed to download install-skills.sh"},
      {"still behind", "2026.9.1", [&] { serve_script("exit 0"); }, 1, SkillsStatus::UpdateRequired,
       "warning: Skills sync finished but local Skills are still not at the target version"},
  };
  for (const Case& c : cases) {
    fs::remove_all(skills_);
    // The log is appended to, so it has to go before each case for the check on it to speak of
    // that case alone.
    fs::remove(logs_ / "sh");
    // Puts back the curl that the failing case removed, or the case after it would fail at the
    // download too.
    if (!fs::exists(bin_ / "curl")) fs::create_symlink("/usr/bin/curl", bin_ / "curl");
    if (!c.installed.empty()) add_skill(skills_, "zarn-cli-a", c.installed);
    c.serve();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto code = run_update_skills(env, args, kTimes);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(code) << c.what;
    EXPECT_EQ(*code, c.code) << c.what << ": " << err;
    const auto report = nlohmann::json::parse(out);
    EXPECT_EQ(report["skills"]["status"], report::to_string(c.status)) << c.what << ": " << out;
    // The script must run in exactly the three cases other than these two: one needs no sync, the
    // other never gets the script. The names are compared as `string_view` because `==` on two
    // `const char*` would compare addresses.
    EXPECT_EQ(sh_log().empty(), std::string_view(c.what) == "up to date" || std::string_view(c.what) == "sync fails")
        << c.what;
    if (c.warning.empty()) {
      EXPECT_EQ(err.find("warning:"), std::string::npos) << c.what << ": " << err;
    } else {
      EXPECT_NE(err.find(c.warning), std::string::npos) << c.what << ": " << err;
      // Whenever a warning is due, it comes with a way to reinstall by hand.
      EXPECT_NE(err.find("reinstall with:"), std::string::npos) << c.what << ": " << err;
    }
  }
}

}  // namespace
}  // namespace skills_test
}  // namespace zarn::cli::update
