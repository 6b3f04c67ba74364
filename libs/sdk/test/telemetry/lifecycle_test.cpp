// Whole processes (the probe) started with each switch and setting, watched through their files and output.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <zarn/nlohmann_json.hpp>

#include <algorithm>
#include <random>

#include "telemetry/identity.hpp"
#include "telemetry/paths.hpp"
#include "telemetry/support.hpp"

namespace zarn::sdk::telemetry {
namespace lifecycle_test {  // its own names in the unity unit it shares
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;
using test::AnalyticsServer;
using test::ProbeResult;
using test::TempDir;

// Starts the probe as a separate process and checks what it leaves behind: output, exit code,
// queue files, identity and stored settings. Each test has its own scratch home and a loopback
// service answering 503, so events stay in the queue, where the helpers read them back. The steps
// given to one run share a process; a second run with the same home shares only the files. The
// last two tests work outside that home, one killing a probe while it writes and one calling
// fallback_queue_dir directly.
class Lifecycle : public ::testing::Test {
 protected:
  fs::path home() const { return scratch_.path() / "home"; }
  fs::path queue(const std::string& source = "cli") const { return home_queue_dir(home(), source); }

  // Uploads go to the loopback service, which refuses them, so the queue keeps what was written.
  Env uploading() const {
    return {{"HOME", home().string()}, {"ZARN_TELEMETRY_API_KEY", "test-key"}, {"ZARN_TELEMETRY_HOST", server_.url()}};
  }
  ProbeResult run(const std::vector<std::string>& steps, Env env) {
    // Without this a probe could inherit the real home of whoever runs the tests and write there.
    if (!env.contains("HOME")) env["HOME"] = home().string();
    return test::run_probe(steps, env, scratch_.path());
  }
  std::vector<std::string> queued_names(const std::string& source = "cli") const {
    auto names = test::event_names(test::queued_events(queue(source)));
    // Sorted so that a test can compare the names whatever order the queue gives;
    // queued_properties keeps the queue's order.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<nlohmann::json> queued_properties(const std::string& source = "cli") const {
    std::vector<nlohmann::json> out;
    for (const auto& e : test::queued_events(queue(source))) out.push_back(nlohmann::json::parse(e.properties));
    return out;
  }

  void SetUp() override {
    fs::create_directories(home());
    server_.answer({}, 503);
  }

  TempDir scratch_;
  AnalyticsServer server_;
};

TEST_F(Lifecycle, DisableSwitchKeepsTelemetryOffAndTouchesNothing) {
  for (const char* value : {"1", "true", "TRUE", "True"}) {
    Env env = uploading();
    env["ZARN_TELEMETRY_DISABLE"] = value;
    // The steps ask for a notice, an event and a flush, each of which could leave output or a file
    // if the switch were read too late.
    const auto r = run({"init", "--source", "cli", "--notice", "track", "x", "state", "flush"}, env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "initialized=0 upload=0\n") << value;
    EXPECT_EQ(r.err, "") << value;
    EXPECT_FALSE(fs::exists(home() / ".zarn")) << value;
  }
  // The value is not trimmed, so a 1 with a space on either side leaves telemetry on, as do an
  // empty value and 0.
  for (const char* value : {"yes", "1 ", " 1", "", "0"}) {
    Env env = uploading();
    env["ZARN_TELEMETRY_DISABLE"] = value;
    const auto r = run({"init", "--source", "cli", "state", "flush"}, env);
    EXPECT_EQ(r.out, "initialized=1 upload=1\n") << "'" << value << "'";
  }
}

TEST_F(Lifecycle, TheGatesFirstAnswerIsWhetherTelemetryWasStarted) {
  // The first number says whether telemetry was started, the second whether the device switch
  // leaves reporting on. They are independent: with telemetry disabled as a whole the answer is
  // still 0,1.
  const struct {
    std::vector<std::string> steps;
    Env switches;
    const char* out;
  } cases[] = {
      {{"gate"}, {}, "gate=0,1\n"},
      {{"gate"}, {{"ZARN_DEVICE_TELEMETRY_DISABLE", "1"}}, "gate=0,0\n"},
      {{"init", "gate", "flush"}, {{"ZARN_TELEMETRY_DISABLE", "1"}}, "gate=0,1\n"},
      {{"init", "gate", "flush"}, {}, "gate=1,1\n"},
      {{"init", "gate", "flush"}, {{"ZARN_DEVICE_TELEMETRY_DISABLE", "True"}}, "gate=1,0\n"},
  };
  for (const auto& c : cases) {
    Env env = uploading();
    // insert keeps keys that are already there, so a case can add switches but not override the
    // home, key or host.
    env.insert(c.switches.begin(), c.switches.end());
    const auto r = run(c.steps, env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.out) << c.steps.front() << " " << c.switches.size();
  }
}

TEST_F(Lifecycle, NoUploadSwitchQueuesOnDiskWithoutNoticeOrUpload) {
  Env env = uploading();
  env["ZARN_TELEMETRY_NO_UPLOAD"] = "1";
  const auto r = run({"init", "--source", "cli", "--notice", "track", "direct", "state", "flush"}, env);
  EXPECT_EQ(r.out, "initialized=1 upload=0\n");
  EXPECT_EQ(r.err, "");  // no notice without a key
  EXPECT_TRUE(fs::exists(identity_file(home())));
  // The identity is needed for queued events, but the storage file is written with the notice,
  // which was not shown.
  EXPECT_FALSE(fs::exists(storage_file(home())));
  EXPECT_EQ(queued_names(), (std::vector<std::string>{"behavior.sdk_init", "direct"}));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Lifecycle, FirstRunShowsTheNoticeOnceAndKeepsTheIdentity) {
  const auto first = run({"init", "--source", "cli", "--notice", "flush"}, uploading());
  EXPECT_EQ(first.err, privacy_notice_text());
  EXPECT_EQ(test::read_file(storage_file(home())), "{\n  \"privacy_notice_shown\": true\n}");
  const std::string id = test::read_file(identity_file(home()));
  ASSERT_EQ(id.size(), 36u);
  // Character 14 of the 36 is the version digit of a UUID, and 4 marks a random one.
  EXPECT_EQ(id[14], '4');

  const auto second = run({"init", "--source", "cli", "--notice", "flush"}, uploading());
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(test::read_file(identity_file(home())), id);
  const auto events = test::queued_events(queue());
  // Each run queues one start event, so the two events stand for the two processes.
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) EXPECT_EQ(e.distinct_id, id);
  EXPECT_NE(queued_properties()[0]["session_id"], queued_properties()[1]["session_id"]);  // one per process
}

TEST_F(Lifecycle, TheNoticeIsOnlyForApplicationsThatAskAndKeepsOtherStorageKeys) {
  EXPECT_EQ(run({"init", "flush"}, uploading()).err, "");
  // An existing object keeps its other keys and their order. Text that is not JSON, or JSON that
  // is not an object, is replaced by a new object.
  for (const auto& [before, after] : std::vector<std::pair<std::string, std::string>>{
           {R"({"theme":"dark","privacy_notice_shown":false})",
            "{\n  \"theme\": \"dark\",\n  \"privacy_notice_shown\": true\n}"},
           {"not json", "{\n  \"privacy_notice_shown\": true\n}"},
           {"[1,2]", "{\n  \"privacy_notice_shown\": true\n}"},
       }) {
    // Rewritten for each case, which also makes the notice due again.
    test::write_file(storage_file(home()), before);
    EXPECT_EQ(run({"init", "--notice", "flush"}, uploading()).err, privacy_notice_text()) << before;
    EXPECT_EQ(test::read_file(storage_file(home())), after) << before;
  }
}

TEST_F(Lifecycle, DistinctIdFromConfigurationThenFileThenNewFile) {
  // The blanks around the stored id are dropped when it is read. Each run in this test adds one
  // event, so the index below is the number of the run.
  test::write_file(identity_file(home()), "  stored-id \n");
  run({"init", "flush"}, uploading());
  EXPECT_EQ(test::queued_events(queue("sdk")).at(0).distinct_id, "stored-id");

  // The given id is trimmed too, including U+3000, the wide space, and it wins over the file
  // without being saved to it.
  run({"init", "--distinct-id", " \u3000given\t", "flush"}, uploading());
  EXPECT_EQ(test::queued_events(queue("sdk")).at(1).distinct_id, "given");
  EXPECT_EQ(test::read_file(identity_file(home())), "  stored-id \n");  // untouched

  test::write_file(identity_file(home()), " \n");
  // Blank in both places counts as absent, so a new id is made and stored.
  run({"init", "--distinct-id", "  ", "flush"}, uploading());
  const std::string fresh = test::read_file(identity_file(home()));
  EXPECT_EQ(fresh.size(), 36u);
  EXPECT_EQ(test::queued_events(queue("sdk")).at(2).distinct_id, fresh);
}

TEST_F(Lifecycle, DirectAndWorkerEventsAroundStartAndFlush) {
  // Two of these events are lost: the one tracked before init and the async one after flush. A
  // direct track after flush still reaches the queue.
  const auto r = run({"track", "before-init", "init", "--source", "cli", "--version", "9.9", "track", "direct", "async",
                      "batched", "flush", "track", "after-flush", "async", "lost"},
                     uploading());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(queued_names(), (std::vector<std::string>{"after-flush", "batched", "behavior.sdk_init", "direct"}));
  const auto props = queued_properties();
  for (const auto& p : props) {
    EXPECT_EQ(p["env"], "production");
    EXPECT_EQ(p["session_id"], props[0]["session_id"]);
    EXPECT_TRUE(p["system"].is_string());
  }
  for (const auto& p : props) {
    if (p.contains("event_type")) {  // the SDK's own event carries the envelope
      EXPECT_EQ(p["plat_source"], "cli");
      EXPECT_EQ(p["software_version"], "9.9");
      EXPECT_FALSE(p.contains("sn"));
    }
  }
}

TEST_F(Lifecycle, ASecondStartKeepsTheFirstStateAndContext) {
  run({"init", "--source", "cli", "--version", "1.0", "init", "--source", "app", "--version", "2.0", "flush"},
      uploading());
  // The second source must not even get a directory.
  EXPECT_FALSE(fs::exists(queue("app")));
  const auto props = queued_properties();
  ASSERT_EQ(props.size(), 2u);
  for (const auto& p : props) {
    EXPECT_EQ(p["plat_source"], "cli");
    EXPECT_EQ(p["software_version"], "1.0");
    EXPECT_EQ(p["session_id"], props[0]["session_id"]);
  }
  // The second init still queues an event of its own, numbered next after the first and carrying
  // the first context.
  EXPECT_EQ(props[1]["seq"].get<int>(), props[0]["seq"].get<int>() + 1);
}

TEST_F(Lifecycle, AnUnregisteredSourceQueuesUnderSdkButKeepsItsName) {
  // The quote in the name checks the escaping in the message as well as the fallback to another
  // queue.
  const auto r = run({"init", "--source", "we\"ird", "flush"}, uploading());
  EXPECT_NE(r.out.find("Telemetry: unregistered plat_source \"we\\\"ird\", queue falls back to \"sdk\" "
                       "(合法值见 VALID_PLAT_SOURCES 与飞书登记表)"),
            std::string::npos)
      << r.out;
  const auto props = queued_properties("sdk");
  ASSERT_EQ(props.size(), 1u);
  EXPECT_EQ(props[0]["plat_source"], "we\"ird");
}

TEST_F(Lifecycle, DevicesInAnotherModeAreSilencedAndDeviceFieldsAreHashed) {
  // Each register step takes a serial number and a mode, with - for none. Modes 1 and 4 silence
  // the device, while 0, 3 and no mode let its events through.
  run({"init",
       "--source",
       "cli",
       "register",
       "ZG1J0001",
       "1",
       "connect-open",
       "ZG1J0001",
       "register",
       "ZG1J0002",
       "4",
       "connect-open",
       "ZG1J0002",
       "register",
       "ZG1J0003",
       "0",
       "connect-open",
       "ZG1J0003",
       "register",
       "ZG1J0004",
       "3",
       "connect-open",
       "ZG1J0004",
       "register",
       "ZG1J0005",
       "-",
       "connect-open",
       "ZG1J0005",
       "connect-open",
       "NEVER-REGISTERED",
       "handshake-fail",
       "boom",
       "flush"},
      uploading());
  std::vector<std::string> sns;
  int without_device = 0;
  for (const auto& p : queued_properties()) {
    if (p.contains("sn")) {
      // The serial number appears only as a hash, so it is compared with sha256_hex of the plain
      // one.
      sns.push_back(p["sn"]);
      EXPECT_EQ(p["device_type"], "glove");
      EXPECT_EQ(p["device_side"], "left");
      EXPECT_EQ(p["firmware_version"], "1.2.3");
    } else {
      ++without_device;
    }
  }
  std::sort(sns.begin(), sns.end());
  std::vector<std::string> expected = {sha256_hex("ZG1J0003"), sha256_hex("ZG1J0004"), sha256_hex("ZG1J0005")};
  // Hashes do not sort like their serial numbers, so both lists are sorted before they are
  // compared.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sns, expected);
  EXPECT_EQ(without_device, 3);  // sdk_init, the unregistered device, the handshake failure
  const auto names = queued_names();
  // Three devices that may report, plus the one never registered, whose event goes out without a
  // serial number.
  EXPECT_EQ(std::count(names.begin(), names.end(), "behavior.connect_open"), 4);
}

TEST_F(Lifecycle, AProcessKilledWhileWritingLeavesNoPartialQueueFile) {
  const auto dir = scratch_.path() / "queue";
  // A fixed seed repeats the same percentages on each run; only the machine's timing differs.
  std::mt19937 rng(7);
  int interrupted = 0;
  for (int attempt = 0; attempt < 6; ++attempt) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe, so its announcements can be read and timed
    // here.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string probe = ZARN_TELEMETRY_PROBE, step = "write-loop", where = dir.string(), size = "4000000";
    // The arguments point into the strings above, which must stay alive and unchanged until the
    // process is spawned.
    char* argv[] = {probe.data(), step.data(), where.data(), size.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // Time one whole write (from one "write" line to the next), then kill the next write part-way through.
    std::chrono::steady_clock::time_point lines_at[2];
    for (auto& at : lines_at) {
      // Read one byte at a time, so nothing past the newline is taken from the pipe; the count of
      // lines after the kill depends on that.
      for (char c = 0; c != '\n';) ASSERT_EQ(::read(out[0], &c, 1), 1);
      at = std::chrono::steady_clock::now();
    }
    const auto cycle = lines_at[1] - lines_at[0];
    // Waits 50 to 89 percent of a cycle. With a cycle of 40 ms and a remainder of 25 the kill
    // comes after 30 ms.
    std::this_thread::sleep_for(cycle * (50 + rng() % 40) / 100);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Each write is announced before it starts: one file fewer than announcements means the kill cut one short.
    std::size_t started = 2;
    // Starts from the two lines already read and adds those left in the pipe. The loop ends
    // because the child is dead and this process has closed its own write end; with that end open,
    // read would block forever.
    for (char c = 0; ::read(out[0], &c, 1) == 1;) started += c == '\n' ? 1 : 0;
    ::close(out[0]);

    const auto files = list_queue_files(dir);
    ASSERT_TRUE(files.has_value());
    ASSERT_FALSE(files->empty());
    for (const auto& f : *files) EXPECT_TRUE(read_queue_file(f).has_value()) << f << " is listed but not whole";
    // A partial file, where one is left (a file system without unnamed files), is no queue file for the size limit.
    std::vector<fs::path> partial;
    // A leading dot marks a partial file, which the listing above must not have returned.
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().filename().string()[0] == '.') partial.push_back(entry.path());
    }
    // A limit of zero removes the listed queue files, so the next attempt starts without them, but
    // partial files must survive it.
    ASSERT_TRUE(enforce_queue_size_limit(dir, 0).has_value());
    for (const auto& p : partial) EXPECT_TRUE(fs::exists(p)) << p;
    // Three announcements and two files, for example, mean that the third write was cut short.
    interrupted += files->size() + 1 == started ? 1 : 0;
    EXPECT_TRUE(list_queue_files(dir)->empty());
  }
  // One hit in six attempts is enough, since a kill may also land between two writes.
  EXPECT_GT(interrupted, 0) << "no kill landed in the middle of a write";
}

TEST(TelemetryPaths, TheTemporaryFallbackMustBePrivateToThisUser) {
  TempDir tmp;
  const auto dir = fallback_queue_dir(tmp.path(), "cli");
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, tmp.path() / "zarn-telemetry" / "cli" / "queue");
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "zarn-telemetry").c_str(), &st), 0);
  // Only the owner has access, exactly 0700 with the file type bits masked off.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  TempDir planted;
  fs::create_directory(planted.path() / "elsewhere");
  // The link leads to a directory of the same user and is still refused, because a link could lead
  // the queue elsewhere.
  fs::create_directory_symlink(planted.path() / "elsewhere", planted.path() / "zarn-telemetry");
  EXPECT_FALSE(fallback_queue_dir(planted.path(), "cli").has_value());

  TempDir shared;
  fs::create_directory(shared.path() / "zarn-telemetry");
  // A directory that already exists with access for everyone, 0777, is refused rather than used.
  fs::permissions(shared.path() / "zarn-telemetry", fs::perms::all);
  EXPECT_FALSE(fallback_queue_dir(shared.path(), "cli").has_value());
}

}  // namespace
}  // namespace lifecycle_test
}  // namespace zarn::sdk::telemetry
