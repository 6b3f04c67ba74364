// Ctrl+C in the middle of the long steps of `upgrade` and `update`: the built program is interrupted mid-flash,
// mid-download and mid-sync, and must leave no temporary file and no process behind, say what became of the work,
// and end with 130 after writing its finished record.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <zarn/nlohmann_json.hpp>

#include "event_log.hpp"
#include "loopback_server.hpp"
#include "zarn/sim/firmware.hpp"
#include "zarn/sim/firmware_image.hpp"
#include "zarn/sim/faults.hpp"
#include "zarn/sim/simulator.hpp"
#include "zarn/testkit/sha256.hpp"
#include "zarn/testkit/wait.hpp"
#include "zarn_process.hpp"

namespace zarn::e2e {
namespace interrupt_test {  // its own names in the unity unit it shares
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives bare file names, in whatever order the system lists them and without descending into
// subdirectories. A missing directory throws, so a check for no entries also needs the directory
// itself to exist.
std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// The finished record of the one command run in the home, with its exit code.
std::optional<int> finished_code(const ZarnHome& home) {
  // The first finished record wins, so this suits a home in which a single command was logged. A
  // missing log directory yields no records and so nullopt; a finished record without an exit code
  // gives -1, which cannot pass for 130.
  for (const auto& r : log_records(home.logs())) {
    if (r.value("phase", "") == "finished") return r["command"].value("exit_code", -1);
  }
  return std::nullopt;
}

// A process that was killed but not yet reaped by its parent still has its /proc entry, so state Z
// counts as gone. No entry at all also means gone.
bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name stands in parentheses and may itself hold spaces or a closing parenthesis,
  // hence the search from the end. The state letter follows two characters later: in "4711 (sh) Z
  // 1" the parenthesis is at index 8 and the Z at index 10.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// A glove's official package of firmware 0.13.0 under root; none when it cannot be made.
std::optional<fs::path> glove_package(const fs::path& root) {
  const auto image = sim::make_firmware_image(sim::DeviceType::Glove, {0, 13, 0}, 2801);
  if (!image) return std::nullopt;
  const fs::path pkg = root / "pkg";
  fs::create_directories(pkg);
  const std::string bytes(image->begin(), image->end());
  // The unnamed stream is closed at the end of the statement, so the file is complete on disk
  // before zip reads it. The same holds for the manifest below, whose digest is taken over these
  // same bytes.
  std::ofstream(pkg / "firmware.bin", std::ios::binary) << bytes;
  std::ofstream(pkg / "manifest.json") << R"({"version":"0.13.0","device_type":"ZG1","digest":{"value":")"
                                       << testkit::sha256_hex(bytes) << R"(","algorithm":"sha256"}})";
  // Changing into the directory first gives the archive entries plain names without a path. A
  // failed cd, a missing zip or a zip error all make the command's status non-zero, and the caller
  // then gets no package.
  if (std::system(("cd '" + pkg.string() + "' && /usr/bin/zip -q fw.zip firmware.bin manifest.json").c_str()) != 0) {
    return std::nullopt;
  }
  return pkg / "fw.zip";
}

// Gives a test its own home and a temporary directory below it. Since the program is pointed there
// through TMPDIR, whatever is in tmp_ after a run was left behind by that run.
class Interrupted : public ::testing::Test {
 protected:
  Interrupted() {
    fs::create_directories(tmp_);
    home_.set_env("TMPDIR", tmp_.string());
    home_.set_env("ZARN_TELEMETRY_DISABLE", "1");
  }
  ZarnHome home_;
  // Built from home_, so it must stay declared after it: members are initialised in declaration
  // order, before the constructor body creates the directory.
  fs::path tmp_ = home_.root() / "tmp";
};

// The simulator is both the device and the witness: it tells when the flash has begun, and after
// the interrupt it shows which firmware version is still active.
TEST_F(Interrupted, MidFlashTheReportSaysWhatToRunNext) {
  sim::SimOptions o;
  o.identity.type = sim::DeviceType::Glove;
  o.identity.sn = "ZG1J0161";
  auto s = sim::Simulator::start(std::move(o));
  ASSERT_TRUE(s) << s.error().message();
  auto side = sim::fit_firmware(**s);
  ASSERT_TRUE(side.has_value());
  // The image is written for a minute after the transfer: the flash is still under way when Ctrl+C comes.
  for (const char* sw : {"erase-ms=20", "write-ms=60000"}) ASSERT_EQ((*side)->apply(sw), "ok") << sw;

  const auto zip = glove_package(home_.root());
  ASSERT_TRUE(zip.has_value());

  // The run goes on in the background while the test watches the device. With -y there is no
  // confirmation to answer, so the upgrade reaches the flash by itself.
  auto run = home_.start({"--json", "upgrade", "-y", "--file", zip->string(), "--address", (*s)->udp_address()});
  // Waiting for the device's own state, not for a fixed time, puts the signal after the transfer
  // and inside the 60000 ms write.
  ASSERT_TRUE(testkit::wait_until(
      [&] { return (*side)->status().state == core::schemas::UpgradeStateInner::Upgrading; }, 60s))
      << run.err();
  run.signal(SIGINT);
  const int code = run.wait();
  EXPECT_EQ(code, 130) << run.err();
  // With exceptions switched off, output that is not JSON gives a discarded value. The is_object
  // check then fails with the program's output in the message, where an exception would hide it.
  const auto report = nlohmann::ordered_json::parse(run.out(), nullptr, false);
  ASSERT_TRUE(report.is_object()) << run.out() << run.err();
  const auto& row = report["devices"][0];
  EXPECT_EQ(row["status"], "failed") << row.dump();
  EXPECT_EQ(row["error"], "interrupted with Ctrl+C during the flash");
  // Checked where it was reached: a scan may not find it.
  EXPECT_NE(row["note"].get<std::string>().find("zarn upgrade --check --address " + (*s)->udp_address()),
            std::string::npos)
      << row.dump();
  EXPECT_EQ(entries_of(tmp_), std::vector<std::string>{});
  EXPECT_EQ(finished_code(home_), 130);
  // The device was not switched to a half-sent image.
  EXPECT_EQ((*side)->master().versions[(*side)->master().active], (std::array<std::uint8_t, 3>{2, 8, 0}));
}

// Ctrl+C at the confirmation ends the program before the image is wanted: nothing was extracted to leave behind.
TEST_F(Interrupted, AtTheConfirmationNoImageIsLeft) {
  sim::SimOptions o;
  o.identity.type = sim::DeviceType::Glove;
  o.identity.sn = "ZG1J0162";
  auto s = sim::Simulator::start(std::move(o));
  ASSERT_TRUE(s) << s.error().message();
  const auto zip = glove_package(home_.root());
  ASSERT_TRUE(zip.has_value());
  // Without -y the command asks first, and a terminal lets the test see the question and interrupt
  // exactly there.
  auto t = home_.start_on_terminal({"upgrade", "--file", zip->string(), "--address", (*s)->udp_address()}, false);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->wait_for("proceed? [y/N] ")) << t->screen();
  t->signal(SIGINT);
  // Any non-zero end is accepted here; the other tests insist on 130.
  EXPECT_NE(t->wait(), 0);
  EXPECT_EQ(entries_of(tmp_), std::vector<std::string>{});
}

// The catalog on loopback, whose package download sends half its body and then stalls.
TEST_F(Interrupted, MidCatalogDownloadThePartialPackageGoes) {
  sim::SimOptions o;
  o.identity.type = sim::DeviceType::Glove;
  o.identity.sn = "ZG1J0162";
  auto s = sim::Simulator::start(std::move(o));
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(sim::fit_firmware(**s).has_value());
  // 131072 bytes of filler, not a real zip. That is enough because the download is cut off halfway
  // and the content does not get as far as being unpacked.
  const std::string package(128 * 1024, 'p');
  const std::string sha = testkit::sha256_hex(package);
  zarn::test::net::LoopbackServer api;
  const nlohmann::json entry{{"id", "fw-1"},
                             {"device_type_code", "ZG1"},
                             {"version", "9.0.0"},
                             {"file_size", package.size()},
                             {"sha256", sha},
                             {"manifest", {{"version", "9.0.0"}, {"digest", {{"value", "ab"}, {"algorithm", "sha256"}}}}},
                             {"download_url", "/files/fw-1.zip"}};
  api.server().Get("/v2/firmwares", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(nlohmann::json{{"code", 0}, {"data", {entry}}}.dump(), "application/json");
  });
  // The uuid names the entry listed above by its id, fw-1, so both answers speak of the same
  // package.
  api.server().Get("/v2/firmwares/latest", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"code":0,"data":{"uuid":"fw-1"}})", "application/json");
  });
  api.server().Get("/files/fw-1.zip", [&](const httplib::Request&, httplib::Response& res) {
    // The full length is announced, but the first call, at offset 0, sends only 65536 of the
    // 131072 bytes. The next call comes with offset 65536 and blocks in stall(), so the client is
    // left waiting for the rest; returning false afterwards breaks off the response.
    res.set_content_provider(package.size(), "application/zip",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) return sink.write(package.data(), package.size() / 2);
                               api.stall();
                               return false;
                             });
  });
  home_.set_env("ZARN_API_URL", api.base());
  // The directory is named after the package's checksum, which is why the test can know it before
  // the program has created it.
  const fs::path cache = home_.home() / ".zarn" / "cli" / "firmware" / sha;

  auto run = home_.start({"--json", "upgrade", "-y", "--address", (*s)->udp_address()});
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        std::error_code ec;
        // The directory may not exist yet on the first polls. With the error code the iterator is
        // then simply empty and the wait goes on, where the plain form would throw.
        for (const auto& e : fs::directory_iterator(cache, ec)) {
          // A size above zero shows that part of the body has been written, so the interrupt meets
          // a partial file and not merely a newly opened one.
          if (e.path().filename().string().starts_with(".firmware.zip.") && fs::file_size(e.path(), ec) > 0) return true;
        }
        return false;
      },
      60s))
      << run.err();
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 130) << run.err();
  // Released only once the program has ended. Earlier, the server would break off the response and
  // the download could fail for that reason instead of through the Ctrl+C.
  api.release();
  const auto report = nlohmann::ordered_json::parse(run.out(), nullptr, false);
  ASSERT_TRUE(report.is_object()) << run.out() << run.err();
  EXPECT_EQ(report["devices"][0]["error"], "interrupted with Ctrl+C during the download") << report.dump();
  EXPECT_EQ(entries_of(cache), std::vector<std::string>{});
  EXPECT_EQ(finished_code(home_), 130);
}

// The release API and the download host on loopback; a download that sends half its body and then stalls.
class UpdateInterrupted : public Interrupted {
 protected:
  // The base constructor and the member initialisers have run by now, so the home exists and api_
  // already has an address to hand out.
  UpdateInterrupted() {
    fs::create_directories(install_);
    for (const char* name : {"zarn", "zarn-command"}) {
      // The update tests get their own copy of the two programs, so an update started from it
      // works in install_ and not in the build directory.
      fs::copy_file(fs::path(ZARN_BINARY).parent_path() / name, install_ / name);
    }
    home_.set_env("ZARN_NO_UPDATE_CHECK", "1");
    home_.set_env("ZARN_RELEASE_API_URL", api_.base());
    home_.set_env("ZARN_UPDATE_REPO", "owner/tool");
    home_.set_env("ZARN_RAW_URL", api_.base() + "/raw");
  }
  // Runs before api_ is destroyed, and also when an ASSERT has left the test early, so a handler
  // blocked in stall() is let go in either case.
  ~UpdateInterrupted() override { api_.release(); }

  // Takes the first run of non-space characters after "version: ", or an empty string when there
  // is no match. The output is kept in a named variable because the match refers into it.
  std::string current_version() const {
    std::smatch m;
    const std::string text = home_.run({"--version"}).out;
    return std::regex_search(text, m, std::regex("version: (\\S+)")) ? m[1].str() : std::string();
  }

  fs::path install_ = home_.root() / "install";
  zarn::test::net::LoopbackServer api_;
};

TEST_F(UpdateInterrupted, MidDownloadTheArchiveGoes) {
  // Filler again: the size and digest in the release are computed from these bytes, so the
  // description fits the asset even though only half of it is sent.
  const std::string archive(64 * 1024, 'x');
  const std::string name = "zarn_2099.1.1_x86_64-unknown-linux-gnu.tar.gz";
  const std::string release =
      nlohmann::json{{"tag_name", "v2099.1.1"},
                     {"html_url", "https://example.invalid/r"},
                     {"assets", {{{"name", name},
                                  {"size", archive.size()},
                                  {"digest", "sha256:" + testkit::sha256_hex(archive)},
                                  {"browser_download_url", api_.base() + "/asset"}}}}}
          .dump();
  api_.server().Get("/repos/owner/tool/releases/latest", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(release, "application/json");
  });
  std::atomic<bool> sent_half{false};
  api_.server().Get("/asset", [&](const httplib::Request&, httplib::Response& res) {
    // Same pattern as the catalog download: 32768 of 65536 bytes go out at offset 0, then the
    // second call holds the connection open.
    res.set_content_provider(archive.size(), "application/octet-stream",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) {
                                 const bool ok = sink.write(archive.data(), archive.size() / 2);
                                 sent_half = true;
                                 return ok;
                               }
                               api_.stall();
                               return false;
                             });
  });
  // Starts the copy in install_, not the built program, because the partial archive is looked for
  // beside the program being updated.
  auto run = home_.start_program({(install_ / "zarn").string(), "update"}, "update");
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        for (const auto& e : entries_of(install_)) {
          if (e.starts_with(".zarn-update-") && fs::file_size(install_ / e) > 0) return true;
        }
        return false;
      },
      30s))
      << run.err();
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 130) << run.err();
  EXPECT_NE(run.err().find("update interrupted with Ctrl+C"), std::string::npos) << run.err();
  auto left = entries_of(install_);
  // Directory order is unspecified, so the names are sorted before they are compared with the
  // fixed list. Both programs must still be there and nothing else.
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"zarn", "zarn-command"}));
  EXPECT_EQ(finished_code(home_), 130);
}

TEST_F(UpdateInterrupted, MidSyncTheScriptAndItsChildrenGo) {
  // The script's path and the release tag both contain the version, so the loopback routes must be
  // registered for the one the built program reports.
  const std::string version = current_version();
  ASSERT_FALSE(version.empty());
  const fs::path pids = home_.root() / "pids";
  // A script that leaves a child of its own running, and then waits.
  const std::string script = "#!/bin/sh\nsleep 300 &\necho $$ $! > '" + pids.string() + ".tmp'\nmv '" + pids.string() +
                             ".tmp' '" + pids.string() + "'\nsleep 300\n";
  // Size and digest are those of the script served from the raw path. The asset's own address is a
  // mere "x", as the script does not come from there.
  const std::string tag =
      nlohmann::json{{"tag_name", "v" + version},
                     {"html_url", "https://example.invalid/r"},
                     {"assets", {{{"name", "install-skills.sh"},
                                  {"size", script.size()},
                                  {"digest", "sha256:" + testkit::sha256_hex(script)},
                                  {"browser_download_url", "x"}}}}}
          .dump();
  api_.server().Get("/raw/owner/tool/v" + version + "/scripts/install-skills.sh",
                    [&](const httplib::Request&, httplib::Response& res) { res.set_content(script, "text/plain"); });
  api_.server().Get("/repos/owner/tool/releases/tags/v" + version,
                    [&](const httplib::Request&, httplib::Response& res) { res.set_content(tag, "application/json"); });

  auto run = home_.start({"--json", "update", "--skills"});
  // The script writes both numbers to a .tmp file and then renames it, so once pids exists it is
  // complete and can be read without catching a half-written line.
  ASSERT_TRUE(testkit::wait_until([&] { return fs::exists(pids); }, 30s)) << run.err();
  pid_t script_pid = 0, child_pid = 0;
  std::ifstream(pids) >> script_pid >> child_pid;
  ASSERT_GT(script_pid, 0);
  ASSERT_GT(child_pid, 0);
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 130) << run.err();
  EXPECT_FALSE(process_alive(script_pid));
  // The script must be gone when the program returns, but its background child is not the
  // program's own child and gets up to 5 s to disappear.
  EXPECT_TRUE(testkit::wait_until([&] { return !process_alive(child_pid); }, 5s));
  EXPECT_EQ(entries_of(tmp_), std::vector<std::string>{});
  const auto report = nlohmann::json::parse(run.out(), nullptr, false);
  EXPECT_EQ(report["skills"]["status"], "not-installed") << run.out();
  EXPECT_NE(run.err().find("Skills sync interrupted with Ctrl+C"), std::string::npos) << run.err();
  // current_version() has already run in this home. As the first finished record counts, this also
  // relies on --version leaving none.
  EXPECT_EQ(finished_code(home_), 130);
}

// `zarn doctor --address` (the checkup) stopped by Ctrl+C while it connects and while it samples the glove's EMF or
// tactile frames (that stream held back): it closes the glove's session, says what it left undone and ends with
// 130, and the next checkup connects at once.
struct DoctorStop {
  // Becomes the last part of the test's name, so it must be unique and consist of letters, digits
  // and underscores.
  const char* name;
  std::vector<std::string> replies;  // reply rules of the glove
  std::vector<std::string> streams;  // stream rules of the glove
  std::uint8_t stopped_after;        // the request type received last before the Ctrl+C comes
};

class DoctorInterrupted : public Interrupted, public ::testing::WithParamInterface<DoctorStop> {
 protected:
  // Turns the textual rules of a case into the simulator's faults. An empty list adds nothing:
  // at_connect only delays a reply, while the sampling cases only drop a stream.
  static sim::Faults faults_of(const DoctorStop& c) {
    sim::Faults f;
    for (const auto& r : c.replies) f.rules.push_back(*sim::parse_reply_rule(r));
    for (const auto& r : c.streams) f.streams.push_back(*sim::parse_stream_rule(r));
    return f;
  }
  static std::size_t received(const sim::Simulator& s, std::uint8_t type) {
    std::size_t n = 0;
    // The comparison adds 1 for a frame of the wanted type and 0 for any other.
    for (const auto& f : s.log().received()) n += f.header.msg_type == type;
    return n;
  }
};

// GoogleTest finds this through the namespace of DoctorStop; without it a failing case would be
// printed as raw bytes.
void PrintTo(const DoctorStop& c, std::ostream* os) { *os << c.name; }

constexpr std::uint8_t kHello = 0x02, kDisconnect = 0x06, kSubscribe = 0x32;

TEST_P(DoctorInterrupted, ClosesTheSessionSaysWhatIsLeftAndTheNextCheckupConnects) {
  const DoctorStop& c = GetParam();
  sim::SimOptions o;
  o.identity.type = sim::DeviceType::Glove;
  o.identity.sn = "ZG1J0171";
  o.faults = faults_of(c);
  auto s = sim::Simulator::start(std::move(o));
  ASSERT_TRUE(s) << s.error().message();
  const std::string address = (*s)->udp_address();

  auto run = home_.start({"--json", "doctor", "--address", address});
  // Both collections subscribe together; the held one then waits for frames that do not come.
  const std::size_t wanted = c.stopped_after == kSubscribe ? 2 : 1;
  ASSERT_TRUE(testkit::wait_until([&] { return received(**s, c.stopped_after) >= wanted; }, 60s)) << run.err();
  // The log shows that the request arrived, not that the program has settled into waiting. The 200
  // ms allow for that and still end well inside the 1500 ms by which at_connect delays the hello
  // reply.
  std::this_thread::sleep_for(200ms);
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 130) << run.err();
  // Even with --json nothing is printed: an interrupted checkup gives its explanation on standard
  // error alone.
  EXPECT_EQ(run.out(), "");
  EXPECT_NE(run.err().find("doctor interrupted while diagnosing " + address + "; left undone: the checks of " +
                           address + "; no report was made\n"),
            std::string::npos)
      << run.err();
  // Exactly one, so the session is closed and not closed twice. This also holds for at_connect,
  // where the signal comes before the hello has been answered.
  EXPECT_EQ(received(**s, kDisconnect), 1u);

  (*s)->set_faults({});
  // Run against the same simulator with the faults cleared. A session left open by the first run
  // would show up here as "Session already exists".
  auto again = home_.run({"--json", "doctor", "--address", address});
  EXPECT_EQ(again.err.find("Session already exists"), std::string::npos) << again.err;
  const auto report = nlohmann::ordered_json::parse(again.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << again.out << again.err;
  const auto& device = report["checks"].back();
  // The id is the serial number in lower case behind "device_", and the device's entry is expected
  // last among the checks.
  EXPECT_EQ(device["id"], "device_zg1j0171") << report.dump(2);
  EXPECT_EQ(device["children"][0]["id"], "emf_disconnect") << report.dump(2);
}

// Each case pairs a fault with the request that marks its moment. Only the first hello is delayed,
// by nth=1, and the lambda names the tests after the cases.
INSTANTIATE_TEST_SUITE_P(
    Steps, DoctorInterrupted,
    ::testing::Values(DoctorStop{"at_connect", {"type=hello,nth=1,delay=1500"}, {}, kHello},
                      DoctorStop{"emf_sampling", {}, {"topic=emf_raw_data,drop"}, kSubscribe},
                      DoctorStop{"tactile_sampling", {}, {"topic=tactile,drop"}, kSubscribe}),
    [](const auto& info) { return std::string(info.param.name); });

// A second Ctrl+C does not wait for the first one's clean-up: here the connection the checkup waits for.
TEST_F(Interrupted, ASecondCtrlCOfTheCheckupEndsItAtOnce) {
  sim::SimOptions o;
  o.identity.type = sim::DeviceType::Glove;
  o.identity.sn = "ZG1J0172";
  // With the reply held back for 60 s, a run that ends within the 3 s checked below cannot have
  // waited for it.
  o.faults.rules.push_back(*sim::parse_reply_rule("type=hello,delay=60000"));
  auto s = sim::Simulator::start(std::move(o));
  ASSERT_TRUE(s) << s.error().message();
  auto run = home_.start({"--json", "doctor", "--address", (*s)->udp_address()});
  ASSERT_TRUE(testkit::wait_until([&] { return !(*s)->log().received().empty(); }, 60s)) << run.err();
  run.signal(SIGINT);
  // Keeps the two signals apart: a second SIGINT sent while the first is still pending would merge
  // with it, and the program would see only one.
  std::this_thread::sleep_for(100ms);
  run.signal(SIGINT);
  const auto pressed = std::chrono::steady_clock::now();
  EXPECT_EQ(run.wait(), 130) << run.err();
  // Far below the connection's own time-out (the bound leaves room for a loaded machine).
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 3s);
}

}  // namespace
}  // namespace interrupt_test
}  // namespace zarn::e2e
