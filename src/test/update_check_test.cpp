// The start-up update check's pieces: the notice and refresh rules on an injected clock, the state file, the
// release look-up against a loopback release API, the refresh's merge of `notified_at`, and the Skills status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "commands/update/release.hpp"
#include "commands/update/skills.hpp"
#include "commands/update/startup.hpp"
#include "commands/update/state.hpp"
#include "file_text.hpp"
#include "loopback_http.hpp"
#include "zarn/core/json/value.hpp"

namespace zarn::cli::update {
namespace update_check_test {  // its own names in the unity unit it shares
namespace {

namespace fs = std::filesystem;
using report::SkillsStatus;
using test::LoopbackHttp;
using test::ScopedEnv;

// Stands for the running version in the clock cases and is the default in state(). The expected
// JSON texts and refresh settings further down spell the same version out, so they have to change
// together with it.
constexpr std::string_view kCurrent = "2026.10.26";
// The fixed clock, in seconds. Stored times are derived from it by subtraction, so an age equal to
// kNow itself gives the stored time 0.
constexpr std::uint64_t kNow = 1'800'000'000;

// A directory under the system's temporary path that lives as long as the object. The random
// number in its name keeps runs at the same time apart, and the destructor removes whatever the
// test put inside.
struct ScratchDir {
  fs::path path = fs::temp_directory_path() / ("zarn-update-" + std::to_string(std::random_device{}()));
  ScratchDir() { fs::create_directories(path); }
  ~ScratchDir() { fs::remove_all(path); }
};

using test::read_file;
using test::write_file;

// Takes ages in seconds, not times: with notified_ago 86,400 the stored notified_at is
// 1,799,913,600. The fields are unsigned, so an age must not exceed kNow or the subtraction wraps;
// a time ahead of the clock has to be set on the returned state instead.
UpdateState state(std::string latest, std::uint64_t checked_ago, std::uint64_t notified_ago,
                  std::string current = std::string(kCurrent)) {
  return {.checked_at = kNow - checked_ago, .current_version = std::move(current), .latest_version = std::move(latest),
          .latest_url = "https://example.invalid/r", .notified_at = kNow - notified_ago};
}

// A notice needs a newer latest version, a state written for the running version and at least
// 86,400 seconds since the last notice. A refresh needs 86,400 seconds since the last check, or a
// state that is absent, written for another version or dated ahead of the clock. The cases sit on
// both sides of the day's edge: 86,399 is not yet due, 86,400 is.
TEST(UpdateCheckClock, NoticeAndRefreshRules) {
  struct Case {
    const char* what;
    UpdateState s;
    bool notice, refresh;
  };
  const Case cases[] = {
      {"notified a day ago", state("2026.11.1", 10, 86'400), true, false},
      {"notified a second less than a day ago", state("2026.11.1", 10, 86'399), false, false},
      {"checked a second less than a day ago", state("2026.10.26", 86'399, 0), false, false},
      {"checked a day ago", state("2026.10.26", 86'400, 0), false, true},
      {"just checked", state("2026.10.26", 0, 0), false, false},
      {"another version's state", state("2026.11.1", 10, 90'000, "2026.9.1"), false, true},
      {"not a version", state("nightly", 10, 90'000), false, false},
      {"a leading v", state("v2026.11.1", 10, 90'000), true, false},
      {"older", state("2026.9.1", 10, 90'000), false, false},
  };
  // Both rules are asked about each state, which shows that they are independent: an update can be
  // announced without a new look-up, and a state written for another version asks for a look-up
  // but announces nothing.
  for (const Case& c : cases) {
    EXPECT_EQ(update_notice_due(c.s, kCurrent, kNow), c.notice) << c.what;
    EXPECT_EQ(update_refresh_due(c.s, kCurrent, kNow), c.refresh) << c.what;
  }
  // A check time even one second ahead of the clock makes the state stale. A clock that was set
  // back therefore cannot hold off the refresh until it catches up.
  UpdateState future = state("2026.10.26", 0, 0);
  future.checked_at = kNow + 1;
  EXPECT_TRUE(update_refresh_due(future, kCurrent, kNow));
  // Here the age would be kNow - (kNow + 5), which in unsigned arithmetic wraps to a huge number
  // and would look like more than a day. The expected result rules that out.
  UpdateState notified_later = state("2026.11.1", 10, 0);
  notified_later.notified_at = kNow + 5;  // counts as just now
  EXPECT_FALSE(update_notice_due(notified_later, kCurrent, kNow));
  EXPECT_TRUE(update_refresh_due(std::nullopt, kCurrent, kNow));
}

TEST(UpdateState, WrittenPrettyInKeyOrderAndReadBackWithDefaults) {
  ScratchDir dir;
  const fs::path path = dir.path / ".zarn" / "cli" / "state.json";
  // The save has to cope with a file already standing under the temporary name, and must leave
  // none behind, as the check after it shows.
  write_file(path.parent_path() / "state.json.tmp", "left by an abandoned refresh");
  save_update_state(path, state("2026.11.1", 0, 0));
  // The keys follow the order of the struct's fields and are not sorted, since latest_version
  // stands before latest_url. The text ends at the brace, without a newline.
  EXPECT_EQ(read_file(path),
            "{\n  \"checked_at\": 1800000000,\n  \"current_version\": \"2026.10.26\",\n  \"latest_version\": "
            "\"2026.11.1\",\n  \"latest_url\": \"https://example.invalid/r\",\n  \"notified_at\": 1800000000\n}");
  EXPECT_FALSE(fs::exists(path.parent_path() / "state.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions: read and write for the
  // owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_update_state(path), state("2026.11.1", 0, 0));

  // An unknown key is ignored and a missing notified_at reads as 0, that is, never notified. The
  // other four fields have no such default: the list below leaves out latest_url and expects no
  // state.
  write_file(path, R"({"checked_at": 5, "current_version": "a", "latest_version": "b", "latest_url": "c", "x": 1})");
  const auto without_notice = load_update_state(path);
  ASSERT_TRUE(without_notice);
  EXPECT_EQ(without_notice->notified_at, 0u);
  // Empty text, cut-off JSON, a missing field and a negative time in an unsigned field each give
  // no state, rather than one that is partly filled.
  for (const char* bad : {"", "{", R"({"checked_at": 5, "current_version": "a", "latest_version": "b"})",
                          R"({"checked_at": -1, "current_version": "a", "latest_version": "b", "latest_url": "c"})"}) {
    write_file(path, bad);
    EXPECT_FALSE(load_update_state(path)) << bad;
  }
  // An empty HOME counts as no home, so there is no path at all instead of one relative to the
  // working directory.
  ScopedEnv home("HOME", "");
  EXPECT_FALSE(update_state_path());
}

// A release API on loopback answering /repos/<repo>/releases/latest with `body`.
struct ReleaseApi {
  // Must stay the first member: the initialiser of `base` asks it for its address. Members are
  // destroyed in reverse order, so the environment is put back before the server goes away.
  LoopbackHttp http;
  ScopedEnv base{"ZARN_RELEASE_API_URL", http.base()};
  ScopedEnv repo{"ZARN_UPDATE_REPO", "owner/tool"};
  // A token in the environment of whoever runs the tests would add an Authorization header, which
  // the first look-up test expects to be absent.
  ScopedEnv gh{"GH_TOKEN", std::nullopt};
  ScopedEnv github{"GITHUB_TOKEN", std::nullopt};

  // The handler keeps its own copy of the text, because it runs long after the constructor's
  // parameter is gone.
  explicit ReleaseApi(std::string body) {
    http.server().Get("/repos/owner/tool/releases/latest", [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
  }
};

// Besides the needed fields this holds nulls (`body`, `digest`) and keys the reader has no use for
// (`extra`, `label`), so a successful parse also shows that both are accepted.
constexpr std::string_view kRelease =
    R"({"tag_name": "v2026.11.1", "html_url": "https://example.invalid/v2026.11.1", "body": null, "extra": {"a": 1},
        "assets": [{"name": "zarn_2026.11.1_x86_64-unknown-linux-gnu.tar.gz", "size": 5, "digest": null,
                    "browser_download_url": "https://example.invalid/a", "label": "x"}]})";

TEST(ReleaseLookup, ReadsTheLatestReleaseAndRefusesDraftsPrereleasesAndMissingFields) {
  {
    ReleaseApi api{std::string(kRelease)};
    const auto release = fetch_latest_release(std::chrono::seconds(5));
    ASSERT_TRUE(release) << release.error().alternate();
    EXPECT_EQ(release->tag_name, "v2026.11.1");
    EXPECT_FALSE(release->body);
    ASSERT_EQ(release->assets.size(), 1u);
    // The version is passed without the tag's leading v, as it stands in the asset's file name.
    const auto asset = select_release_asset(*release, "2026.11.1");
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->size, 5u);
    // The two versions in the message have different sources: the first is the release's own tag,
    // the second the version that was asked for.
    EXPECT_EQ(select_release_asset(*release, "2026.12.0").error().alternate(),
              "release v2026.11.1 has no asset named 'zarn_2026.12.0_x86_64-unknown-linux-gnu.tar.gz'");
    const auto req = api.http.requests().at(0);
    EXPECT_EQ(req.headers.find("Accept")->second, "application/vnd.github+json");
    EXPECT_EQ(req.headers.find("User-Agent")->second, "zarn-cli/2026.10.26");
    EXPECT_EQ(req.headers.count("Authorization"), 0u);
  }
  // The errors are compared as prefixes, since the parse failure goes on with the parser's own
  // words. The last body fails because html_url is missing.
  const struct {
    const char* body;
    const char* error;
  } refused[] = {
      {R"({"tag_name": "v1.0.0", "html_url": "u", "draft": true})", "latest release is a draft or prerelease"},
      {R"({"tag_name": "v1.0.0", "html_url": "u", "prerelease": true})", "latest release is a draft or prerelease"},
      {R"({"tag_name": "v1.0.0"})", "failed to parse GitHub release response: "},
  };
  for (const auto& r : refused) {
    ReleaseApi api{r.body};
    const auto release = fetch_latest_release(std::chrono::seconds(5));
    ASSERT_FALSE(release) << r.body;
    EXPECT_TRUE(release.error().alternate().starts_with(r.error)) << release.error().alternate();
  }
}

TEST(ReleaseLookup, TheTokenGoesOnlyToTheApiHostAndPlainHttpOnlyToLoopback) {
  ReleaseApi api{std::string(kRelease)};
  // A GH_TOKEN of blanks only counts as unset, so the look-up falls through to GITHUB_TOKEN, whose
  // surrounding blanks are trimmed: " t " is sent as "Bearer t". Both override the cleared values
  // that `api` set.
  ScopedEnv gh("GH_TOKEN", "  \t");
  ScopedEnv github("GITHUB_TOKEN", " t ");
  ASSERT_TRUE(fetch_latest_release(std::chrono::seconds(5)));
  EXPECT_EQ(api.http.requests().at(0).headers.find("Authorization")->second, "Bearer t");

  // A redirect to another port of the same machine: the token stays behind.
  LoopbackHttp elsewhere;
  elsewhere.server().Get("/latest", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kRelease), "application/json");
  });
  api.http.server().Get("/repos/owner/moved/releases/latest", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere.base() + "/latest");
  });
  ScopedEnv moved("ZARN_UPDATE_REPO", "owner/moved");
  ASSERT_TRUE(fetch_latest_release(std::chrono::seconds(5)));
  // Proves that the redirect was followed. Without it the missing header would say nothing, and
  // the index below could be out of range.
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_EQ(elsewhere.requests()[0].headers.count("Authorization"), 0u);

  // The slash at the end of the address is not doubled when the path is appended, as the expected
  // message shows.
  ScopedEnv plain("ZARN_RELEASE_API_URL", "http://example.invalid/");
  const auto refused = fetch_latest_release(std::chrono::seconds(5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().alternate(),
            "release API address must use https: http://example.invalid/repos/owner/moved/releases/latest");
  // The message must not leak the token. The search is for a blank followed by t, so a rewording
  // that brings in a word starting with t would fail here too.
  EXPECT_EQ(refused.error().alternate().find(" t"), std::string::npos);

  // No handler is registered for this repository, so the look-up fails at the server. The address
  // is set back to loopback first, or the https rule would refuse it before that.
  ScopedEnv missing("ZARN_UPDATE_REPO", "owner/none");
  ScopedEnv back("ZARN_RELEASE_API_URL", api.http.base());
  const auto not_found = fetch_latest_release(std::chrono::seconds(5));
  ASSERT_FALSE(not_found);
  EXPECT_TRUE(not_found.error().alternate().starts_with("failed to query " + api.http.base() +
                                                        "/repos/owner/none/releases/latest: "))
      << not_found.error().alternate();
}

TEST(UpdateRefresh, StoresTheLookupAndTheLargestNoticeTime) {
  ReleaseApi api{std::string(kRelease)};
  ScratchDir dir;
  const fs::path path = dir.path / "cli" / "state.json";
  // The injected clock makes checked_at exactly kNow, so the stored state can be compared as a
  // whole.
  const RefreshSettings settings{.state_path = path, .current_version = "2026.10.26", .now = [] { return kNow; }};
  update_state_writer(7, settings);
  auto stored = load_update_state(path);
  ASSERT_TRUE(stored);
  // The tag v2026.11.1 is stored without its v, and the 7 handed to the writer becomes
  // notified_at, as there was no earlier state to merge with.
  EXPECT_EQ(*stored, (UpdateState{kNow, "2026.10.26", "2026.11.1", "https://example.invalid/v2026.11.1", 7}));

  // Two refreshes racing each other and a notice: the largest notice time survives whatever the order.
  for (int round = 0; round < 20; ++round) {
    // An age of kNow resets notified_at to 0, so the 300 left by the round before cannot make this
    // one pass.
    save_update_state(path, state("2026.11.1", 0, kNow));  // notified_at 0
    std::thread a([&] { update_state_writer(100, settings); });
    std::thread b([&] { update_state_writer(300, settings); });
    // Plays the notice, which changes the file while the two writers run. Each party has to merge
    // by maximum under the lock: if one simply stored its own value, the order 300, 200, 100 would
    // end at 100.
    update_state_locked(path, [](std::optional<UpdateState> s) {
      if (s) s->notified_at = std::max<std::uint64_t>(s->notified_at, 200);
      return s;
    });
    // Both writers must have finished before the file is read, as either may be the one that
    // brings in the 300.
    a.join();
    b.join();
    stored = load_update_state(path);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->notified_at, 300u) << "round " << round;
  }

  // A failed look-up leaves the state as it was.
  const std::string before = read_file(path);
  ScopedEnv missing("ZARN_UPDATE_REPO", "owner/none");
  // Had the 900 been stored despite the failed look-up, the text would differ from the 300 left by
  // the last round.
  update_state_writer(900, settings);
  EXPECT_EQ(read_file(path), before);
}

// The dispatcher stops a refresh slower than its wait: the look-up under way ends at once, the state as it was.
TEST(UpdateRefresh, AStopEndsTheLookupUnderWayAndLeavesTheState) {
  ReleaseApi api{std::string(kRelease)};
  // Set on the server's thread and polled on the test's, hence atomic.
  std::atomic<bool> asked{false};
  api.http.server().Get("/repos/owner/stalled/releases/latest", [&](const httplib::Request&, httplib::Response& res) {
    // Set before the stall, so that the test learns of the request while its answer is still held
    // back. The 404 can only go out once the handler returns.
    asked = true;
    api.http.stall();
    res.status = 404;
  });
  ScopedEnv stalled("ZARN_UPDATE_REPO", "owner/stalled");
  ScratchDir dir;
  const fs::path path = dir.path / "cli" / "state.json";
  save_update_state(path, state("2026.11.1", 0, kNow));
  const std::string before = read_file(path);
  // The look-up's own limit of 30 s is far above the 5 s allowed below, so a writer that returns
  // in time was ended by the stop and not by the time-out.
  const RefreshSettings settings{.state_path = path,
                                 .current_version = "2026.10.26",
                                 .lookup_timeout = std::chrono::seconds(30),
                                 .now = [] { return kNow; }};
  std::stop_source stop;
  std::thread writer([&] { update_state_writer(900, settings, stop.get_token()); });
  // Bounds the wait for the request to 10 s, so a look-up that never reaches the server fails the
  // test instead of hanging it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!asked && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(asked);
  // Read before the stop is requested, so the measured time covers the whole way from the request
  // to the writer's end.
  const auto stopped = std::chrono::steady_clock::now();
  stop.request_stop();
  writer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(5));  // not the 30 s time-out
  EXPECT_EQ(read_file(path), before);
}

TEST(UpdateNotices, TextsOfTheUpdateAndTheSkillsNotices) {
  EXPECT_EQ(update_notice_text("2026.10.26", "2026.11.1"),
            "\nA new version of Zarn CLI is available: 2026.10.26 → 2026.11.1\nTo upgrade, run: zarn update\n\n");
  EXPECT_EQ(skills_notice_text({.status = SkillsStatus::UpdateRequired, .version = "2026.9.1"}, "2026.10.26"),
            "\nZarn CLI skills are out of date: 2026.9.1 → 2026.10.26\nTo sync them, run: zarn update --skills\n\n");
  // Without a known version the arrow and both versions are dropped, along with the blank after
  // the colon.
  EXPECT_EQ(skills_notice_text({.status = SkillsStatus::UpdateRequired}, "2026.10.26"),
            "\nZarn CLI skills are out of date:\nTo sync them, run: zarn update --skills\n\n");
  EXPECT_FALSE(skills_notice_text({.status = SkillsStatus::UpToDate, .version = "2026.10.26"}, "2026.10.26"));
  EXPECT_FALSE(skills_notice_text({.status = SkillsStatus::NotInstalled}, "2026.10.26"));
}

TEST(FrontMatter, TheMetadataBlockOfTheMiniYaml) {
  // The first indented line fixes the depth of the block, so a deeper `version: 9` is passed over
  // for the 1.2 after it. The first matching key decides: an empty value gives none and the later
  // 3 is not considered. Quotes are removed and the blanks inside them trimmed, and a closing ---
  // is not required.
  const struct {
    const char* what;
    const char* text;
    std::optional<std::string> version;
  } cases[] = {
      {"plain", "---\nname: x\nmetadata:\n  author: a\n  version: 1.2\n---\n", "1.2"},
      {"no leading ---", "name: x\nmetadata:\n  version: 1.2\n", std::nullopt},
      {"comments and blank lines", "---\n# c\n\nmetadata:\n  # c\n\n  version: 1.2\n", "1.2"},
      {"a second indentation is ignored", "---\nmetadata:\n  author: a\n    version: 9\n  version: 1.2\n", "1.2"},
      {"metadata: # c", "---\nmetadata: # c\n  version: 1.2\n", "1.2"},
      {"metadata with a value is no block", "---\nmetadata: x\n  version: 1.2\n", std::nullopt},
      {"CR LF", "---\r\nmetadata:\r\n  version: 1.2\r\n---\r\n", "1.2"},
      {"quoted", "---\nmetadata:\n  version: \"2026.10.26\"\n", "2026.10.26"},
      {"single quoted", "---\nmetadata:\n  version: ' 2026.10.26 '\n", "2026.10.26"},
      {"empty", "---\nmetadata:\n  version: \"\"\n  version: 3\n", std::nullopt},
      {"ended by ---", "---\nmetadata:\n  author: a\n---\n  version: 1.2\n", std::nullopt},
      {"another top-level key ends the block", "---\nmetadata:\n  author: a\nname: x\n  version: 1.2\n", std::nullopt},
      {"top level only", "---\nversion: 1.2\n", std::nullopt},
      {"a longer key", "---\nmetadata:\n  versions: 1\n  version: 2\n", "2"},
  };
  for (const auto& c : cases) EXPECT_EQ(front_matter_value(c.text, "version"), c.version) << c.what;
}

// `metadata` must bring its own indentation and line ends, as it is pasted between the key and the
// closing ---. A second call with the same name replaces the Skill's file, which the status test
// uses to give one Skill several versions in turn.
void add_skill(const fs::path& dir, const std::string& name, std::string_view metadata) {
  write_file(dir / name / "SKILL.md", "---\nname: " + name + "\nmetadata:\n" + std::string(metadata) + "---\n# body\n");
}

TEST(SkillsStatus, AgainstAnExpectedVersion) {
  ScratchDir home;
  const fs::path dir = home.path / ".agents" / "skills";
  // An unknown directory asks for an update, while a known one that does not exist means that
  // nothing is installed.
  EXPECT_EQ(skills_status_in(std::nullopt, "2026.10.26").status, SkillsStatus::UpdateRequired);
  EXPECT_EQ(skills_status_in(dir, "2026.10.26").status, SkillsStatus::NotInstalled);
  write_file(dir, "a file in its place");
  const auto not_a_dir = skills_status_in(dir, "2026.10.26");
  EXPECT_EQ(not_a_dir.status, SkillsStatus::UpdateRequired);
  EXPECT_FALSE(not_a_dir.version);
  // The plain file has to go, or the Skills below could not be created under the same path.
  fs::remove(dir);

  // None of these is one of the tool's Skills.
  add_skill(dir, "zarn-cli-dev-x", "  author: zarn-org\n  version: 2026.1.0\n");
  // These fail on different points: the name, the author, an author outside the metadata block, a
  // byte that is not valid UTF-8, and a plain file where a directory belongs. Counting one with
  // the old version 2026.1.0 would turn the result into UpdateRequired.
  add_skill(dir, "other-skill", "  author: zarn-org\n  version: 2026.1.0\n");
  add_skill(dir, "zarn-cli-stranger", "  author: somebody\n  version: 2026.1.0\n");
  write_file(dir / "zarn-cli-top" / "SKILL.md", "---\nauthor: zarn-org\nversion: 2026.1.0\n---\n");
  write_file(dir / "zarn-cli-binary" / "SKILL.md", "---\nmetadata:\n  author: zarn-org\n  version: \xff\n");
  write_file(dir / "zarn-cli-file", "not a directory");
  EXPECT_EQ(skills_status_in(dir, "2026.10.26").status, SkillsStatus::NotInstalled);

  add_skill(dir, "zarn-cli-a", "  author: zarn-org\n  version: 2026.10.26\n");
  EXPECT_EQ(skills_status_in(dir, "2026.10.26"), (report::SkillsReport{SkillsStatus::UpToDate, "2026.10.26"}));
  // The lowest version among the Skills decides and is the one reported. Parts compare as numbers,
  // so 2026.9.1 is below 2026.10.26 although it would sort above it as text. The quoted author
  // matches as well.
  add_skill(dir, "zarn-cli-b", "  author: \"zarn-org\"\n  version: 2026.9.1\n");
  EXPECT_EQ(skills_status_in(dir, "2026.10.26"), (report::SkillsReport{SkillsStatus::UpdateRequired, "2026.9.1"}));
  // A Skill newer than expected is no reason to update, and the report still names the lowest
  // version, now that of zarn-cli-a.
  add_skill(dir, "zarn-cli-b", "  author: zarn-org\n  version: 2026.11.0\n");
  EXPECT_EQ(skills_status_in(dir, "2026.10.26"), (report::SkillsReport{SkillsStatus::UpToDate, "2026.10.26"}));
  add_skill(dir, "zarn-cli-b", "  author: zarn-org\n  version: 1.2.3-rc1\n");
  EXPECT_EQ(skills_status_in(dir, "2026.10.26").status, SkillsStatus::UpdateRequired);
  // A Skill without a version forces the update but has nothing to report, so the version shown
  // comes from zarn-cli-a.
  add_skill(dir, "zarn-cli-b", "  author: zarn-org\n  version: \"\"\n");
  EXPECT_EQ(skills_status_in(dir, "2026.10.26"), (report::SkillsReport{SkillsStatus::UpdateRequired, "2026.10.26"}));
  add_skill(dir, "zarn-cli-b", "  author: zarn-org\n  version: 2026.10\n");  // a prefix is lower
  EXPECT_EQ(skills_status_in(dir, "2026.10.26"), (report::SkillsReport{SkillsStatus::UpdateRequired, "2026.10"}));

  ScopedEnv env_home("HOME", home.path.string());
  EXPECT_EQ(skills_install_dir(), dir);
  // Goes through HOME to the same directory. The lowest version there is the 2026.10 of
  // zarn-cli-b, which equals the expected one, so the higher zarn-cli-a does not matter.
  EXPECT_EQ(skills_status("2026.10").status, SkillsStatus::UpToDate);
}

}  // namespace
}  // namespace update_check_test
}  // namespace zarn::cli::update
