// `zarn update` replacing a copy of the built pair in a directory of the test's own: the release API and the
// download host are one loopback server, and the "new release" is a pair of small scripts packed by the real
// tar program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <zarn/nlohmann_json.hpp>
#include <string>

#include "loopback_server.hpp"
#include "zarn_process.hpp"
#include "zarn/testkit/sha256.hpp"

namespace zarn::e2e {
namespace update_install_test {  // its own names in the unity unit it shares
namespace {

namespace fs = std::filesystem;

// serve_tar() gives this name to whatever it packs, so the bad archives differ from the good one
// in content and not in name.
constexpr std::string_view kAsset = "zarn_2026.11.1_x86_64-unknown-linux-gnu.tar.gz";

using testkit::sha256_hex;

// The stream is a temporary, closed at the end of its statement, so the text is on disk before the
// mode changes. The mode becomes 0744: the owner can run the script, others can read it.
void write_script(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// The release pair: a front that hands over to the program beside it, which prints its version.
void write_pair(const fs::path& dir, const std::string& command_body) {
  fs::create_directories(dir);
  // The front looks for its partner through $0, so the pair works from whichever directory it lies
  // in, and "$@" passes the arguments on with their spaces intact.
  write_script(dir / "zarn", "exec \"$(dirname \"$0\")/zarn-command\" \"$@\"");
  write_script(dir / "zarn-command", command_body);
}

// Ignores its arguments and exits with 0, so it answers --version like anything else. Just one
// version appears in the output; the commit line must not look like a second one.
constexpr const char* kGoodCommand = "echo 'commit: 4f2a9c1'\necho 'version: 2026.11.1'";

// The command goes through the shell, so callers quote their paths. A program that cannot be
// started also gives false, as the shell then exits with a nonzero status.
bool run_tool(const std::string& command) { return std::system(command.c_str()) == 0; }

// Each test updates its own copy of the built pair, so the build directory is not touched. The
// server hands out whatever release_json_ and archive_ hold at the time of the request, and a test
// changes the release by setting them before it runs the copy.
class UpdateInstall : public ::testing::Test {
 protected:
  UpdateInstall() {
    fs::create_directories(install_);
    for (const char* name : {"zarn", "zarn-command"}) {
      fs::copy_file(fs::path(ZARN_BINARY).parent_path() / name, install_ / name);
    }
    // The reference for expect_intact(), taken before any update has run.
    original_ = hashes();
    api_.server().Get("/repos/owner/tool/releases/latest", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(release_json_, "application/json");
    });
    api_.server().Get("/asset", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the body is sent, so a test can wait for a download that is still stalled.
      ++downloads_;
      if (stall_mid_body_) {
        res.set_content_provider(archive_.size(), "application/octet-stream",
                                 [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   // The length announced is that of the whole archive, but the
                                   // first call sends half. For 600 bytes that is 300; the next
                                   // call comes with offset 300, waits in stall() until release(),
                                   // and then returns false, which makes httplib drop the
                                   // connection.
                                   if (offset == 0) return sink.write(archive_.data(), archive_.size() / 2);
                                   api_.stall();
                                   return false;
                                 });
        return;
      }
      res.set_content(archive_, "application/octet-stream");
    });
    // Turns the start-up check off, so that the requests and the state file seen here come from
    // the update command itself.
    home_.set_env("ZARN_NO_UPDATE_CHECK", "1");
    home_.set_env("ZARN_RELEASE_API_URL", api_.base());
    home_.set_env("ZARN_UPDATE_REPO", "owner/tool");
  }
  ~UpdateInstall() override {
    api_.release();
    // A test cut short may leave the directory read-only, and without write permission a user
    // other than root cannot delete what is in it.
    fs::permissions(install_, fs::perms::owner_all);
  }

  fs::path work() const { return home_.root() / "work"; }

  // Packs `files` of `dir` with the real tool into the archive served, and publishes its release.
  void serve_tar(const fs::path& dir, const std::string& files) {
    const fs::path out = work() / "a.tar.gz";
    fs::remove(out);
    // With -C the entries are named "zarn" and not "new/zarn", as the update wants them at the
    // root. `files` is unquoted so that the shell splits it into names. The archive goes into
    // work(), which must exist by now; write_pair() creates it. A failed ASSERT leaves this helper
    // but not the test that called it.
    ASSERT_TRUE(run_tool("tar -czf '" + out.string() + "' -C '" + dir.string() + "' " + files));
    serve_file(out, std::string(kAsset));
  }
  void serve_file(const fs::path& file, const std::string& name) {
    archive_ = read_file(file);
    // Digest and size are worked out from the bytes served, so the release is consistent until a
    // test publishes other values over it.
    publish(name, "sha256:" + sha256_hex(archive_), archive_.size());
  }
  // Replaces the whole release. Neither digest nor size is compared with archive_, which lets a
  // test announce wrong ones; no digest becomes a JSON null, not a missing key.
  void publish(const std::string& name, std::optional<std::string> digest, std::size_t size) {
    nlohmann::json asset{{"name", name}, {"size", size}, {"browser_download_url", api_.base() + "/asset"}};
    asset["digest"] = digest ? nlohmann::json(*digest) : nlohmann::json(nullptr);
    release_json_ = nlohmann::json{{"tag_name", "v2026.11.1"}, {"html_url", "https://example.invalid/r"},
                                   {"body", "## Notes\n- `x` **BREAKING**"}, {"assets", {asset}}}
                        .dump();
  }

  std::pair<std::string, std::string> hashes() const {
    return {sha256_hex(read_file(install_ / "zarn")), sha256_hex(read_file(install_ / "zarn-command"))};
  }
  // Lists what an update keeps in the install directory while it works. After a finished or
  // refused update the list has to be empty.
  std::vector<std::string> update_entries() const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(install_)) {
      if (e.path().filename().string().starts_with(".zarn-update-")) found.push_back(e.path().filename());
    }
    return found;
  }
  // Runs the copy, not the built binary: the program that is running is the one that gets
  // replaced.
  Outcome run(const std::vector<std::string>& args) const { return home_.run_at(install_ / "zarn", args); }
  // The copy is unchanged, still runs, and left nothing behind.
  void expect_intact(const std::string& what) const {
    EXPECT_EQ(hashes(), original_) << what;
    EXPECT_EQ(update_entries(), std::vector<std::string>{}) << what;
    const Outcome version = run({"--version"});
    EXPECT_EQ(version.code, 0) << what;
    EXPECT_NE(version.out.find("2026.10.26"), std::string::npos) << what << ": " << version.out;
    EXPECT_EQ(run({"user", "list", "--json"}).code, 0) << what;
  }

  // For use after a kill, when the staging entries are expected to remain but both programs must
  // be unchanged and working.
  void expect_intact_but_entries(const std::vector<std::string>& entries) const {
    EXPECT_EQ(hashes(), original_);
    EXPECT_EQ(update_entries(), entries);
    EXPECT_EQ(run({"user", "list", "--json"}).code, 0);
  }

  // Must stay ahead of install_, whose initialiser calls home_.root(); members are initialised in
  // the order of their declaration.
  ZarnHome home_;
  fs::path install_ = home_.root() / "install";
  std::pair<std::string, std::string> original_;
  zarn::test::net::LoopbackServer api_;
  std::string release_json_;
  std::string archive_;
  std::atomic<int> downloads_{0};
  std::atomic<bool> stall_mid_body_{false};
};

TEST_F(UpdateInstall, ReplacesBothFilesOfTheCopy) {
  write_pair(work() / "new", kGoodCommand);
  serve_tar(work() / "new", "zarn zarn-command");
  const Outcome update = run({"update", "--json"});
  ASSERT_EQ(update.code, 0) << update.err;
  const auto report = nlohmann::json::parse(update.out);
  EXPECT_EQ(report["action"], "upgraded");
  EXPECT_EQ(report["latest"], "2026.11.1");
  EXPECT_EQ(report["current"], "2026.10.26");
  EXPECT_EQ(update.err, "");
  EXPECT_EQ(read_file(install_ / "zarn-command"), read_file(work() / "new" / "zarn-command"));
  EXPECT_EQ(read_file(install_ / "zarn"), read_file(work() / "new" / "zarn"));
  // Started through the new front, so this shows that the two replaced files work together.
  EXPECT_NE(run({"--version"}).out.find("version: 2026.11.1"), std::string::npos);
  EXPECT_EQ(update_entries(), std::vector<std::string>{});
  const auto state = nlohmann::json::parse(read_file(home_.home() / ".zarn" / "cli" / "state.json"));
  EXPECT_EQ(state["latest_version"], "2026.11.1");
}

// After the upgrade the Skills follow the new version: the release's checked script brings them to it, and a
// Skill the new version no longer has is moved out with --yes, here into a temporary directory on another file
// system (a tmpfs of a mount namespace of its own).
TEST_F(UpdateInstall, TheSkillsFollowTheUpgrade) {
  write_pair(work() / "new", kGoodCommand);
  serve_tar(work() / "new", "zarn zarn-command");
  const fs::path skills = home_.home() / ".agents" / "skills";
  // Both Skills start at the version being replaced. The two differ in the listing served below,
  // which has zarn-cli-a and not zarn-cli-gone.
  const auto add_skill = [&](const std::string& name) {
    fs::create_directories(skills / name);
    std::ofstream(skills / name / "SKILL.md") << "---\nmetadata:\n  author: zarn-org\n  version: 2026.10.26\n---\n";
  };
  add_skill("zarn-cli-a");
  add_skill("zarn-cli-gone");
  // Exits with 7 unless VERSION names the new release, and otherwise rewrites the version in
  // zarn-cli-a. The "up-to-date" expected below therefore needs the script to have run with the
  // right variable.
  const std::string script = "#!/bin/sh\n[ \"$VERSION\" = 2026.11.1 ] || exit 7\nsed -i 's/2026.10.26/2026.11.1/' '" +
                             (skills / "zarn-cli-a" / "SKILL.md").string() + "'\n";
  api_.server().Get("/raw/owner/tool/v2026.11.1/scripts/install-skills.sh",
                    [&](const httplib::Request&, httplib::Response& res) { res.set_content(script, "text/plain"); });
  // The digest is that of the script served under /raw. The download address "x" leads nowhere, so
  // the script has to come from the raw route.
  const std::string tag = nlohmann::json{{"tag_name", "v2026.11.1"},
                                         {"html_url", "https://example.invalid/r"},
                                         {"assets", {{{"name", "install-skills.sh"},
                                                      {"size", script.size()},
                                                      {"digest", "sha256:" + sha256_hex(script)},
                                                      {"browser_download_url", "x"}}}}}
                              .dump();
  api_.server().Get("/repos/owner/tool/releases/tags/v2026.11.1",
                    [&](const httplib::Request&, httplib::Response& res) { res.set_content(tag, "application/json"); });
  api_.server().Get("/repos/owner/tool/contents/skills", [](const httplib::Request& req, httplib::Response& res) {
    // The listing is given for the release's tag alone; a request for another ref does not get it.
    if (req.get_param_value("ref") == "v2026.11.1") res.set_content(R"([{"name":"zarn-cli-a","type":"dir"}])", "application/json");
  });
  home_.set_env("ZARN_RAW_URL", api_.base() + "/raw");
  const fs::path tmp = home_.root() / "tmp";
  fs::create_directories(tmp);
  home_.set_env("TMPDIR", tmp.string());

  const std::string command = "'" + (install_ / "zarn").string() + "' update --yes --json";
  // Mounting needs root, so for other users tmp is a plain directory and the move may stay on one
  // file system. Under root a rename from the home directory to the tmpfs fails, and the Skill has
  // to be copied and then removed.
  const Outcome update = ::geteuid() == 0 ? home_.shell("unshare -m sh -c \"mount -t tmpfs none '" + tmp.string() +
                                                        "' && exec " + command + "\"")
                                          : home_.shell(command);
  ASSERT_EQ(update.code, 0) << update.err;
  const auto report = nlohmann::json::parse(update.out);
  EXPECT_EQ(report["action"], "upgraded");
  EXPECT_EQ(report["skills"], nlohmann::json({{"status", "up-to-date"}, {"version", "2026.11.1"}}));
  ASSERT_EQ(report["stale_skills"].size(), 1u) << update.out;
  EXPECT_EQ(report["stale_skills"][0]["name"], "zarn-cli-gone");
  EXPECT_EQ(report["stale_skills"][0]["action"], "moved") << update.out;
  // Checked by its text, not on disk: under root the tmpfs is gone together with its mount
  // namespace once the command ends.
  EXPECT_TRUE(report["stale_skills"][0]["path"].get<std::string>().starts_with(tmp.string() + "/zarn-stale-skills-2026.11.1-"));
  EXPECT_FALSE(fs::exists(skills / "zarn-cli-gone"));
  EXPECT_NE(update.err.find("warning: stale Skills directory \"zarn-cli-gone\" is not part of v2026.11.1"), std::string::npos)
      << update.err;
}

TEST_F(UpdateInstall, RefusesWhatItCannotVerifyAndLeavesTheCopyAsItWas) {
  const fs::path good = work() / "good";
  write_pair(good, kGoodCommand);
  // `serve` sets up the release when the loop reaches the case, not when the table is built, and
  // `error` is a part of the message expected on standard error.
  struct Case {
    const char* what;
    std::function<void()> serve;
    std::string error;
  };
  // The archive has the right two files, digest and size, so a refusal can come from the --version
  // probe alone. Each case takes a directory name of its own.
  const auto pair_with = [&](const char* name, const std::string& command) {
    const fs::path dir = work() / name;
    write_pair(dir, command);
    serve_tar(dir, "zarn zarn-command");
  };
  const std::string not_the_pair =
      "release archive must contain exactly two root-level regular files named 'zarn' and 'zarn-command'";
  const Case cases[] = {
      {"a digest mismatch",
       [&] {
         serve_tar(good, "zarn zarn-command");
         // Has to follow serve_tar(), which publishes the matching digest itself and would
         // overwrite this one.
         publish(std::string(kAsset), "sha256:" + std::string(64, '0'), archive_.size());
       },
       "sha256 mismatch: expected " + std::string(64, '0')},
      {"no digest",
       [&] {
         serve_tar(good, "zarn zarn-command");
         publish(std::string(kAsset), std::nullopt, archive_.size());
       },
       "release asset has no SHA-256 digest"},
      {"an md5 digest",
       [&] {
         serve_tar(good, "zarn zarn-command");
         publish(std::string(kAsset), "md5:00", archive_.size());
       },
       "unsupported digest format: md5:00"},
      {"a body longer than its size",
       [&] {
         serve_tar(good, "zarn zarn-command");
         // The digest is right for the full body, so the size is the one thing wrong: a body of
         // 600 bytes is announced as 599.
         publish(std::string(kAsset), "sha256:" + sha256_hex(archive_), archive_.size() - 1);
       },
       "download exceeds"},
      {"a leading ./", [&] { serve_tar(good, "./zarn ./zarn-command"); }, not_the_pair},
      {"only the front", [&] { serve_tar(good, "zarn"); }, not_the_pair},
      {"a third entry",
       [&] {
         std::ofstream(good / "extra") << "x";
         serve_tar(good, "zarn zarn-command extra");
       },
       not_the_pair},
      {"a symlink for the command",
       [&] {
         const fs::path dir = work() / "link";
         write_pair(dir, kGoodCommand);
         fs::remove(dir / "zarn-command");
         // tar stores the link itself and not the program it points to, so the entry has the right
         // name but is not a regular file.
         fs::create_symlink("/bin/true", dir / "zarn-command");
         serve_tar(dir, "zarn zarn-command");
       },
       not_the_pair},
      {"two versions", [&] { pair_with("two", "echo 2026.11.1 v2026.11.2"); },
       "downloaded binary reports ambiguous versions"},
      {"another version", [&] { pair_with("other", "echo 'version: 2026.11.0'"); },
       "downloaded binary reports version '2026.11.0', expected '2026.11.1'"},
      {"a failing probe", [&] { pair_with("fails", "exit 1"); },
       "downloaded binary failed --version check (corrupted or wrong platform)"},
      {"a probe that never ends", [&] { pair_with("sleeps", "echo 2026.11.1; sleep 1000"); },
       "failed to run downloaded binary: `--version` did not finish within 10s"},
      {"a read-only directory", [&] { serve_tar(good, "zarn zarn-command"); }, "cannot write to " + install_.string()},
  };
  for (const Case& c : cases) {
    c.serve();
    // Found by its text: if the case is renamed in the table, this line must follow, or the
    // directory stays writable and the update succeeds.
    const bool read_only = std::string_view(c.what) == "a read-only directory";
    // Mode 0500 still lets the copy be found and run but allows no new entry beside it.
    if (read_only && ::geteuid() != 0) fs::permissions(install_, fs::perms::owner_read | fs::perms::owner_exec);
    // Root writes through permission bits: there the directory is a read-only mount of a mount namespace of its own.
    const Outcome update =
        read_only && ::geteuid() == 0
            ? home_.shell("unshare -m sh -c \"mount --bind '" + install_.string() + "' '" + install_.string() +
                          "' && mount -o remount,bind,ro '" + install_.string() + "' && exec '" +
                          (install_ / "zarn").string() + "' update\"")
            : run({"update"});
    // Write permission comes back before the checks, so the next case starts from a normal
    // directory.
    fs::permissions(install_, fs::perms::owner_all);
    EXPECT_EQ(update.code, 1) << c.what << ": " << update.err;
    EXPECT_NE(update.err.find(c.error), std::string::npos) << c.what << ": " << update.err;
    // Run after each case, so damage is reported under the name of the case that did it.
    expect_intact(c.what);
    fs::remove(good / "extra");
  }
}

TEST_F(UpdateInstall, CheckReportsWithoutDownloading) {
  write_pair(work() / "new", kGoodCommand);
  serve_tar(work() / "new", "zarn zarn-command");
  const Outcome json = run({"update", "--check", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  const auto report = nlohmann::json::parse(json.out);
  // The key tells what was done to the installation, and a check does nothing to it.
  EXPECT_FALSE(report.contains("action"));
  EXPECT_EQ(report["update_available"], true);
  EXPECT_TRUE(fs::exists(home_.home() / ".zarn" / "cli" / "state.json"));

  const Outcome human = run({"update", "--check"});
  ASSERT_EQ(human.code, 0) << human.err;
  EXPECT_NE(human.out.find("## Notes"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("To upgrade, run: zarn update (https://example.invalid/r)"), std::string::npos) << human.out;
  // Covers both runs above, the JSON one and the human one.
  EXPECT_EQ(downloads_.load(), 0);
  EXPECT_EQ(hashes(), original_);
}

TEST_F(UpdateInstall, AKillMidDownloadLeavesTheCopyAndTheNextUpdateClearsOldEntries) {
  write_pair(work() / "new", kGoodCommand);
  serve_tar(work() / "new", "zarn zarn-command");
  stall_mid_body_ = true;
  auto running = home_.start_program({(install_ / "zarn").string(), "update", "--json"}, "killed");
  // Both conditions are needed: the staging entry exists and the request has reached the server,
  // which holds back the second half. The kill then falls in the middle of the download.
  ASSERT_TRUE(testkit::wait_until([&] { return !update_entries().empty() && downloads_ > 0; }, std::chrono::seconds(30)));
  // SIGKILL cannot be caught, so the update has no chance to tidy up after itself.
  running.signal(SIGKILL);
  running.wait();
  // Cleared before the release, so that a later download would be served whole.
  stall_mid_body_ = false;
  api_.release();
  const auto left = update_entries();
  ASSERT_FALSE(left.empty());
  expect_intact_but_entries(left);

  // Entries younger than an hour may belong to an update running now: kept.
  release_json_ = nlohmann::json{{"tag_name", "v2026.10.26"}, {"html_url", "https://example.invalid/r"}}.dump();
  ASSERT_EQ(run({"update"}).code, 0);
  EXPECT_EQ(update_entries(), left);
  const auto two_hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  // Moves the entries past the limit of one hour without waiting; the same command that kept them
  // before must now remove them.
  for (const auto& name : left) fs::last_write_time(install_ / name, two_hours_ago);
  const Outcome update = run({"update"});
  ASSERT_EQ(update.code, 0) << update.err;
  EXPECT_NE(update.out.find("(up to date)"), std::string::npos) << update.out;
  EXPECT_EQ(update_entries(), std::vector<std::string>{});
}

TEST_F(UpdateInstall, AnUpdateKilledBetweenItsRenamesIsFinishedByTheNext) {
  // The state a kill leaves there: the new zarn-command in place, the new front still staged.
  const fs::path staging = install_ / ".zarn-update-Kx41q0";
  write_pair(work() / "new", kGoodCommand);
  fs::create_directories(staging);
  fs::copy_file(work() / "new" / "zarn", staging / "zarn");
  // The real program plays the new zarn-command, so the copy can still run the update that has to
  // finish the job.
  fs::copy_file(install_ / "zarn-command", staging / "zarn-command.new");
  // Made before the rename, which takes the .new name away. A rename keeps the inode, so
  // afterwards zarn-command.installed and the zarn-command in place are the same file.
  fs::create_hard_link(staging / "zarn-command.new", staging / "zarn-command.installed");
  fs::rename(staging / "zarn-command.new", install_ / "zarn-command");
  write_pair(work() / "next", kGoodCommand);
  serve_tar(work() / "next", "zarn zarn-command");

  const Outcome update = run({"update", "--json"});
  ASSERT_EQ(update.code, 0) << update.err;
  // The staging directory made by hand is seconds old, so its removal comes from finishing the
  // update and not from the one-hour rule.
  EXPECT_EQ(update_entries(), std::vector<std::string>{});
  EXPECT_NE(run({"--version"}).out.find("version: 2026.11.1"), std::string::npos);
}

}  // namespace
}  // namespace update_install_test
}  // namespace zarn::e2e
