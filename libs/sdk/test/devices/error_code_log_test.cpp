// The device error-code logs and the ZH2 fault log: the diff and the events as tables, the texts, the file
// writer against real files and processes, and end to end against simulated gloves and hands.

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "devices/error_code_log.hpp"
#include "devices/zarn_hand_2/fault_log.hpp"
#include "glove/handler_support.hpp"
#include "log/support.hpp"
#include "manager/manager_support.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/sdk/subscription_hub/hub_client.hpp"
#include "zarn/sim/sim_device.hpp"

namespace zarn::sdk::error_codes {
namespace error_code_log_test {  // its own names in the unity unit it shares
namespace {

using namespace std::chrono_literals;
using core::schemas::HmsCodesFrame;
using core::schemas::HmsErrorCode;
namespace log = rt::log;
using K = ErrorEvent::Kind;

// Keeps only kind and pair, so the tables below compare the order and identity of events and
// ignore the other fields an event carries.
std::vector<std::pair<K, CodePair>> kinds(const std::vector<ErrorEvent>& events) {
  std::vector<std::pair<K, CodePair>> out;
  for (const auto& e : events) out.emplace_back(e.kind, e.pair);
  return out;
}

// Fields other than codes keep their defaults, so a test sets just the ones it is about.
HmsCodesFrame frame_with(std::vector<HmsErrorCode> codes) {
  HmsCodesFrame f;
  f.codes = std::move(codes);
  return f;
}

// The loop binds by reference because the address of the element itself is returned, which stays
// valid as long as the catalogue behind the span. Null means no entry matched, so callers assert
// before they dereference.
const core::HmsCodeInfo* first_code(std::span<const core::HmsCodeInfo> catalog, bool (*pick)(const core::HmsCodeInfo&)) {
  for (const auto& c : catalog) {
    if (pick(c)) return &c;
  }
  return nullptr;
}

TEST(ErrorCodeEvents, DiffsAndEvents) {
  {
    SCOPED_TRACE("an empty frame clears every active pair in (component, code) order; repeats activate once");
    ErrorCodeState s;
    // Five entries give three activations: the second {3, 0x0102} is a duplicate and {4, 0} has
    // code 0, which is no error. Activations keep the frame's order, unlike the sorted clears
    // further down.
    const auto first = glove_error_events(s, frame_with({{9, 0x0201}, {3, 0x0105}, {3, 0x0102}, {3, 0x0102}, {4, 0}}));
    EXPECT_EQ(kinds(first), (std::vector<std::pair<K, CodePair>>{{K::Attached, {0, 0}},
                                                                 {K::Activated, {9, 0x0201}},
                                                                 {K::Activated, {3, 0x0105}},
                                                                 {K::Activated, {3, 0x0102}}}));
    const auto second = glove_error_events(s, frame_with({}));
    EXPECT_EQ(kinds(second), (std::vector<std::pair<K, CodePair>>{
                                 {K::Cleared, {3, 0x0102}}, {K::Cleared, {3, 0x0105}}, {K::Cleared, {9, 0x0201}}}));
    EXPECT_TRUE(s.active.empty());
    // The empty frame counts too.
    EXPECT_EQ(s.frames, 2u);
  }
  {
    SCOPED_TRACE("64 pairs: an old pair sorting after the last stays silently; 63 pairs clear it");
    // A list as long as the limit may have been cut. The order is highest code first, then lowest
    // component, so after a last pair of 0x0100 on component 5, {30, 0x0005} could have been cut
    // off, while {2, 0x0100} would have come earlier and is really gone.
    const ActiveSet old = {{30, 0x0005}, {2, 0x0100}};
    std::vector<CodePair> pairs;
    for (std::uint16_t i = 0; i < 64; ++i) pairs.emplace_back(1, static_cast<std::uint16_t>(0x0300 + i));
    pairs.back() = {5, 0x0100};  // the last pair: code 0x0100 on component 5
    const auto cut = diff_active_codes(old, pairs, true, 64);
    EXPECT_TRUE(cut.active.contains({30, 0x0005})) << "a lower code";
    EXPECT_FALSE(cut.active.contains({2, 0x0100})) << "the same code on a lower component is cleared";
    // Of the two old pairs only {2, 0x0100} gives a clear; the one that is kept produces no change
    // at all.
    EXPECT_EQ(std::ranges::count_if(cut.changes, [](const CodeChange& c) { return !c.activated; }), 1);
    // This also takes out {5, 0x0100}. With 63 pairs the list is below the limit and counts as
    // complete, so absence now means cleared for both old pairs.
    pairs.pop_back();
    const auto whole = diff_active_codes(old, pairs, true, 64);
    EXPECT_FALSE(whole.active.contains({30, 0x0005}));
    EXPECT_EQ(std::ranges::count_if(whole.changes, [](const CodeChange& c) { return !c.activated; }), 2);
  }
  {
    SCOPED_TRACE("truncated components: a lower cleared code stays while the component still reports higher ones");
    ErrorCodeState s;
    (void)hand2_error_events(s, frame_with({{7, 0x0101}, {7, 0x0205}, {8, 0x0101}}));
    auto f = frame_with({{7, 0x0205}});
    // Truncation protects only codes below those the component still reports: 0x0101 on component
    // 7 lies below its 0x0205 and may have been cut. Component 8 is named here as well, but has no
    // code in the frame to compare with.
    f.truncated_components = {7, 8};
    EXPECT_EQ(kinds(hand2_error_events(s, f)), (std::vector<std::pair<K, CodePair>>{{K::Cleared, {8, 0x0101}}}))
        << "component 8 reports nothing, so its code is cleared";
    EXPECT_TRUE(s.active.contains({7, 0x0101}));
  }
  {
    SCOPED_TRACE("ZH2 attach: before power-off sorted stably by component, then the missed notices");
    ErrorCodeState s;
    auto f = frame_with({});
    // Component 9 lists 0x0002 before 0x0001, and the expected events keep that order; sorting by
    // the whole pair would swap them. {3, 0} carries code 0 and gives no event.
    f.before_power_off = {{9, 0x0002}, {1, 0x0007}, {9, 0x0001}, {3, 0}};
    // A count of missed entries becomes one notice, not one per entry: 2 here gives a single
    // BeforePowerOffMissed.
    f.before_power_off_missed = 2;
    f.missed = 1;
    EXPECT_EQ(kinds(hand2_error_events(s, f)),
              (std::vector<std::pair<K, CodePair>>{{K::Attached, {0, 0}},
                                                   {K::BeforePowerOff, {1, 0x0007}},
                                                   {K::BeforePowerOff, {9, 0x0002}},
                                                   {K::BeforePowerOff, {9, 0x0001}},
                                                   {K::BeforePowerOffMissed, {0, 0}},
                                                   {K::Missed, {0, 0}}}));
  }
  {
    SCOPED_TRACE("a test code enters the set silently");
    // The code is taken from the catalogue, so the test does not depend on a particular test code
    // number.
    const auto* test_code = first_code(core::glove_hms_codes(), [](const core::HmsCodeInfo& c) { return c.is_test; });
    ASSERT_NE(test_code, nullptr);
    log::Capture cap;
    ErrorCodeState s;
    const auto events = glove_error_events(s, frame_with({{4, test_code->code}}));
    emit_error_events(Family::Glove, "SN", events);
    summarize_error_events(Family::Glove, "SN", events);
    log_still_active(Family::Glove, "SN", s.active);
    EXPECT_TRUE(s.active.contains({4, test_code->code}));
    // All three outputs ran above: the state lines, the summary and the reminder. None may show
    // the code, although the active set holds it.
    for (const auto& r : cap.records()) EXPECT_EQ(r.message.find(format_error_text(Family::Glove, 4, test_code->code)), std::string::npos) << r.message;
  }
}

TEST(ErrorCodeEvents, TheReminderComesEveryTenthDecodedFrame) {
  log::Capture cap;
  ErrorCodeState s;
  // Two components share one code, so that the reminder has something to group.
  const auto good = [] {
    std::vector<std::uint8_t> out;
    core::serialize_postcard(frame_with({{20, 0x0102}, {21, 0x0102}}), out);
    return out;
  }();
  const std::vector<std::uint8_t> garbled = {0xFF, 0xFF, 0xFF};
  // The level of a reminder follows the code's catalogue entry, so both possible levels are added
  // up.
  const auto reminders = [&] { return cap.count(log::Level::Warn, kTarget, "SN still active: ") +
                                      cap.count(log::Level::Error, kTarget, "SN still active: "); };
  // Nine good frames leave the count one short of ten. If the garbled ones counted, the first of
  // them would already bring the reminder; instead it has to wait for the next good frame.
  for (int i = 0; i < 9; ++i) handle_error_code_frame(Family::Glove, "SN", s, good);
  for (int i = 0; i < 5; ++i) handle_error_code_frame(Family::Glove, "SN", s, garbled);
  EXPECT_EQ(reminders(), 0u) << "undecodable frames do not count";
  EXPECT_EQ(cap.count(log::Level::Warn, kTarget, "SN hms_codes frame decode failed (3 bytes): "), 5u);
  handle_error_code_frame(Family::Glove, "SN", s, good);
  EXPECT_EQ(reminders(), 1u);
  // The two components are merged into one "20/21" line, which is why the count above is 1 and not
  // 2.
  EXPECT_TRUE(cap.contains(code_level(code_info(Family::Glove, 0x0102)), kTarget,
                           std::string("SN still active: E-11-20/21-0102 ") +
                               std::string(code_info(Family::Glove, 0x0102)->name)));
  EXPECT_EQ(bytes_to_hand_component_names(std::vector<std::uint8_t>{1, 10}),
            (std::vector<std::string>{"thumb_cmc_flex (F0S1)", "index_tip_tactile (F1S5)"}));
  EXPECT_EQ(bytes_to_glove_component_names(std::vector<std::uint8_t>{250}), std::vector<std::string>{"Module 250"});
}

TEST(ErrorCodeTexts, Formats) {
  // Below 10^15 microseconds a value is shown as uptime, from there on as a UTC date: 10^15 us is
  // 10^9 s, which is 2001-09-09T01:46:40. Milliseconds are cut, not rounded, or the first row
  // would read 1000000000.000s. Values from 2^63 up are printed as plain microseconds.
  const std::pair<std::uint64_t, std::string_view> times[] = {
      {999'999'999'999'999ull, "uptime+999999999.999s"},
      {1'000'000'000'000'000ull, "2001-09-09T01:46:40.000Z"},
      {12'005'000, "uptime+12.005s"},
      {1ull << 63, "9223372036854775808us"},
      {~0ull, "18446744073709551615us"}};
  for (const auto& [us, text] : times) EXPECT_EQ(format_error_time(us), text) << us;
  // Nodes 1 to 25 are five per finger: finger (n - 1) / 5 and place (n - 1) % 5 + 1. Node 7 gives
  // 6 / 5 = 1 and 6 % 5 + 1 = 2, so F1S2. Node 0 is the board, and 26 falls outside the scheme and
  // gets a generic name.
  const std::pair<std::uint8_t, std::string_view> nodes[] = {
      {1, "thumb_cmc_flex (F0S1)"}, {10, "index_tip_tactile (F1S5)"}, {26, "node_26 (NODE_26)"}, {0, "sboard"},
      {7, "index_mcp_abd (F1S2)"}};
  for (const auto& [n, text] : nodes) EXPECT_EQ(hand2_node_description(n), text) << int(n);
  EXPECT_EQ(hand2_node_label(25), "F4S5");
  const std::uint8_t both[] = {20, 21};
  EXPECT_EQ(format_grouped_error_code(Family::Glove, both, 0x0102), "E-11-20/21-0102");
  EXPECT_EQ(format_error_text(Family::Glove, 20, 0x0102), "11-20-0102");
  EXPECT_EQ(glove_component_label(250), "MODULE_250");

  // An unknown code: its texts in the state line, the action with a full stop in the summary, error level.
  std::uint16_t unknown = 0x0FFF;
  while (code_info(Family::Hand2, unknown)) ++unknown;
  log::Capture cap;
  // The event is built by hand, so the texts are tested without going through a frame or the diff.
  const std::vector<ErrorEvent> events = {{.kind = K::Activated, .pair = {1, unknown}}};
  emit_error_events(Family::Hand2, "ZH2K1", events);
  summarize_error_events(Family::Hand2, "ZH2K1", events);
  const std::string code = fmt::format("{:04X}", unknown);
  // The state line goes to the target meant for the file only and the summary to the one for the
  // terminal only, so neither text appears twice in one place. With no catalogue entry to give a
  // severity, both are errors.
  EXPECT_TRUE(cap.contains(log::Level::Error, kFileOnlyTarget,
                           "ZH2K1 F0S1 state=active error=01-01-" + code +
                               "(Unknown) component_id=1 desc=Unknown device fault code cause=Cause information is "
                               "unavailable resolution=Update the SDK, or contact technical support with this code "
                               "clear_policy=Unknown"));
  EXPECT_TRUE(cap.contains(log::Level::Error, kTerminalOnlyTarget,
                           "ZH2K1 {thumb_cmc_flex (F0S1)} Unknown device fault code (E-01-01-" + code +
                               "). Update the SDK, or contact technical support with this code."));
}

// Opens the file anew on each call, so pollers see what has been appended since. A file that does
// not exist yet reads as an empty string, which lets a wait start before the writer has created
// it.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ErrorCodeFile, RotationAtTheLimitAndWholeLinesFromTwoProcesses) {
  sdk::log::test::TempDir dir;
  const auto file = dir.path() / "logs" / "error_codes.log";
  // The limit is 50 MiB, 52'428'800 bytes. The file starts 100 bytes short of it, so a line of 100
  // bytes fills it exactly and stays, while 101 would go one byte over and rotates first.
  for (const std::size_t line : {100u, 101u}) {
    std::filesystem::create_directories(file.parent_path());
    // Clears what an earlier round rotated, so that the check below speaks for this round alone.
    std::filesystem::remove(file.string() + ".1");
    { std::ofstream(file, std::ios::trunc); }
    std::filesystem::resize_file(file, 52'428'700);  // sparse
    // The newline counts towards the length, hence line - 1 characters before it.
    append_error_code_line(file, std::string(line - 1, 'x') + "\n");
    const bool rotated = std::filesystem::exists(file.string() + ".1");
    EXPECT_EQ(rotated, line == 101) << line;
    // After a rotation the new file holds just this line, so the line that triggers it is neither
    // lost nor split.
    EXPECT_EQ(std::filesystem::file_size(file), rotated ? line : 52'428'700 + line);
  }

  std::filesystem::remove(file);
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    // Real processes are needed here: a mutex inside one process could not keep these two writers
    // apart.
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      for (int i = 0; i < 300; ++i) append_error_code_line(file, std::string(500, static_cast<char>('a' + c)) + "\n");
      // Leaves without running exit handlers or static destructors, and keeps the child from going
      // on into the parent's checks and the tests that follow.
      _exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
  }
  std::istringstream lines(slurp(file));
  int count = 0;
  for (std::string l; std::getline(lines, l); ++count) {
    // The length is asserted first because the next line reads l[0]. A line mixing 'a' and 'b'
    // would mean that the two processes' writes had interleaved.
    ASSERT_EQ(l.size(), 500u);
    EXPECT_EQ(l, std::string(500, l[0]));
  }
  // Two children with 300 lines each. At 501 bytes a line that is about 300 kB, far below the
  // limit, so no line can have moved to a rotated file.
  EXPECT_EQ(count, 600);
}

TEST(ErrorCodeFile, AFullQueueDropsLinesAndNeverWaits) {
  sdk::log::test::TempDir home;
  // Must come before error_codes_file(), whose path follows HOME; the log then lands in the
  // temporary directory.
  sdk::log::test::ScopedEnv env("HOME", home.path().string());
  const auto file = error_codes_file();
  std::filesystem::create_directories(file.parent_path());
  // The writer takes this lock file before it writes. A flock belongs to the open file
  // description, so holding it here blocks the writer even though it runs in the same process.
  const int lock = ::open((file.string() + ".lock").c_str(), O_CREAT | O_WRONLY, 0666);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  std::size_t first_dropped = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 1; i <= 300 && first_dropped == 0; ++i) {
    if (!emit_error_code_line(false, log::Level::Debug, fmt::format("line {}", i))) first_dropped = i;
  }
  // The lock is still held at this point, so the time bound shows that callers do not wait for the
  // writer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  // 256 wait in the queue; the writer may already hold one more, stuck on the lock.
  EXPECT_GE(first_dropped, 257u);
  EXPECT_LE(first_dropped, 258u);
  ::flock(lock, LOCK_UN);
  ::close(lock);
  EXPECT_TRUE(glove::wait_for([&] { return slurp(file).find("] line 256\n") != std::string::npos; }));
  EXPECT_NE(slurp(file).find(" DEBUG zarn_sdk] line 1\n"), std::string::npos);
}

// ---- End to end ----------------------------------------------------------------------------------------

std::vector<std::uint8_t> bytes_of(const auto& v) {
  std::vector<std::uint8_t> out;
  core::serialize_postcard(v, out);
  return out;
}

TEST(ErrorCodeSim, AGloveWithHistoryAndACodeThatComesAndGoes) {
  sdk::log::test::TempDir home;
  sdk::log::test::ScopedEnv env("HOME", home.path().string());
  core::schemas::HmsErrorHistory history;
  // The last of the three times, 3'000'000 us, is the one that must come out as
  // last_cleared=uptime+3.000s at the end of the test.
  history.entries.push_back({20, 0x0102, false, 3, 1'000'000, 2'000'000, 3'000'000});
  auto sim = test::start_sim("ZG1K0911", sim::DeviceType::Glove, [&](sim::DeviceModel& m) {
    ASSERT_TRUE(sim::add_health_codes(m, 20, bytes_of(history)));
  });
  ASSERT_TRUE(sim);
  test::ManagerUnderTest t({sim.get()});
  auto dev = t.manager->connect_target(ConnectTarget::by_address(sim->udp_address()), "glove", test::quick());
  ASSERT_TRUE(dev) << dev.error().to_string();
  const auto file = error_codes_file();
  // Each step waits for its line before the model changes again. Without that, the code could be
  // set and cleared between two frames and never be seen as active.
  ASSERT_TRUE(glove::wait_for([&] { return slurp(file).find("error-code stream attached") != std::string::npos; }));
  ASSERT_TRUE(sim::set_health_codes(sim->model(), bytes_of(frame_with({{20, 0x0102}}))));
  ASSERT_TRUE(glove::wait_for([&] { return slurp(file).find("state=active") != std::string::npos; }));
  ASSERT_TRUE(sim::set_health_codes(sim->model(), bytes_of(frame_with({}))));
  ASSERT_TRUE(glove::wait_for([&] { return slurp(file).find("state=cleared") != std::string::npos; }));

  const std::string text = slurp(file);
  // A text that is not found gives npos, the largest value, so it fails as the left side of a
  // comparison.
  const auto at = [&](std::string_view s) { return text.find(s); };
  EXPECT_LT(at("ZG1K0911 error-code stream attached power_on_s=0"), at("state=history error=11-20-0102("));
  EXPECT_LT(at("state=history"), at("state=active error=11-20-0102("));
  EXPECT_LT(at("state=active"), at("state=cleared error=11-20-0102("));
  // Level names are padded to five characters, so WARN is followed by two spaces and ERROR by one.
  const auto level = code_level(code_info(Family::Glove, 0x0102)) == log::Level::Warn ? " WARN  " : " ERROR ";
  for (const auto& [needle, lvl] : {std::pair<std::string_view, std::string>{"stream attached", " INFO  "},
                                    {"state=history", " INFO  "},
                                    {"state=active", level},
                                    {"state=cleared", " INFO  "}}) {
    // On the file's first line rfind finds no newline and returns npos; adding 1 wraps to 0, which
    // is the start of that line.
    const auto line_start = text.rfind('\n', at(needle)) + 1;
    const std::string line = text.substr(line_start, at(needle) - line_start);
    EXPECT_TRUE(line.starts_with("[")) << line;
    EXPECT_NE(line.find(lvl + "zarn_sdk] ZG1K0911 "), std::string::npos) << line;
  }
  EXPECT_NE(at("last_cleared=uptime+3.000s"), std::string::npos);
}

TEST(ErrorCodeSim, AZh2WithCodesBeforePowerOff) {
  sdk::log::test::TempDir home;
  sdk::log::test::ScopedEnv env("HOME", home.path().string());
  auto f = frame_with({});
  f.power_on_total_s = 7200;
  f.fault_rising = true;
  f.before_power_off = {{3, 0x0105}};
  auto sim = test::start_sim("ZH2K0912", sim::DeviceType::Zh2, [&](sim::DeviceModel& m) {
    ASSERT_TRUE(sim::add_health_codes(m, 20));
    ASSERT_TRUE(sim::set_health_codes(m, bytes_of(f)));
  });
  ASSERT_TRUE(sim);
  test::ManagerUnderTest t({sim.get()});
  auto dev = t.manager->connect_target(ConnectTarget::by_address(sim->udp_address()), "hand", test::quick());
  ASSERT_TRUE(dev) << dev.error().to_string();
  const auto file = error_codes_file();
  // The attach line is written before this one, so a single read after the wait holds both.
  ASSERT_TRUE(glove::wait_for([&] { return slurp(file).find("state=active_before_power_off") != std::string::npos; }));
  const std::string text = slurp(file);
  EXPECT_NE(text.find("zarn_sdk] ZH2K0912 error-code stream attached power_on_total_s=7200 power_on_s=0 "
                      "fault_free_sec=0 fault_rising=true last_fall_s=0\n"),
            std::string::npos)
      << text;
  // Node 3 is F0S3 by the five-per-finger rule.
  EXPECT_NE(text.find("zarn_sdk] ZH2K0912 F0S3 state=active_before_power_off error=01-03-0105("), std::string::npos)
      << text;
}

// ---- The ZH2 fault log ---------------------------------------------------------------------------------

core::schemas::JointDiagnosticsEntry entry(std::uint8_t nid, std::uint16_t code) {
  core::schemas::JointDiagnosticsEntry e;
  e.nid = nid;
  e.error_code_current = code;
  return e;
}

TEST(Zh2FaultLog, ChangesBetweenFrames) {
  using zh2::kFaultLogTarget;
  const auto* warning = first_code(core::hand_hms_codes(), [](const core::HmsCodeInfo& c) { return c.severity == "Warning"; });
  const auto* error = first_code(core::hand_hms_codes(), [](const core::HmsCodeInfo& c) { return c.severity != "Warning"; });
  ASSERT_TRUE(warning && error);
  // Each call starts with a fresh state and feeds the frames in order, so a case covers its whole
  // history. Records for other targets are left out of the result.
  const auto run = [](std::vector<std::vector<core::schemas::JointDiagnosticsEntry>> frames) {
    log::Capture cap;
    zh2::JointFaultState state;
    for (const auto& f : frames) zh2::log_joint_faults("SN", f, state);
    std::vector<log::Record> out;
    for (auto& r : cap.records()) {
      if (r.target == kFaultLogTarget) out.push_back(r);
    }
    return out;
  };
  {
    SCOPED_TRACE("a fault changing to another, an absent joint, ignored nodes, the later entry, code 0 first");
    // The second frame adds one record, for thumb_S1. Joint 3 is absent, which is no recovery;
    // nodes 0, 26 and every fifth one are ignored; and of the two entries for node 2 the later, 0,
    // counts, so nothing changed there.
    const auto records = run({{entry(1, 0x0105), entry(2, 0), entry(3, 0x0105)},
                              {entry(1, 0x0203), entry(5, 0x0101), entry(10, 1), entry(15, 1), entry(20, 1),
                               entry(25, 1), entry(0, 1), entry(26, 1), entry(2, 0x0101), entry(2, 0)}});
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(records[0].message.starts_with("SN thumb_S1 error=0x0105(")) << records[0].message;
    EXPECT_TRUE(records[1].message.starts_with("SN thumb_S3 error=0x0105(")) << records[1].message;
    // Going from one fault straight to another logs the new one only, with no recovery line
    // between them.
    EXPECT_TRUE(records[2].message.starts_with("SN thumb_S1 error=0x0203(")) << records[2].message;
  }
  {
    SCOPED_TRACE("levels and texts");
    // The second frame names joint 6 alone, so joints 7 and 24 stay as they were: three faults and
    // one recovery make four records.
    const auto records = run({{entry(6, warning->code), entry(7, error->code), entry(24, 0x0FFF)}, {entry(6, 0)}});
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].message,
              fmt::format("SN index_S1 error=0x{:04X}({}) desc={} cause={} resolution={} clear_policy={}",
                          warning->code, warning->name, warning->title_en, warning->description_en,
                          warning->action_en, warning->clear_policy));
    EXPECT_EQ(records[1].level, log::Level::Error);
    EXPECT_EQ(records[2].level, log::Level::Error);
    // The resolution for an unknown code is worded differently from the one in the error-code log
    // above, so the two texts are checked separately.
    EXPECT_EQ(records[2].message,
              "SN pinky_S4 error=0x0FFF(Unknown) desc=Unknown device fault code cause=Cause information is "
              "unavailable resolution=Check the device error-code reference or contact technical support with this "
              "code clear_policy=Unknown");
    EXPECT_EQ(records[3].level, log::Level::Info);
    // The frame that ends the fault carries code 0; the code named here comes from the remembered
    // state.
    EXPECT_EQ(records[3].message, fmt::format("SN index_S1 recovered error=0x{:04X}({})", warning->code, warning->name));
  }
}

TEST(Zh2FaultLog, ThroughTheDiagnosticsHandlerOverTheSimulator) {
  auto d = sim::test::connect_sim_device(sim::DeviceType::Zh2);
  ASSERT_TRUE(d);
  log::Capture cap;
  const auto& hub = subscription_hub();
  auto sub = hub->subscribe_virtual_untyped(d->device->name(), "joint_diagnostics", hub_client_for(d->client));
  ASSERT_TRUE(sub);
  const std::string sn = d->client->serial_number();
  const auto saw = [&](std::string_view text) { return cap.count(log::Level::Error, zh2::kFaultLogTarget, text) +
                                                       cap.count(log::Level::Warn, zh2::kFaultLogTarget, text) +
                                                       cap.count(log::Level::Info, zh2::kFaultLogTarget, text); };
  // Uses received messages as the clock instead of sleeping: fifty receives mean that the stream
  // has moved on. Their content does not matter.
  const auto drain = [&] {
    for (int i = 0; i < 50; ++i) (void)sub->receiver.blocking_recv();
  };
  // Lets the stream run without a fault first, so that the code set next arrives as a change.
  drain();
  d->sim->model().set_joint_error_code(1, 0x0105);
  drain();
  drain();
  // Many frames repeat the fault during the two drains, yet it is logged once.
  EXPECT_EQ(saw(sn + " thumb_S1 error=0x0105("), 1u);
  d->sim->model().set_joint_error_code(1, 0);
  drain();
  drain();
  EXPECT_EQ(saw(sn + " thumb_S1 recovered error=0x0105("), 1u);
  hub->release_virtual(d->device->name(), "joint_diagnostics", sub->stale.get());
}

}  // namespace
}  // namespace error_code_log_test
}  // namespace zarn::sdk::error_codes
