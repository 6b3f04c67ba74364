// The zarn-sim executable, run as a process the way end-to-end tests and people run it.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "host.hpp"
#include "zarn/gauge/algo/kinematics/urdf_tree.hpp"
#include "zarn/sim/firmware.hpp"
#include "zarn/sim/firmware_image.hpp"
#include "zarn/sim/glove_truth.hpp"
#include "zarn/sim/wear_mode.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/core/payload.hpp"

namespace zarn::sim::test {
namespace cli_test {  // its own names in the unity unit it shares
namespace {

namespace msg = client::msg;

// Runs the executable as a child with its three standard streams on pipes. Commands go in by
// stdin, answers come back line by line from stdout, and stderr is for reading once the child has
// ended. The object owns the process and the three pipe ends it keeps.
class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> args) {
    // In each pair, index 0 is the end to read from and index 1 the end to write to.
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
    // The actions run in the order they are added, so the ends are first copied to 0, 1 and 2 and
    // then the six originals are closed in the child. If it kept in[1], it would hold its own
    // stdin open and could not see its end.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    // By convention the first argument is the program itself. This has to happen before argv is
    // built, whose pointers go into these strings.
    args.insert(args.begin(), ZARN_SIM_EXE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, ZARN_SIM_EXE, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The child's ends were closed here in the parent: with out[1] or err[1] still open, line()
    // and stderr_text() would not get an end of file after the child is gone.
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }

  ~SimProcess() {
    // Once wait_exit() has collected the process, its pid may belong to another one and must not
    // be signalled. The waitpid after the kill keeps a dead child from staying behind as a zombie.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {stdin_, stdout_, stderr_}) ::close(fd);
  }

  // The next line on standard output; none when none comes in time.
  std::optional<std::string> line(std::chrono::milliseconds timeout = 5s) {
    // Fixed once, so output that trickles in without a newline does not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Looked at before polling, because one read can bring several lines; the rest stay in out_
      // for the next calls.
      if (auto nl = out_.find('\n'); nl != std::string::npos) {
        std::string l = out_.substr(0, nl);
        out_.erase(0, nl + 1);
        return l;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{stdout_, POLLIN, 0};
      // A timeout and a failed poll both give none. A line that came in halfway stays in out_ and
      // can be completed by a later call.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[512];
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      // 0 is the end of file: the child has closed its output. A last line without a newline is
      // not handed out.
      if (n <= 0) return std::nullopt;
      out_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // The start-up lines up to "ready", keyed by their first word.
  std::map<std::string, std::string> startup() {
    std::map<std::string, std::string> out;
    while (auto l = line()) {
      if (*l == "ready") return out;
      const auto space = l->find(' ');
      // "device ZG1 ZG1J7" becomes the key "device" with the value "ZG1 ZG1J7". For a line without
      // a space, space + 1 wraps to 0 and the whole line is both key and value.
      out[l->substr(0, space)] = l->substr(space + 1);
    }
    // Reached when no line comes for five seconds or the output ends, for example because the
    // process refused its options.
    ADD_FAILURE() << "zarn-sim never said ready";
    return out;
  }

  // Pairs one line sent with the next line read, so it relies on one answer line per command. An
  // unread line from before would be taken for the answer and shift the ones that follow.
  std::string command(const std::string& text) {
    const std::string l = text + "\n";
    EXPECT_EQ(::write(stdin_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    return line().value_or("<no answer>");
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // The exit code, once the process has ended within the time.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 5s) {
    // waitpid has no timeout of its own, so it is polled with WNOHANG every 10 ms.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Death by a signal is told as 128 + its number, the way shells do it: SIGKILL gives 137.
        // A test that expects 0 thus also proves that no signal ended the process.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10'000);
    }
    return std::nullopt;
  }

  // Reads to the end of file, which comes when the process ends; while it still runs, this call
  // blocks. The tests use it after wait_exit() or in the message of a failed check.
  std::string stderr_text() {
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(stderr_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  // Read from stdout but not yet returned by line().
  std::string out_;
};

// Takes what follows the last colon: "host:4711" gives 4711. Text that is not a number makes stoi
// throw, which fails the test.
std::uint16_t port_of(const std::string& endpoint) {
  return static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

TEST(Cli, ServesADeviceAndTakesCommandsWhileRunning) {
  // The pid keeps test processes that run at the same time apart. A file left by an earlier
  // process with the same pid is removed next, since the test reads the first line of the log.
  const auto frame_log = std::filesystem::temp_directory_path() / ("zarn-sim-test-" + std::to_string(::getpid()));
  std::filesystem::remove(frame_log);
  // Discovery port 0 lets the system choose a free one, so tests do not collide; the real number
  // is read from the start-up lines.
  SimProcess p({"--type", "zg1", "--sn", "ZG1J7", "--firmware", "2.6.9", "--discovery-port", "0", "--frame-log",
                frame_log.string(), "--health-codes", "2"});
  auto lines = p.startup();
  EXPECT_EQ(lines["device"], "ZG1 ZG1J7");
  ASSERT_TRUE(lines.contains("udp") && lines.contains("discovery"));
  EXPECT_TRUE(lines["udp"].starts_with("127.0.0.1:")) << "loopback by default";
  EXPECT_FALSE(lines.contains("pty"));

  UdpHost host(port_of(lines["udp"]));
  auto reply = host.request(discover());
  ASSERT_TRUE(reply.has_value());
  auto body = core::decode_reply_body<DiscoverBody>(reply->payload.view());
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->device_type, 1);
  EXPECT_EQ(sn_text(*body), "ZG1J7");
  EXPECT_EQ(body->firmware, (std::array<std::uint8_t, 3>{2, 6, 9}));

  UdpListener listener;
  // The request goes to the discovery port and carries the listener's own port for the answer.
  listener.send_to(port_of(lines["discovery"]), encode(built(client::build_discover_request(1, listener.port()))));
  EXPECT_TRUE(listener.recv(1s).has_value());

  EXPECT_EQ(p.command("silent on"), "ok");
  // A short wait, because here the time-out is the expected result.
  EXPECT_FALSE(host.request(discover(), 200ms).has_value());
  // Set while the device is still silent, so the first request after "silent off" already meets
  // the fault and gets status 3.
  EXPECT_EQ(p.command("fault type=discover,status=3"), "ok");
  EXPECT_EQ(p.command("silent off"), "ok");
  auto refused = host.request(discover());
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(status_of(*refused), 3);
  EXPECT_EQ(p.command("clear"), "ok");
  // An unknown or malformed command costs one error line and nothing more: the same process goes
  // on taking commands below.
  EXPECT_EQ(p.command("frobnicate"), "error: unknown command 'frobnicate'");
  EXPECT_EQ(p.command("fault type=nope"), "error: bad fault rule item 'type=nope'");
  EXPECT_EQ(p.command("stream-fault topic=tactile,every=2,drop"), "ok");
  EXPECT_EQ(p.command("stream-fault hold"), "error: bad fault rule item 'hold'");
  EXPECT_EQ(p.command("streams"), "ok") << "no session, no streams";
  EXPECT_EQ(p.command("hms-codes 20:0x0102,21:0102"), "ok");
  EXPECT_EQ(p.command("hms-codes"), "ok");
  EXPECT_EQ(p.command("hms-codes 20"),
            "error: expected component=C,code=X pairs (or C:X), fault_rising, power_on_s=N, power_on_total_s=N, "
            "fault_free_sec=N, last_fall_s=N, missed=N, before_power_off=C:X, before_power_off_missed=N or "
            "truncated=C, got '20'");
  // Takes a node and a code; the next line leaves the code out and gets the expected form back.
  EXPECT_EQ(p.command("joint-error 1 261"), "ok");
  EXPECT_EQ(p.command("joint-error 1"), "error: expected NODE CODE, got '1'");
  EXPECT_EQ(p.command("tactile-layout legacy"), "ok");
  EXPECT_EQ(p.command("tactile-layout current"), "ok");
  EXPECT_EQ(p.command("tactile-layout old"), "error: expected current, legacy or corrupt, got 'old'");
  EXPECT_EQ(p.command("tactile-press index 40"), "ok");
  EXPECT_EQ(p.command("tactile-press off"), "ok");
  EXPECT_EQ(p.command("tactile-press wrist 40"),
            "error: unknown tactile zone 'wrist' (expected palm, thumb, index, middle, ring or pinky)");
  // A finger can be given by name or by number, 0 to 4; the second command uses the number.
  EXPECT_EQ(p.command("emf-dropout index 1.5"), "ok");
  EXPECT_EQ(p.command("emf-dropout 4 0"), "ok");
  EXPECT_EQ(p.command("emf-dropout wrist 1"), "error: expected FINGER SECONDS (thumb..pinky or 0..4), got 'wrist 1'");

  p.signal(SIGTERM);
  // 0 and not 143 (128 + 15): the process catches SIGTERM and ends in its own way.
  EXPECT_EQ(p.wait_exit(), 0);

  // Read after the process has ended, so the log is complete.
  std::ifstream log(frame_log);
  std::string first;
  // Asserted, because without a first line the checks below would say nothing useful.
  ASSERT_TRUE(std::getline(log, first));
  EXPECT_TRUE(first.starts_with("rx udp 127.0.0.1:")) << first;
  EXPECT_NE(first.find("type=0x00 flags=0x00 session=0x00000000 seq=1 node=0 len=2 payload=0100"), std::string::npos)
      << first;
  std::filesystem::remove(frame_log);
}

TEST(Cli, PtyModeAndDisconnecting) {
  SimProcess p({"--pty", "--no-udp", "--type", "zh1"});
  auto lines = p.startup();
  ASSERT_TRUE(lines.contains("pty"));
  EXPECT_FALSE(lines.contains("udp"));
  // The start-up line gives the path of the terminal that the host side opens.
  PtyHost host(lines["pty"]);
  auto reply = host.request(discover(), 500ms);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(core::decode_reply_body<DiscoverBody>(reply->payload.view())->device_type, 3);

  EXPECT_EQ(p.command("disconnect"), "ok");
  // Comes without a command: after the "ok" the process reports the disconnect itself and then
  // ends with 0, with no signal sent.
  EXPECT_EQ(p.line(), "disconnected");
  EXPECT_EQ(p.wait_exit(), 0);
}

TEST(Cli, RefusesBadOptionsNamingThem) {
  struct Case {
    std::vector<std::string> args;
    // In this table 2 goes with options refused as written, 1 with values that fail when put to
    // use: a serial that is too long, a bind address that does not parse, an output file that
    // cannot be created.
    int code;
    // Searched for anywhere in stderr, so a case can name as little as the option. It has to be
    // the complaint about this very option, not just any failure.
    std::string text;
  };
  const Case cases[] = {
      {{"--type", "zx9"}, 2, "--type: expected zg1, zh1, zh2 or example, got 'zx9'"},
      {{"--firmware", "2.8"}, 2, "--firmware"},
      {{"--fault", "drop,nope"}, 2, "bad fault rule item 'nope'"},
      {{"--stream-fault", "topic=tactile,hold"}, 2, "--stream-fault: bad fault rule item 'hold'"},
      {{"--seed", "-1"}, 2, "--seed: expected a number from 0 to 18446744073709551615, got '-1'"},
      {{"--timeout-count", "256"}, 2, "--timeout-count: expected a number from 0 to 255, got '256'"},
      {{"--tactile-layout", "old"}, 2, "--tactile-layout: expected current, legacy or corrupt, got 'old'"},
      {{"--tactile-pattern", "noise"}, 2, "--tactile-pattern: expected live or ramp, got 'noise'"},
      {{"--frobnicate"}, 2, "unknown option '--frobnicate'"},
      {{"--port"}, 2, "--port: a value is missing"},
      {{"--sn", "ZH2K-0123456789-X"}, 1, "longer than 16 bytes"},
      {{"--bind", "localhost"}, 1, "not an IPv4 address: 'localhost'"},
      {{"--type", "zh2", "--write-hand-urdf", "/tmp/x.urdf"}, 2, "--write-hand-urdf: only a zg1 glove"},
      {{"--type", "zg1", "--write-hand-urdf", "/nonexistent-dir/x.urdf"}, 1, "/nonexistent-dir/x.urdf"},
      {{"--type", "zh2", "--write-imu-mount", "/tmp/x.json"}, 2, "--write-imu-mount: only a zg1 glove"},
      {{"--type", "zg1", "--write-imu-mount", "/nonexistent-dir/x.json"}, 1, "/nonexistent-dir/x.json"},
      {{"--imu-mount-seed", "-1"}, 2, "--imu-mount-seed: expected a number"},
      {{"--emf-dropout", "index"}, 2, "--emf-dropout: expected FINGER:SECONDS (thumb..pinky or 0..4), got 'index'"},
      {{"--fingertip-tactile", "stuck=elbow"}, 2, "expected finger names joined by commas or none, got 'elbow' "
                                                  "(--fingertip-tactile stuck=elbow)"},
      {{"--type", "zg1", "--no-rate-control", "hand_side"}, 2, "--no-rate-control: 'hand_side' is no rate-controlled topic"},
      {{"--type", "zg1", "--wear", "hold fist"}, 2, "--wear: unknown pose 'fist': expected pinch_index"},
      {{"--type", "zh2", "--wear", "cycle"}, 2, "--wear: only a zg1 glove has a wearer"},
      {{"--hand-seed", "x"}, 2, "--hand-seed: expected a number"},
      {{"--type", "zh2", "--flash-fault", "invalidate=x"}, 2, "bad flash fault 'invalidate=x' (--flash-fault"},
      {{"--type", "zh2", "--flash-fault", "melt"}, 2, "unknown flash fault 'melt'"},
      {{"--telemetry", "melt"}, 2, "--telemetry: expected on, no-capability, no-events, no-ring, capability=HEX, got 'melt'"},
      {{"--telemetry-event", "id=0xff01,marker=3"}, 2,
       "--telemetry-event: expected id, node, seq, flags, ts, active_min or payload, got 'marker=3'"},
      {{"--telemetry-event", "payload=00112233445566778899aabbcc"}, 2,
       "--telemetry-event: expected at most 12 bytes of hex, got 'payload=00112233445566778899aabbcc'"},
      {{"--telemetry-ring", "raw=0"}, 2, "--telemetry-ring: expected hex bytes, got 'raw=0'"},
      {{"--telemetry", "no-ring", "--telemetry-fault", "legacy"}, 2, "--telemetry-fault: the ring is switched off"},
      {{"--telemetry-fault", "melt"}, 2, "--telemetry-fault: unknown flash fault 'melt'"},
      {{"--hms-frame", "code=0x2003"}, 2, "--hms-frame: expected component=C,code=X pairs"},
      {{"--hms-frame", "component=5"}, 2, "--hms-frame: component=5 without its code="},
  };
  for (const auto& c : cases) {
    SimProcess p(c.args);
    // Waiting first means that stderr_text() finds the end of the file and does not block.
    EXPECT_EQ(p.wait_exit(), c.code) << c.args[0];
    EXPECT_NE(p.stderr_text().find(c.text), std::string::npos) << c.args[0];
  }
}

TEST(Cli, FingertipTactileSwitchesAtStartOnTheControlLineAndInTheHelp) {
  SimProcess help({"--help"});
  // The help is read to the end of the output before waiting for the exit, so a long text cannot
  // fill the pipe and hold the process up.
  std::string text;
  while (auto l = help.line()) text += *l + "\n";
  EXPECT_EQ(help.wait_exit(), 0);
  EXPECT_NE(text.find("--fingertip-tactile on|SWITCH"), std::string::npos) << text;
  for (const char* sw : {"calibrate-ms=N", "stuck=FINGERS|none", "other-model=FINGERS|none", "refuse=FINGERS|none",
                         "busy=FINGERS"}) {
    EXPECT_NE(text.find(sw), std::string::npos) << sw;
  }

  // Started without the option: the command is known, but there is nothing to act on, and the
  // error says how to start the process instead.
  SimProcess bare({"--type", "zh2"});
  bare.startup();
  EXPECT_EQ(bare.command("fingertip-tactile stuck=index"),
            "error: no fingertip tactile nodes are fitted (start with --fingertip-tactile on)");

  // The option may be repeated, and a switch alone is enough to fit the nodes: no "on" is given,
  // yet the command below is taken.
  SimProcess p({"--type", "zh2", "--fingertip-tactile", "refuse=middle", "--fingertip-tactile", "calibrate-ms=0"});
  p.startup();
  EXPECT_EQ(p.command("fingertip-tactile stuck=ring,pinky"), "ok");
  // "none" is a value for stuck, other-model and refuse but not for busy, which is also how the
  // help above lists them.
  EXPECT_EQ(p.command("fingertip-tactile busy=none"), "error: expected finger names joined by commas, got 'none'");
}

TEST(Cli, TelemetryScriptsAtStartAndOnTheControlLine) {
  // Semicolons part the events and commas the fields of one event. --hms-frame is repeated
  // instead, once per frame.
  SimProcess p({"--type", "zg1", "--telemetry-event", "id=0xff03,seq=2;id=0xff03,seq=3,flags=1", "--telemetry-ring",
                "id=0xff02,flags=8;id=0xff01,marker=23", "--telemetry-fault", "foreign=1", "--hms-frame",
                "component=5,code=0x2003,fault_rising,power_on_s=100", "--hms-frame", "power_on_s=160"});
  p.startup();
  // No host has opened a session in this test, so both topics have 0 subscriptions.
  EXPECT_EQ(p.command("subscriptions hms_codes"), "subscriptions hms_codes 0");
  EXPECT_EQ(p.command("subscriptions telemetry/events"), "subscriptions telemetry/events 0");
  EXPECT_EQ(p.command("telemetry-event raw=00"), "ok");
  EXPECT_EQ(p.command("telemetry-event packet=ff"), "ok");
  EXPECT_EQ(p.command("telemetry-event id=0xff01,ts=unsynced,active_min=7,payload=0a0b"), "ok");
  // 68 hex digits make 34 bytes.
  EXPECT_EQ(p.command("telemetry-ring raw=" + std::string(68, '0')), "ok");
  EXPECT_EQ(p.command("telemetry-fault status=0xFD@34"), "ok");
  // Only the start is compared, as the error goes on to list the known faults.
  EXPECT_TRUE(p.command("telemetry-fault melt").starts_with("error: unknown flash fault 'melt' (legacy, foreign=K,"));
  EXPECT_EQ(p.command("hms-frame 5:0x2003,fault_rising,fault_free_sec=9,power_on_total_s=7200,last_fall_s=3"), "ok");
  EXPECT_EQ(p.command("hms-frame"), "ok");
  // 0xfffff needs 20 bits and is refused, while 0x2003 is taken above. The error quotes the one
  // item that is wrong and not the whole line.
  EXPECT_EQ(p.command("hms-frame component=5,code=0xfffff"),
            "error: expected component=C,code=X pairs (or C:X), fault_rising, power_on_s=N, power_on_total_s=N, "
            "fault_free_sec=N, last_fall_s=N, missed=N, before_power_off=C:X, before_power_off_missed=N or "
            "truncated=C, got 'code=0xfffff'");

  // Without --telemetry the device has no stream or ring to script.
  SimProcess plain({"--type", "zh1"});
  plain.startup();
  EXPECT_EQ(plain.command("telemetry-event id=0xff01"),
            "error: no telemetry event stream is fitted (start with --telemetry on)");
  EXPECT_EQ(plain.command("telemetry-ring id=0xff01"), "error: no telemetry ring is fitted (start with --telemetry on)");
}

TEST(Cli, FlashFaultsOnTheControlLine) {
  // Starts with a fault already set, so the commands below add to it and then clear it.
  SimProcess p({"--type", "zh2", "--flash-fault", "legacy", "--no-upgrade-count"});
  p.startup();
  EXPECT_EQ(p.command("flash-fault invalidate=2"), "ok");
  EXPECT_EQ(p.command("flash-fault status=0x42@1024"), "ok");
  EXPECT_EQ(p.command("flash-fault clear"), "ok");
  // The accepted form two commands earlier has both a value and an offset, 0x42@1024; here the
  // offset is missing.
  EXPECT_EQ(p.command("flash-fault status=42"), "error: bad flash fault 'status=42'");

  // A glove starts normally, and only the command is refused, since it keeps no flash log.
  SimProcess glove({"--type", "zg1"});
  glove.startup();
  EXPECT_EQ(glove.command("flash-fault legacy"), "error: no flash log is fitted (a zh2 hand keeps one)");
}

TEST(Cli, WritesTheWearersHandModelAndExits) {
  const auto dir = std::filesystem::temp_directory_path() / ("zarn-sim-urdf-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Both hands are run, because the option and the expected text must agree on which side is
  // which.
  for (auto [hand, right] : {std::pair{"left", false}, std::pair{"right", true}}) {
    const auto path = dir / (std::string(hand) + ".urdf");
    SimProcess p({"--type", "zg1", "--hand", hand, "--write-hand-urdf", path.string()});
    // The process ends by itself here: with this option it writes the file and does not go on to
    // serve.
    EXPECT_EQ(p.wait_exit(), 0) << p.stderr_text();
    // Opened as binary so that the comparison is byte for byte.
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, wearer_hand_urdf(right));
    // The name with ".tmp" must not exist afterwards: nothing but the finished file may be left in
    // the directory.
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
  }
  std::filesystem::remove_all(dir);
}

TEST(Cli, TheWearerTakesModesOnTheControlLineAndTheHelpListsThem) {
  SimProcess help({"--help"});
  std::string text;
  while (auto l = help.line()) text += *l + "\n";
  EXPECT_EQ(help.wait_exit(), 0);
  for (std::string_view item : {"--wear MODE", "--hand-seed N", "wear MODE"}) {
    EXPECT_NE(text.find(item), std::string::npos) << item;
  }
  // The names come from the simulator's own lists, so a pose added there without a word in the
  // help fails this test.
  for (std::string_view name : kWearPoses) EXPECT_NE(text.find(name), std::string::npos) << name;
  for (std::string_view name : kWearMotions) EXPECT_NE(text.find(name), std::string::npos) << name;
  for (std::string_view name : {"imu_rest", "imu_finger FINGER [palm-down|palm-side]", "imu_palm [three-axis|one-axis]",
                                "fidget"}) {
    EXPECT_NE(text.find(name), std::string::npos) << name;
  }

  // The mode is a single argument with a space in it, written as it would be after "wear" on the
  // control line.
  SimProcess p({"--type", "zg1", "--hand", "left", "--hand-seed", "11", "--wear", "hold pinch_index"});
  p.startup();
  // Sent in this order to one process: each accepted mode follows on the one before, and the
  // errors at the end must not stop it from answering.
  const std::pair<std::string, std::string> lines[] = {
      {"wear hold flat_open", "ok"},
      {"wear motion claw_curl", "ok"},
      {"wear cycle", "ok"},
      {"wear imu_rest", "ok"},
      {"wear imu_finger ring palm-side", "ok"},
      {"wear imu_palm one-axis", "ok"},
      {"wear fidget", "ok"},
      {"wear imu_finger toe", "error: unknown finger 'toe': expected thumb, index, middle, ring, pinky"},
      {"wear", "error: expected cycle, hold POSE, motion NAME, imu_rest, imu_finger FINGER [palm-down|palm-side], "
               "imu_palm [three-axis|one-axis] or fidget, got ''"},
      {"wear dance", "error: expected cycle, hold POSE, motion NAME, imu_rest, imu_finger FINGER "
                     "[palm-down|palm-side], imu_palm [three-axis|one-axis] or fidget, got 'dance'"},
      {"wear hold fist", "error: unknown pose 'fist': expected pinch_index, pinch_middle, pinch_ring, pinch_pinky, "
                         "four_finger_bend_90, flat_open"},
      {"wear motion wave", "error: unknown motion 'wave': expected four_finger_L_thumb_in, claw_curl, abduction, "
                           "finger_to_palm"},
  };
  for (const auto& [line, answer] : lines) EXPECT_EQ(p.command(line), answer) << line;

  // A hand without a wearer starts as usual; it is the command that is refused.
  SimProcess hand({"--type", "zh2"});
  hand.startup();
  EXPECT_EQ(hand.command("wear hold flat_open"), "error: only a glove has a wearer");
}

// The largest distance between the origins of two descriptions' joints of the same name, millimetres.
double widest_joint_move_mm(const std::string& a, const std::string& b) {
  auto ta = gauge::read_urdf(a);
  auto tb = gauge::read_urdf(b);
  EXPECT_TRUE(ta && tb);
  // EXPECT does not leave the function. The 0 returned here also fails the callers' check for more
  // than 1.5 mm.
  if (!ta || !tb) return 0;
  double widest = 0;
  for (const auto& j : ta->joints) {
    // Joints are matched by name, and one that b does not have is skipped. URDF lengths are in
    // metres, so a shift of 0.002 counts as 2 mm.
    if (const auto* k = tb->joint(j.name)) widest = std::max(widest, (j.origin_xyz - k->origin_xyz).norm() * 1000);
  }
  return widest;
}

TEST(Cli, WritesASeededWearersHandThatAnOutsideReaderTakes) {
  const auto dir = std::filesystem::temp_directory_path() / ("zarn-sim-seeded-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Runs the program once and returns the file's path and content. The file name is a parameter so
  // that a second run with the same seed writes beside the first and does not overwrite it.
  const auto written = [&](const std::string& hand, const std::string& seed, const std::string& name) {
    const auto path = dir / name;
    SimProcess p({"--type", "zg1", "--hand", hand, "--hand-seed", seed, "--write-hand-urdf", path.string()});
    EXPECT_EQ(p.wait_exit(), 0) << p.stderr_text();
    std::ifstream in(path, std::ios::binary);
    return std::pair{path, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())};
  };
  for (auto [hand, right] : {std::pair{"left", false}, std::pair{"right", true}}) {
    SCOPED_TRACE(hand);
    const auto [path, text] = written(hand, "11", std::string(hand) + "-11.urdf");
    EXPECT_EQ(text, wearer_hand_urdf(right, 11));
    EXPECT_EQ(written(hand, "11", std::string(hand) + "-11-again.urdf").second, text) << "the same seed, the same hand";
    // Both comparisons need a joint that moved by more than 1.5 mm, so a change that only shows in
    // the last digits would not count as another hand.
    EXPECT_GT(widest_joint_move_mm(text, wearer_hand_urdf(right, 0)), 1.5) << "a hand of its own";
    EXPECT_GT(widest_joint_move_mm(text, wearer_hand_urdf(right, 23)), 1.5) << "every seed its own hand";
    std::string out;
    char buf[512];
    // The path is quoted for the shell, and 2>&1 brings the tool's errors into the same text.
    std::FILE* check = ::popen((std::string(ZARN_CHECK_URDF) + " '" + path.string() + "' 2>&1").c_str(), "r");
    ASSERT_NE(check, nullptr);
    // Read to the end before pclose, so the tool cannot stall on a full pipe and its output is
    // there for the failure message.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, check)) > 0;) out.append(buf, n);
    // 0 means the tool ran and accepted the file; any other exit code or a signal gives something
    // else.
    EXPECT_EQ(::pclose(check), 0) << out;
  }
  std::filesystem::remove_all(dir);
}

TEST(Cli, WritesTheTrueImuMountingsAndServes) {
  const auto path = std::filesystem::temp_directory_path() / ("zarn-sim-mount-" + std::to_string(::getpid()) + ".json");
  // Unlike --write-hand-urdf, this option does not end the process: it writes the file and then
  // serves.
  SimProcess p({"--type", "zg1", "--hand", "left", "--imu-mount-seed", "7", "--write-imu-mount", path.string()});
  std::optional<std::string> l;
  // Skips the other start-up lines. The loop also ends when no line comes, so the assertion after
  // it tells the two cases apart.
  while ((l = p.line()) && *l != "ready") {
  }
  ASSERT_EQ(l, "ready") << p.stderr_text();
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Identity id;
  id.type = DeviceType::Glove;
  id.hand = Handedness::Left;
  // The expected text comes from a model built here with the same type, hand and mount seed 7, so
  // the file must hold what such a device really has.
  EXPECT_EQ(text, imu_mount_truth_json(*DeviceModel(id, 1, 7).imu_mount_truth()));
  EXPECT_TRUE(text.starts_with("{\"r_dh_imu\": {\"thumb\": [")) << text;
  std::filesystem::remove(path);
}

// Every upgrade switch has a line of its own in the help, and is taken by the option and by the control command.
TEST(Cli, UpgradeSwitchesInTheHelpByOptionAndByCommand) {
  SimProcess help({"--help"});
  std::vector<std::string> lines;
  while (auto l = help.line()) lines.push_back(*l);
  EXPECT_EQ(help.wait_exit(), 0);
  // One sample value for each placeholder a switch can show: "K" turns a name into "name=1". at()
  // throws for a placeholder that is not listed, so a new kind of value has to be added here.
  const std::map<std::string_view, std::string> sample = {
      {"", ""}, {"N", "=5"}, {"K", "=1"}, {"X.Y.Z", "=1.2.3"}, {"BITMAP", "=0x80"}, {"CODES", "=0,1"}};
  std::vector<std::string> args = {"--type", "zh2", "--upgrade", "on"};
  std::vector<std::string> texts;
  for (const FirmwareSwitch& sw : firmware_switches()) {
    const std::string text = std::string(sw.name) + sample.at(sw.value);
    texts.push_back(text);
    args.insert(args.end(), {"--upgrade", text});
    // For a switch with the placeholder K this gives "  name=K ". The space at the end keeps a
    // name from matching a longer one that begins the same way.
    const std::string head = "  " + std::string(sw.name) + (sw.value.empty() ? " " : "=" + std::string(sw.value) + " ");
    // Exactly one line: a switch missing from the help and one listed twice both fail.
    EXPECT_EQ(std::ranges::count_if(lines, [&](const std::string& l) {
                return l.starts_with(head) && l.ends_with(std::string(sw.help));
              }),
              1)
        << sw.name;
  }
  for (const char* opt : {"--upgrade on|SWITCH", "--full-hand-upgrade", "--tactile-online BITS", "--make-image TYPE"}) {
    EXPECT_EQ(std::ranges::count_if(lines, [&](const std::string& l) { return l.starts_with("  " + std::string(opt)); }), 1)
        << opt;
  }

  // All switches are given at once as options here, and then once more one by one as commands, so
  // both ways of setting them must take the same text.
  SimProcess p(args);
  EXPECT_TRUE(p.startup().contains("udp")) << p.stderr_text();
  for (const std::string& text : texts) EXPECT_EQ(p.command("upgrade " + text), "ok");
  // The four refusals differ: a value missing, a value too many, a value of the wrong kind and an
  // unknown name.
  EXPECT_EQ(p.command("upgrade lose-block"), "error: upgrade switch 'lose-block' needs =K");
  EXPECT_EQ(p.command("upgrade bad-image=1"), "error: upgrade switch 'bad-image' takes no value");
  EXPECT_EQ(p.command("upgrade erase-ms=soon"), "error: upgrade switch 'erase-ms': expected N, got 'soon'");
  EXPECT_EQ(p.command("upgrade loud"), "error: unknown upgrade switch 'loud'");

  SimProcess bare({"--type", "zg1"});
  bare.startup();
  EXPECT_EQ(bare.command("upgrade erase-ms=5"), "error: no firmware side is fitted (start with --upgrade on)");
  // The same check by option instead of by command: here it ends the process with 2 before it
  // serves.
  SimProcess wrong({"--upgrade", "lose-block=x"});
  EXPECT_EQ(wrong.wait_exit(), 2);
  EXPECT_NE(wrong.stderr_text().find("upgrade switch 'lose-block': expected K, got 'x'"), std::string::npos);
  SimProcess glove({"--type", "zg1", "--tactile-online", "31"});
  EXPECT_EQ(glove.wait_exit(), 2);
  EXPECT_NE(glove.stderr_text().find("--tactile-online: only a zh2 hand"), std::string::npos);
}

TEST(Cli, MakesAFirmwareImageAndExits) {
  const auto path = std::filesystem::temp_directory_path() / ("zarn-sim-image-" + std::to_string(::getpid()) + ".bin");
  SimProcess p({"--make-image", "zh2", "2.9.1", "2801", path.string()});
  EXPECT_EQ(p.wait_exit(), 0) << p.stderr_text();
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // value() throws if the function refuses these arguments, so the test cannot pass by comparing
  // with nothing.
  EXPECT_EQ(image, make_firmware_image(DeviceType::Zh2, {2, 9, 1}, 2801).value());
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
  // Removed before the refused runs, so that the last check of the test can tell whether one of
  // them wrote the file.
  std::filesystem::remove(path);
  // A version with two parts, another last number and a call with arguments missing. All three
  // must be refused as options, with exit code 2.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--make-image", "zh2", "2.9", "2801", path.string()},
           {"--make-image", "zh2", "2.9.1", "39", path.string()},
           {"--make-image", "zh2", "2.9.1"}}) {
    SimProcess b(bad);
    EXPECT_EQ(b.wait_exit(), 2);
    // The error must open with the option's name. bad[2] exists in each case, as the shortest has
    // three items.
    EXPECT_TRUE(b.stderr_text().starts_with("zarn-sim: error: --make-image")) << bad[2];
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace cli_test
}  // namespace zarn::sim::test
