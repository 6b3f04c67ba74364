// `zarn logs export` run in process against simulated devices found by the loopback scan: a temporary HOME with
// calibration runs and a managed recording, a log directory with planted secrets, a glove and a ZH2 whose flash
// log carries secrets too. The bundles are read from outside: `unzip`, and python's zipfile and json.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <zarn/nlohmann_json.hpp>

#include "commands/logs/export/export.hpp"
#include "commands/logs/sources.hpp"
#include "loopback_server.hpp"
#include "test/sim_devices.hpp"
#include "zarn/testkit/wait.hpp"
#include "zarn/doctor/collector/network.hpp"
#include "zarn/doctor/log/discovery.hpp"
#include "zarn/sim/device_model.hpp"
#include "zarn/sim/flash_log.hpp"

namespace zarn::cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// One secret of each form the redaction knows, each holding a unique marker that must not reach the bundle.
const std::vector<std::pair<std::string, std::string>> kSecrets = {
    {"token eyJhbGciOi.MkJwtBody.MkJwtSig", "MkJwtBody"},
    {"Authorization: Bearer MkBearer0123456789", "MkBearer0123"},
    {"license=MkLicense123", "MkLicense123"},
    {"password=MkPassword123", "MkPassword123"},
    {"api_key=MkApiKey123", "MkApiKey123"},
    {"refresh_token=MkToken123", "MkToken123"},
    {"key AKIAMKCLOUDKEY123456 used", "MKCLOUDKEY"},
    {"-----BEGIN RSA PRIVATE KEY-----\nMkPrivateKey123\n-----END RSA PRIVATE KEY-----", "MkPrivateKey123"},
    {"fetch https://bob:MkUrlPass123@example.invalid/x", "MkUrlPass123"},
    {"Authorization: Basic MkAuthBasic123", "MkAuthBasic123"},
    {"client_secret=MkSecret123", "MkSecret123"},
    {"auth_token=MkAuthToken123 x_token: MkXToken123", "Token123"},
    {"\"db_password\": \"MkDbPass123\"", "MkDbPass123"},
    {"mailed mk.person+x@example.org", "mk.person"},
};
constexpr const char* kUser = "zarnmarkuser";

std::string run_shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int s = ::pclose(p);
    if (status) *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  }
  return out;
}

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The home, the log directory and the look-up server of the whole process: the redaction reads this host's
// home and login names once.
struct World : ::testing::Environment {
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zarn-export-test-XXXXXX").string();
    home = ::mkdtemp(pattern.data());
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("USER", kUser, 1);
    ::setenv("LOGNAME", kUser, 1);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ::setenv("ZARN_LOGS_DIR", (home / "logs").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    fs::create_directories(home / "run");
    server = std::make_unique<zarn::test::net::LoopbackServer>();
    ::setenv("ZARN_RELEASE_API_URL", server->base().c_str(), 1);
    ::setenv("ZARN_PACKAGE_INDEX_URL", server->base().c_str(), 1);
    ::setenv("ZARN_RELEASE_ORG", "test-org", 1);
  }
  void TearDown() override {
    server.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  fs::path home;
  std::unique_ptr<zarn::test::net::LoopbackServer> server;
};
World* world = static_cast<World*>(::testing::AddGlobalTestEnvironment(new World));

std::string today() { return zarn::doctor::format_log_date(logs::local_today()); }

std::unique_ptr<sim::Simulator> start(sim::DeviceType type, std::string sn, std::vector<std::string> flash_faults = {}) {
  sim::SimOptions o;
  o.identity.type = type;
  o.identity.sn = std::move(sn);
  o.discovery_port = 0;
  auto s = sim::Simulator::start(std::move(o));
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  if (!s) return nullptr;
  if (type == sim::DeviceType::Zh2) {
    std::vector<sim::FlashLogEntry> entries;
    std::uint64_t ts = 1000;
    for (const auto& [secret, marker] : kSecrets) entries.push_back({ts++, 2, "app::net", "sent " + secret});
    entries.push_back({ts++, 3, "app::" + std::string(kUser), "user=" + std::string(kUser)});
    auto log = sim::fit_flash_log((*s)->model(), {.image = sim::encode_flash_log(entries)});
    EXPECT_TRUE(log);
    EXPECT_TRUE(sim::fit_hand_history((*s)->model(), true));
    for (const auto& f : flash_faults) EXPECT_EQ((*log)->apply(f), "ok");
  }
  return std::move(*s);
}

struct ExportRun {
  CommandResult result;
  Json report;
  std::string err;
};

ExportRun run_export(test::SimDevices& d, logs::ExportArgs args, const logs::ExportSeams& seams = {}) {
  CommandEnv env;
  env.output_mode = OutputMode::Json;
  env.devices = &d.manager;
  logs::ExportSeams s = seams;
  s.diagnosis.telemetry = false;
  s.diagnosis.software_budget = std::chrono::seconds(3);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto r = logs::export_support_bundle(env, args, s);
  const std::string text = testing::internal::GetCapturedStdout();
  ExportRun run{std::move(r), {}, testing::internal::GetCapturedStderr()};
  if (!text.empty()) run.report = Json::parse(text);
  return run;
}

class LogsExport : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    out_ = world->home / ("out-" + std::to_string(rd()));
    fs::create_directories(out_);
    std::error_code ec;
    fs::remove_all(world->home / "logs", ec);
    fs::remove_all(world->home / ".zarn", ec);
    fs::create_directories(logs_dir());
  }
  // Text logs of today (secrets, the home path and the user name inside), an old one, and a dump.
  void plant_logs() {
    std::string text = "start in " + world->home.string() + "/work by " + kUser + "\n";
    for (const auto& [secret, marker] : kSecrets) text += "line " + secret + "\n";
    put(logs_dir() / ("sdk_" + today() + ".log"), text);
    put(logs_dir() / ("cli_" + today() + ".jsonl"), "{\"msg\":\"password=MkPassword123\"}\n");
    put(logs_dir() / "sdk_2001-01-01.log", "old\n");
    put(logs_dir() / ("device_" + today() + ".bin"), std::string("\x01\x02password=raw\x00", 15));
  }
  // A calibration run of today, one that fails on a file (its error quotes HOME), and a managed recording.
  void plant_runs() {
    const fs::path root = world->home / ".zarn" / "calibration" / "recordings";
    const auto manifest = [&](const std::string& id, const std::string& full, std::string source = "zarn_cli") {
      return Json{{"schema_version", 2}, {"calibration_type", "hand_model"}, {"run_id", id}, {"source", source},
                  {"status", "completed"}, {"started_at", today() + "T08:00:00Z"},
                  {"privacy", {{"redacted", false}, {"data_class", "raw_motion_data"}}},
                  {"full_recording", {{"file", full}}}}
          .dump();
    };
    put(root / "run-a" / "manifest.json", manifest("run-a", "full.mcap"));
    put(root / "run-a" / "full.mcap", "raw");
    put(root / "run-b" / "manifest.json", manifest("run-b", "gone.mcap"));
    put(root / "run-c" / "manifest.json", manifest("run-c", "full.mcap", world->home.string() + "/tool"));
    const fs::path rec = world->home / ".zarn" / "recordings" / "rec-1";
    put(rec / "manifest.json", R"({"schema_version":1,"run_id":"rec-1","status":"completed",)"
                               R"("recording":{"complete":true,"file":"rec.mcap"}})");
    put(rec / "rec.mcap", "mcap");
  }
  fs::path logs_dir() const { return world->home / "logs"; }
  fs::path bundle_of(const Json& report) const { return report["output_path"].get<std::string>(); }
  std::vector<std::string> entries(const fs::path& zip) const {
    const std::string out = run_shell("python3 -c \"import zipfile,sys; print('\\n'.join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))\" '" + zip.string() + "'");
    std::vector<std::string> names;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) names.push_back(line);
    return names;
  }
  // The built binary's `logs export --jsonl` into out_, in a process group of its own (the signal goes to the whole
  // group), its temporary directories in `tmp`, its standard error into `err`.
  pid_t start_export_in_group(const fs::path& tmp, const fs::path& err) const {
    fs::create_directories(tmp);
    const std::string cmd = "exec env TMPDIR='" + tmp.string() + "' ZARN_NO_UPDATE_CHECK=1 ZARN_TELEMETRY_DISABLE=1 " +
                            std::string(ZARN_BINARY) + " logs export --jsonl --output '" + out_.string() +
                            "/' >/dev/null 2>'" + err.string() + "'";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }
  // Ctrl+C to the export's group, which is to end with 130 within `bound`; past it the process is ended.
  static void expect_ctrl_c_ends_with_130(pid_t pid, std::chrono::seconds bound) {
    ::kill(-pid, SIGINT);
    int status = 0;
    const bool ended = testkit::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, bound);
    if (!ended) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "still running " << bound.count() << " s after Ctrl+C";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 130);
  }
  // What an interrupted export leaves: its line on standard error, and nothing in `tmp` nor a bundle in out_.
  void expect_stopped_cleanly(const fs::path& tmp, const fs::path& err, const std::string& line) const {
    std::ifstream in(err);
    const std::string said{std::istreambuf_iterator<char>(in), {}};
    EXPECT_NE(said.find(line), std::string::npos) << said;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path().filename().string());
    for (const auto& e : fs::directory_iterator(out_)) {
      if (e.path().extension() == ".zip") left.push_back(e.path().filename().string());
    }
    EXPECT_TRUE(left.empty()) << left.front();
  }
  fs::path out_;
};

TEST_F(LogsExport, WholeBundleFromOutside) {
  plant_logs();
  plant_runs();
  auto glove = start(sim::DeviceType::Glove, "ZG1J0081");
  auto hand = start(sim::DeviceType::Zh2, "ZH2K0081");
  ASSERT_TRUE(glove && hand);
  test::SimDevices d({glove.get(), hand.get()});
  auto run = run_export(d, {.days = 1, .source = {}, .with_dump = true, .output = out_ / "", .recordings = {"rec-1"}});
  ASSERT_TRUE(run.result) << run.result.error().alternate() << run.err;
  const Json& r = run.report;
  EXPECT_EQ(r["text_sources"], Json::parse(R"(["sdk","verude","stderr","cli"])"));
  EXPECT_EQ(r["discovered"], 2);
  EXPECT_EQ(r["selected"], 3);
  EXPECT_EQ(r["exported"], 3);
  EXPECT_EQ(r["device_snapshots"], 1);
  EXPECT_EQ(r["flash_logs"], 1);
  EXPECT_EQ(r["recordings"], 1);
  EXPECT_EQ(r["snapshot_status"], "ok");
  EXPECT_EQ(r["logs_summary"], "ok");
  EXPECT_EQ(r["date_range"], today() + " .. " + today());
  // The calibration run whose file is missing and the one whose source quotes HOME are the failures: exit code 1.
  EXPECT_EQ(*run.result, 1);
  EXPECT_EQ(r["failures"], 2);
  EXPECT_EQ(r["diagnosis_summary"], "ok");
  const fs::path zip = bundle_of(r);
  ASSERT_TRUE(fs::exists(zip)) << r.dump(2);
  EXPECT_EQ(zip.parent_path(), out_);

  int status = -1;
  run_shell("unzip -tq '" + zip.string() + "' 2>&1", &status);
  EXPECT_EQ(status, 0);
  auto names = entries(zip);
  std::vector<std::string> devices;
  for (auto it = names.begin(); it != names.end();) {
    if (it->starts_with("devices/")) {
      devices.push_back(*it);
      it = names.erase(it);
    } else {
      ++it;
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "calibration-recordings/run-a/full.mcap", "calibration-recordings/run-a/manifest.json",
                       "calibration-recordings/run-b/manifest.json", "doctor_diagnosis.json", "host_snapshot.json",
                       "logs/" + today() + "/cli_" + today() + ".jsonl",
                       "logs/" + today() + "/device_" + today() + ".bin",
                       "logs/" + today() + "/sdk_" + today() + ".log", "manifest.json",
                       "recordings/rec-1/manifest.json", "recordings/rec-1/rec.mcap"}));
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_TRUE(devices[0].starts_with("devices/ZH2K0081_") && devices[0].ends_with("_device.json")) << devices[0];
  EXPECT_TRUE(devices[1].ends_with("_flash.jsonl")) << devices[1];

  // The dump arrives byte for byte.
  EXPECT_EQ(run_shell("unzip -p '" + zip.string() + "' logs/" + today() + "/device_" + today() + ".bin"),
            std::string("\x01\x02password=raw\x00", 15));

  // Keys in the records' order, failures in the export's order, read with python's json.
  const std::string keys = run_shell(
      "unzip -p '" + zip.string() + "' manifest.json | python3 -c \"import json,sys; "
      "m=json.load(sys.stdin, object_pairs_hook=lambda p: p); d=dict(m); "
      "print(','.join(k for k,_ in m)); print(','.join(k for k,_ in d['collections'])); "
      "print(','.join(dict(f)['stage'] for f in d['failures'])); print(dict(d['failures'][1])['error'])\"");
  EXPECT_EQ(keys,
            "schema_version,env_id,exported_at,date_range,log_sources,collections,failures\n"
            "host_snapshot,doctor_diagnosis,text_and_dump_bin_log,device_snapshots,flash_logs,calibration_recordings,"
            "recordings\ncalibration_copy,calibration_manifest\nunsupported calibration source ~/tool\n")
      << r.dump(2) << run_shell("unzip -p '" + zip.string() + "' manifest.json");

  // No planted secret, no home path and no user name anywhere in the bundle but the raw recordings.
  std::string markers;
  for (const auto& [secret, marker] : kSecrets) markers += marker + "\n";
  markers += world->home.string() + "\n" + kUser + "\n";
  put(out_ / "markers", markers);
  const std::string found =
      run_shell("unzip -p '" + zip.string() + "' -x 'recordings/*' 'calibration-recordings/*' | grep -a -F -f '" +
                (out_ / "markers").string() + "'");
  EXPECT_EQ(found, "");
  // The same search finds every marker in what was planted.
  const std::string planted = run_shell("cat '" + logs_dir().string() + "'/* | grep -a -o -F -f '" +
                                        (out_ / "markers").string() + "' | sort -u | wc -l");
  EXPECT_EQ(std::stoul(planted), kSecrets.size() + 2);

  // The host snapshot is masked like the rest: this host's loopback address is no longer readable.
  const std::string host = run_shell("unzip -p '" + zip.string() + "' host_snapshot.json");
  EXPECT_EQ(host.find("127.0.0.1"), std::string::npos) << host;
  EXPECT_NE(host.find("\"<ipv4>/8\""), std::string::npos) << host;
}

// The keys that name a secret, in every way one is written: each word with what may come before and after it
// (camelCase and dashes too), after "=" or ":", as a JSON member, inside a JSON string, in a query; and the
// addresses of both families in their forms. Each value is a marker that must be in no entry of the bundle.
struct Planted {
  std::string text;    // the line or value as planted
  std::string marker;  // what must not reach the bundle
};
std::vector<Planted> secret_table() {
  std::vector<Planted> out;
  const std::vector<std::string> words = {"secret", "password", "passwd", "token", "session", "credential", "key"};
  const std::vector<std::pair<std::string, std::string>> around = {
      {"", ""}, {"aws_", "_access"}, {"x-", "-id"}, {"my", "Hash"}, {"DB_", ""}};
  int n = 0;
  for (const auto& word : words) {
    for (const auto& [before, after] : around) {
      // "key" counts only at the end of the name.
      if (word == "key" && !after.empty()) continue;
      std::string name = before + word + (word == "key" ? "" : after);
      if (before == "my") name = before + std::string(1, static_cast<char>(std::toupper(word[0]))) + word.substr(1) +
                                 (word == "key" ? "" : after);
      const auto marker = [&] { return "MkTbl" + std::to_string(n++) + "v"; };
      std::string m = marker();
      out.push_back({name + "=" + m, m});
      m = marker();
      out.push_back({name + ": " + m, m});
      m = marker();
      out.push_back({"\"" + name + "\": \"" + m + " and more\"", m});
      m = marker();
      out.push_back({"{\\\"" + name + "\\\":\\\"" + m + "\\\"}", m});
      m = marker();
      out.push_back({"https://api.example.invalid/cb?state=1&" + name + "=" + m + "&next=2", m});
    }
  }
  for (const std::string address :
       {"10.1.2.3", "192.168.77.9/24", "2001:db8::42", "2001:db8:0:0:1:0:0:1", "2001:0db8:85a3:0000:0000:8a2e:0370:7334",
        "fd00::2/64", "fd12:3456:789a::1", "fe80::1234:5678", "fe80::fc:ff:fe00:1/64", "fe80::a00:27ff:fe4e:66a1%eth0",
        "::ffff:10.9.8.7"}) {
    out.push_back({"peer " + address + " up", address.substr(0, address.find_first_of("/%"))});
  }
  return out;
}

TEST_F(LogsExport, TheRedactionTableLeavesNoPlantedValueInAnyEntry) {
  const auto table = secret_table();
  std::string text_log, jsonl;
  for (const auto& p : table) {
    text_log += "line " + p.text + "\n";
    jsonl += Json{{"msg", "got " + p.text}}.dump() + "\n";
  }
  // The JSON members by their keys, as the records of the CLI's log hold them.
  jsonl += R"({"sessionId":"MkJsonSession1","passwordHash":"MkJsonHash1","apiKey":97531864,"nested":{"refresh_token":"MkJsonTok1"}})"
           "\n";
  put(logs_dir() / ("sdk_" + today() + ".log"), text_log);
  put(logs_dir() / ("cli_" + today() + ".jsonl"), jsonl);
  logs::ExportSeams seams;
  seams.host_snapshot = [&] {
    zarn::doctor::HostSnapshot snapshot;
    zarn::doctor::NetFact nic{.interface = "eth0", .mac_address = "02:00:00:00:00:01"};
    for (const auto& p : table) nic.addresses.push_back(p.text);
    snapshot.networks.push_back(std::move(nic));
    return snapshot;
  };
  test::SimDevices d({});
  auto run = run_export(d, {.days = 1, .source = {}, .with_dump = false, .output = out_ / "t.zip", .recordings = {}},
                        seams);
  ASSERT_TRUE(run.result) << run.result.error().alternate() << run.err;

  std::string markers;
  for (const auto& p : table) markers += p.marker + "\n";
  for (const char* m : {"MkJsonSession1", "MkJsonHash1", "97531864", "MkJsonTok1"}) markers += std::string(m) + "\n";
  // This host's own IPv6 addresses, which the diagnosis lists, are planted by the host itself.
  for (const auto& nic : zarn::doctor::collect_network_interfaces()) {
    for (const auto& a : nic.addresses) {
      if (a.find(':') != std::string::npos && !a.starts_with("::1/")) markers += a.substr(0, a.find('/')) + "\n";
    }
  }
  put(out_ / "markers", markers);
  // Every entry read with python's zipfile; what it prints is each marker found and where.
  const std::string found = run_shell(
      "python3 -c \"import sys, zipfile\nms=[m for m in open(sys.argv[2]).read().split('\\n') if m]\n"
      "z=zipfile.ZipFile(sys.argv[1])\nfor n in z.namelist():\n  b=z.read(n).decode('utf-8','replace')\n"
      "  for m in ms:\n    if m in b: print(n, m)\nprint(len(z.namelist()), 'entries,', len(ms), 'markers')\" '" +
      (out_ / "t.zip").string() + "' '" + (out_ / "markers").string() + "'");
  EXPECT_EQ(found, "5 entries, " + std::to_string(std::count(markers.begin(), markers.end(), '\n')) + " markers\n");
  // The entries it read are the whole bundle, and the markers are all in what was planted.
  const std::string names = run_shell("python3 -c \"import sys, zipfile; print(' '.join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))\" '" +
                                      (out_ / "t.zip").string() + "'");
  EXPECT_EQ(names, "doctor_diagnosis.json host_snapshot.json logs/" + today() + "/cli_" + today() + ".jsonl logs/" +
                       today() + "/sdk_" + today() + ".log manifest.json\n");
  const std::string planted = run_shell("cat '" + logs_dir().string() + "'/* | grep -a -o -F -f '" +
                                        (out_ / "markers").string() + "' | sort -u | wc -l");
  EXPECT_GE(std::stoul(planted), table.size());
  // What the bundle says in their place.
  const std::string host = run_shell("unzip -p '" + (out_ / "t.zip").string() + "' host_snapshot.json");
  EXPECT_NE(host.find("\"peer <ipv6>/64 up\""), std::string::npos) << host;
  EXPECT_NE(host.find("\"aws_session_access: <session>\""), std::string::npos) << host;
  const std::string cli = run_shell("unzip -p '" + (out_ / "t.zip").string() + "' logs/" + today() + "/cli_" + today() + ".jsonl");
  EXPECT_NE(cli.find(R"({"sessionId":"<session>","passwordHash":"<password>")"), std::string::npos)
      << cli;
}

TEST_F(LogsExport, FlashFailureKeepsTheSnapshot) {
  auto hand = start(sim::DeviceType::Zh2, "ZH2K0082", {"head-len=19"});
  ASSERT_TRUE(hand);
  test::SimDevices d({hand.get()});
  auto run = run_export(d, {.days = 1, .source = {}, .with_dump = false, .output = out_ / "b.zip", .recordings = {}});
  ASSERT_TRUE(run.result) << run.result.error().alternate();
  EXPECT_EQ(*run.result, 1);
  EXPECT_EQ(run.report["device_snapshots"], 1);
  EXPECT_EQ(run.report["flash_logs"], 0);
  EXPECT_EQ(run.report["diagnosis_summary"], "completed (with failures)");
  EXPECT_EQ(run.report["output_path"], (out_ / "b.zip").string());
  const Json manifest = Json::parse(run_shell("unzip -p '" + (out_ / "b.zip").string() + "' manifest.json"));
  ASSERT_GE(manifest["failures"].size(), 1u);
  EXPECT_EQ(manifest["failures"][0]["stage"], "flash");
  EXPECT_TRUE(manifest["failures"][0]["path"].is_null());
  EXPECT_TRUE(manifest["failures"][0]["error"].get<std::string>().starts_with("device ZH2K0082: ")) << manifest.dump(2);
}

TEST_F(LogsExport, NothingToExportStillMakesABundle) {
  test::SimDevices d({});
  auto run = run_export(d, {.days = 1, .source = {" SDK ", "sdk"}, .with_dump = false, .output = out_ / "new" / "",
                            .recordings = {}});
  ASSERT_TRUE(run.result) << run.result.error().alternate();
  EXPECT_EQ(*run.result, 0) << run.report.dump(2);
  EXPECT_EQ(run.report["diagnosis_summary"], "skipped (no device found)");
  EXPECT_EQ(run.report["logs_summary"], "skipped (no log files exported)");
  EXPECT_EQ(run.report["text_sources"], Json::parse(R"(["sdk"])"));
  EXPECT_TRUE(run.report["warnings"].empty());
  const fs::path zip = bundle_of(run.report);
  EXPECT_EQ(zip.parent_path(), out_ / "new");
  EXPECT_EQ(entries(zip), (std::vector<std::string>{"doctor_diagnosis.json", "host_snapshot.json", "manifest.json"}));
  const Json manifest = Json::parse(run_shell("unzip -p '" + zip.string() + "' manifest.json"));
  EXPECT_EQ(manifest["log_sources"], Json::parse(R"(["sdk"])"));
  EXPECT_FALSE(manifest["collections"].contains("recordings"));

  const auto refused = run_export(d, {.days = 1, .source = {"device"}, .with_dump = false, .output = out_,
                                      .recordings = {}});
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error().alternate(),
            "`--source device` is not supported; use `--with-dump` for device dump files");
}

TEST_F(LogsExport, SizeWarningHostFailuresAndTwoBundlesInOneDirectory) {
  test::SimDevices d({});
  const logs::ExportArgs args{.days = 1, .source = {}, .with_dump = false, .output = out_, .recordings = {}};
  struct Case {
    std::uint64_t size;
    bool warned;
  };
  for (const Case c : {Case{314'572'800, false}, Case{314'572'801, true}}) {
    logs::ExportSeams seams;
    seams.checked_size = [&](std::uint64_t) { return c.size; };
    const auto run = run_export(d, args, seams);
    ASSERT_TRUE(run.result);
    EXPECT_EQ(*run.result, 0);
    EXPECT_EQ(run.report["warnings"].size(), c.warned ? 1u : 0u) << c.size;
    if (c.warned) {
      EXPECT_EQ(run.report["warnings"][0], "bundle exceeds 300 MB — consider using --days to narrow the range");
    }
  }
  // Every export into the directory kept its own bundle, whether or not two fell into one second.
  std::size_t bundles = 0;
  for (const auto& e : fs::directory_iterator(out_)) bundles += e.path().extension() == ".zip";
  EXPECT_EQ(bundles, 2u);

  logs::ExportSeams failing;
  failing.host_snapshot = [] {
    auto s = zarn::doctor::HostSnapshot{};
    s.metadata.failures.push_back({.source = "networks", .error = "injected"});
    return s;
  };
  const auto run = run_export(d, args, failing);
  ASSERT_TRUE(run.result);
  EXPECT_EQ(*run.result, 0);
  EXPECT_EQ(run.report["snapshot_status"], "completed (with failures)");
  EXPECT_TRUE(run.report["output_path"].get<std::string>().find("zarn-logs-unknown-") != std::string::npos);
}

// A glove whose checks cannot run (its connection has no SDK handle, as some routes give) is the manifest's
// "device_diagnosis" failure, not a connect failure.
struct GloveWithoutSdk final : device::ConnectedDevice {
  std::string serial_number() const override { return "ZG1J0089"; }
  std::uint8_t device_type_code() const override { return 1; }
};
struct OneGloveWithoutSdk final : device::DeviceManager {
  std::expected<std::vector<device::ScannedDevice>, sdk::SdkError> aggregate_scan() override {
    return std::vector<device::ScannedDevice>{{.sn = "ZG1J0089", .address = "127.0.0.1:9", .usb_port = {},
                                               .ip = "127.0.0.1", .transport = client::TransportKind::Udp}};
  }
  std::expected<device::DeviceHandle, sdk::SdkError> connect_target(const device::ConnectTarget&, std::string_view,
                                                                    const std::optional<device::ConnectOptions>&) override {
    return std::make_shared<GloveWithoutSdk>();
  }
  std::expected<void, sdk::SdkError> disconnect_device(const device::DeviceHandle&) override { return {}; }
  std::expected<void, sdk::SdkError> disconnect_by_name(std::string_view) override { return {}; }
};

TEST_F(LogsExport, GloveChecksThatCannotRunAreTheDevicesDiagnosisFailure) {
  OneGloveWithoutSdk manager;
  CommandEnv env;
  env.output_mode = OutputMode::Json;
  env.devices = &manager;
  logs::ExportSeams seams;
  seams.diagnosis.telemetry = false;
  seams.diagnosis.software_budget = std::chrono::seconds(3);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const auto r = logs::export_support_bundle(
      env, {.days = 1, .source = {}, .with_dump = false, .output = out_ / "g.zip", .recordings = {}}, seams);
  const Json report = Json::parse(testing::internal::GetCapturedStdout());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().alternate() << err;
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(report["diagnosis_summary"], "completed (with failures)");
  const Json manifest = Json::parse(run_shell("unzip -p '" + (out_ / "g.zip").string() + "' manifest.json"));
  ASSERT_EQ(manifest["failures"].size(), 1u) << manifest.dump(2);
  EXPECT_EQ(manifest["failures"][0]["stage"], "device_diagnosis");
  EXPECT_EQ(manifest["failures"][0]["error"], "device ZG1J0089: the connected device has no SDK handle");
}

// The cases below run only inside the namespaces tests/netns/with-devices.sh makes (a suite named *Netns).
class LogsExportNetns : public LogsExport {};

// The built binary with its real broadcast scan, between the namespaces tests/netns/with-devices.sh makes: a
// glove and a ZH2, the report in three modes, and the bundle read from outside.
TEST_F(LogsExportNetns, BinaryInNetworkNamespaces) {
  if (std::getenv("ZARN_NETNS_DEVICE_IPS") == nullptr) GTEST_SKIP() << "run by tests/netns/with-devices.sh";
  plant_logs();
  plant_runs();
  const std::string zarn = "ZARN_NO_UPDATE_CHECK=1 ZARN_TELEMETRY_DISABLE=1 " + std::string(ZARN_BINARY);
  const auto export_in = [&](const std::string& mode, const fs::path& dir, int& status) {
    return run_shell(zarn + " logs export " + mode + " --with-dump --recording rec-1 --output '" + dir.string() +
                         "/' 2>/dev/null",
                     &status);
  };
  int status = -1;
  const std::string jsonl = export_in("--jsonl", out_ / "jsonl", status);
  EXPECT_EQ(status, 1);  // the calibration run with a missing file and the one whose source quotes HOME
  ASSERT_EQ(std::count(jsonl.begin(), jsonl.end(), '\n'), 1) << jsonl;
  const Json r = Json::parse(jsonl);
  EXPECT_EQ(r["device_snapshots"], 1) << jsonl;
  EXPECT_EQ(r["flash_logs"], 1);
  EXPECT_EQ(r["failures"], 2);
  const fs::path zip = bundle_of(r);
  run_shell("unzip -tq '" + zip.string() + "' 2>&1", &status);
  EXPECT_EQ(status, 0);
  std::size_t device_files = 0;
  for (const auto& name : entries(zip)) device_files += name.starts_with("devices/ZH2K0009_");
  EXPECT_EQ(device_files, 2u);

  const std::string json = export_in("--json", out_ / "json", status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(Json::parse(json)["flash_logs"], 1);
  EXPECT_NE(json.find("\n  \"log_directory\": "), std::string::npos) << json;

  const std::string human = export_in("", out_ / "human", status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(human.find("\nLog directory: " + logs_dir().string() + "\n"), std::string::npos) << human;
  EXPECT_NE(human.find("Device state: 1 snapshot(s), 1 flash log(s)\n"), std::string::npos) << human;
  EXPECT_NE(human.find("Recordings: 1 run(s), raw data (not redacted)\n"), std::string::npos) << human;
  EXPECT_NE(human.find("2 failures: see manifest.json for details\n"), std::string::npos) << human;
  EXPECT_NE(human.find("\nOutput: " + (out_ / "human").string() + "/zarn-logs-"), std::string::npos) << human;
}

// Ctrl+C while the hand's flash log is read slowly: the process leaves with 130 and neither a staging directory
// nor a bundle is left behind.
TEST_F(LogsExportNetns, InterruptLeavesNothingBehind) {
  if (std::getenv("ZARN_NETNS_DEVICE_IPS") == nullptr) GTEST_SKIP() << "run by tests/netns/with-devices.sh";
  plant_logs();
  const fs::path tmp = out_ / "tmp";
  const pid_t pid = start_export_in_group(tmp, out_ / "stderr");
  ASSERT_GE(pid, 0);
  // Wait for the device step: the staging directory holds "devices" once the hand's files are under way.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool in_device_step = false;
  while (!in_device_step && std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : fs::directory_iterator(tmp)) {
      std::error_code ec;
      if (e.path().filename().string().starts_with("zarn-support-bundle-") && fs::exists(e.path() / "devices", ec)) {
        in_device_step = true;
      }
    }
    if (!in_device_step) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(in_device_step);
  ::kill(-pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 130);
  expect_stopped_cleanly(tmp, out_ / "stderr",
                         "logs export interrupted while reading ZH2K0010; left undone: the devices, the calibration "
                         "runs, the recordings, the bundle; no bundle was written and the staging files are removed\n");
}

// Ctrl+C while a 1 GiB log (sparse: made at once) is copied and redacted: the export stops within moments, says
// what it left undone, and leaves neither the export's nor the log export's staging, nor a bundle.
TEST_F(LogsExportNetns, InterruptAmidAHugeLogLeavesNothingBehind) {
  if (std::getenv("ZARN_NETNS_DEVICE_IPS") == nullptr) GTEST_SKIP() << "run by tests/netns/with-devices.sh";
  const fs::path huge = logs_dir() / ("sdk_" + today() + ".log");
  put(huge, "password=MkPassword123\n");
  fs::resize_file(huge, std::uint64_t{1} << 30);
  const fs::path tmp = out_ / "tmp";
  const fs::path err = out_ / "stderr";
  const pid_t pid = start_export_in_group(tmp, err);
  ASSERT_GE(pid, 0);
  // The log export's own staging ("zarn-logs-XXXXXX") holds the copy of the log once it is under way.
  const auto copying = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp, ec)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with("zarn-logs-") || name.starts_with("zarn-logs-export")) continue;
      for (const auto& f : fs::directory_iterator(e.path(), ec)) {
        if (f.is_regular_file(ec) && f.file_size(ec) > 0) return true;
      }
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!copying() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(copying());
  // Copying and redacting the whole log would take much longer.
  ASSERT_NO_FATAL_FAILURE(expect_ctrl_c_ends_with_130(pid, std::chrono::seconds(5)));
  expect_stopped_cleanly(tmp, err,
                         "logs export interrupted while exporting the text logs; left undone: the text logs, the "
                         "diagnosis, the devices, the calibration runs, the recordings, the bundle; no bundle was "
                         "written and the staging files are removed\n");
}

// Ctrl+C while the checkup collects the frames of a glove whose streams stay dead (the collection would wait 30 s):
// the export ends within moments, says what it left undone, leaves nothing staged, and closes the glove's session
// (its frame log, which the test empties first, shows the subscription, then the close).
TEST_F(LogsExportNetns, CtrlCAmidTheDiagnosisFrameCollection) {
  const char* frame_log = std::getenv("ZARN_TEST_FRAME_LOG");
  if (std::getenv("ZARN_NETNS_DEVICE_IPS") == nullptr || frame_log == nullptr) {
    GTEST_SKIP() << "run by tests/netns/with-devices.sh with a frame log";
  }
  plant_logs();
  fs::resize_file(frame_log, 0);
  const auto received = [&] {
    std::ifstream in(frame_log);
    return std::string{std::istreambuf_iterator<char>(in), {}};
  };
  const auto subscribed = [&] { return received().find(" type=0x32 ") != std::string::npos; };
  const fs::path tmp = out_ / "tmp";
  const fs::path err = out_ / "stderr";
  const pid_t pid = start_export_in_group(tmp, err);
  ASSERT_GE(pid, 0);
  ASSERT_TRUE(testkit::wait_until(subscribed, std::chrono::seconds(60)));
  ASSERT_NO_FATAL_FAILURE(expect_ctrl_c_ends_with_130(pid, std::chrono::seconds(3)));
  expect_stopped_cleanly(tmp, err,
                         "logs export interrupted while running the diagnosis; left undone: the diagnosis, the "
                         "devices, the calibration runs, the recordings, the bundle; no bundle was written and the "
                         "staging files are removed\n");
  const auto closed = [&] {
    const std::string frames = received();
    return frames.find(" type=0x06 ", frames.find(" type=0x32 ")) != std::string::npos;
  };
  EXPECT_TRUE(testkit::wait_until(closed, std::chrono::seconds(5))) << received();
}

TEST(BundlePath, DefaultNamesAreNeverReplacedAndGivenPathsAre) {
  std::string pattern = (fs::temp_directory_path() / "zarn-bundle-path-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  const auto named = logs::resolve_bundle_output_path(dir, "zarn-logs-x-1.zip");
  ASSERT_TRUE(named && named->default_name);
  EXPECT_EQ(*logs::claim_bundle_path(*named), dir / "zarn-logs-x-1.zip");
  EXPECT_EQ(*logs::claim_bundle_path(*named), dir / "zarn-logs-x-1-2.zip");
  EXPECT_EQ(*logs::claim_bundle_path(*named), dir / "zarn-logs-x-1-3.zip");
  const auto given = logs::resolve_bundle_output_path(dir / "b.zip", "zarn-logs-x-1.zip");
  ASSERT_TRUE(given);
  EXPECT_FALSE(given->default_name);
  EXPECT_EQ(given->path, dir / "b.zip");
  EXPECT_EQ(logs::resolve_bundle_output_path(fs::path("missing/"), "n.zip")->path, fs::path("missing/") / "n.zip");
  zarn::doctor::HostSnapshot s;
  EXPECT_EQ(logs::bundle_env_id(s), "unknown");
  s.system.machine_id = "";
  EXPECT_EQ(logs::bundle_env_id(s), "unknown");
  s.system.machine_id = "0123456789abcdef";
  EXPECT_EQ(logs::bundle_env_id(s), "012345");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zarn::cli
