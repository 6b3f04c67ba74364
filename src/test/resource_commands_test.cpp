// `get`, `set` and `resources` against the simulator: each payload encoding read and written, the refusals and
// their texts, and the listing in the three output modes.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <tuple>
#include <sstream>

#include <fmt/format.h>

#include "app/report.hpp"
#include "commands/get.hpp"
#include "commands/resources.hpp"
#include "commands/set.hpp"
#include "console/style.hpp"
#include "report/emit.hpp"
#include "zarn/sim/sim_device.hpp"
#include "zarn/client/message_types.hpp"

namespace zarn::cli {
namespace resource_commands_test {  // its own names in the unity unit it shares
namespace {

using sim::test::connect_sim_device;

// Gives the whole error in one line, outer message first and each inner one after a colon, as in
// "cannot encode value 'abc' for 'sim/counter': value does not match the expected type: ...". The
// tests compare this form because it shows the cause as well as the command's own text.
std::string chain(const Error& e) { return e.alternate(); }

// Copies the characters without a terminating zero, so the result compares equal to a stored
// payload that has none. JSON quotes must be part of the argument: "\"plain\"" gives seven bytes.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Counts the SET messages in the simulator's log since it started. The count is cumulative, so a
// test takes it before its refused writes and compares it afterwards; an equal count means that
// the host refused the write itself.
std::size_t sets_received(const sim::Simulator& s) {
  std::size_t n = 0;
  for (const auto& f : s.log().received()) n += f.header.msg_type == client::msg::SET;
  return n;
}

// Both directions are checked on one connection. The cases run in order on the same device, and
// the second write to sim/note replaces the first, so a write that did nothing would leave the
// earlier text and fail.
TEST(ResourceCommands, EachEncodingIsWrittenAndReadBackInItsOwnForm) {
  auto d = connect_sim_device(sim::DeviceType::Zh2);
  ASSERT_TRUE(d);
  struct Case {
    const char* path;
    const char* text;      // as typed on the command line
    const char* value;     // what get prints afterwards
    std::vector<std::uint8_t> stored;  // what the device holds, in the resource's encoding
  };
  // The varint holds seven bits a byte, lowest first, with the top bit set while more follow. For
  // 300 the low seven bits are 0x2C, sent as 0xAC, and 300 >> 7 leaves 0x02.
  const Case cases[] = {
      {"sim/counter", "300", "300", {0xAC, 0x02}},                 // postcard varint
      {"sim/note", "\"hi there\"", "\"hi there\"", bytes_of("\"hi there\"")},  // JSON text
      {"sim/note", "plain", "\"plain\"", bytes_of("\"plain\"")},    // no JSON: written as a string
      {"sim/raw", "[4,5,250]", "[4,5,250]", {4, 5, 250}},           // le_bytes: the bytes as they are
  };
  for (const Case& c : cases) {
    auto set = set_resource(*d->device, c.path, c.text);
    ASSERT_TRUE(set.has_value()) << c.path << ": " << chain(set.error());
    // The stored bytes are looked at between the set and the get. Without this, a writer and a
    // reader that shared the same wrong encoding would still agree with each other and pass.
    EXPECT_EQ(d->sim->model().resource(c.path)->value, c.stored) << c.path;
    auto got = get_resource(*d->device, c.path);
    ASSERT_TRUE(got.has_value()) << c.path << ": " << chain(got.error());
    EXPECT_EQ(got->path, c.path);
    ASSERT_TRUE(got->value.has_value()) << c.path;
    EXPECT_EQ(got->value->compact(), c.value) << c.path;
  }
}

// Three values that are refused while they are being encoded, before anything is sent. The device
// is checked at the end from two sides: the number of SETs it received and the value it still
// holds.
TEST(ResourceCommands, AValueThatDoesNotFitTheSchemaIsNeverSent) {
  auto d = connect_sim_device(sim::DeviceType::Zh2);
  ASSERT_TRUE(d);
  const std::size_t before = sets_received(*d->sim);
  struct Case {
    const char* path;
    const char* text;
    const char* error;
  };
  // Each text here is only the start of the expected error. In the last case 1 would fit a raw
  // byte but 300 is above 255, so one bad element refuses the whole list.
  const Case cases[] = {
      {"sim/counter", "abc", "cannot encode value 'abc' for 'sim/counter': value does not match the expected type"},
      // The first reading's reason (out of range) is the one reported, not the string's.
      {"sim/counter", "70000", "cannot encode value '70000' for 'sim/counter': value does not match the expected type"},
      {"sim/raw", "[1,300]", "cannot encode value '[1,300]' for 'sim/raw': value does not match the expected type"},
  };
  for (const Case& c : cases) {
    auto set = set_resource(*d->device, c.path, c.text);
    ASSERT_FALSE(set.has_value()) << c.text;
    EXPECT_TRUE(chain(set.error()).starts_with(c.error)) << chain(set.error());
    // The three messages are the command's text with value and path, the fixed "does not match"
    // text, and the reader's reason. Only the number of messages is fixed here, which leaves the
    // reader free to word its reason.
    EXPECT_EQ(set.error().chain().size(), 3u) << "the reader's own message below the fixed text: " << chain(set.error());
  }
  auto first = set_resource(*d->device, "sim/counter", "70000");
  EXPECT_NE(chain(first.error()).find("70000"), std::string::npos) << chain(first.error());
  // The second reading (the text as a JSON string) fails too, but its reason is not the one shown.
  EXPECT_EQ(chain(first.error()).find("string"), std::string::npos) << chain(first.error());
  EXPECT_EQ(sets_received(*d->sim), before) << "no SET reached the device";
  // A single zero byte is the varint for 0, the counter's value before the refused writes.
  EXPECT_EQ(d->sim->model().resource("sim/counter")->value, (std::vector<std::uint8_t>{0}));
}

// Covers two kinds of refusal: a path that is not recognized, and a known path that lacks the
// operation. The second kind lists what the path does support, so the expected texts depend on the
// access flags of the simulated device's resources.
TEST(ResourceCommands, RefusalsNameThePathAsTyped) {
  auto d = connect_sim_device(sim::DeviceType::Zh2);
  ASSERT_TRUE(d);
  const std::size_t before = sets_received(*d->sim);
  // Both helpers read error() without first testing for a value, so pass them only paths and
  // values that must be refused.
  const auto get_error = [&](std::string_view path) { return chain(get_resource(*d->device, path).error()); };
  const auto set_error = [&](std::string_view path, std::string_view v) {
    return chain(set_resource(*d->device, path, v).error());
  };
  EXPECT_EQ(get_error("no/such"), "'no/such' is not recognized; use `zarn resources` to list valid paths");
  // The checks accept the dotted form, the schema look-up does not.
  EXPECT_EQ(get_error("sim.counter"), "'sim.counter' is not recognized; use `zarn resources` to list valid paths");
  EXPECT_EQ(get_error("realtime_stream"),
            "'realtime_stream' does not support get. Supported operations: sub. Run `zarn resources` to check what "
            "each resource supports");
  EXPECT_EQ(get_error("rate/request"),
            "'rate/request' does not support get. Supported operations: set. Run `zarn resources` to check what "
            "each resource supports");
  // An unknown path is worded differently for set than for get: set says that it cannot write, and
  // gives no hint to list the valid paths.
  EXPECT_EQ(set_error("no/such", "1"), "'no/such' is not recognized by this CLI, cannot write");
  EXPECT_EQ(set_error("handedness", "1"),
            "'handedness' does not support set. Supported operations: get. Run `zarn resources` to check what each "
            "resource supports");
  EXPECT_EQ(set_error("firmware_version", "\"9.9.9\""),
            "'firmware_version' does not support set. Supported operations: get. Run `zarn resources` to check "
            "what each resource supports");
  // The same refusal is now read as data instead of text. unsupported() gives a pointer that can
  // be null, so it is asserted before the device name is read through it.
  auto refused = set_resource(*d->device, "handedness", "1");
  ASSERT_NE(refused.error().unsupported(), nullptr);
  EXPECT_EQ(refused.error().unsupported()->device, d->device->name());
  EXPECT_EQ(sets_received(*d->sim), before);
}

// Every status of the device's catalog, from the refused GET through the SDK's error kind to the command's
// message and exit code. The four refusals the SDK has a variant for are read by their code, not their text.
TEST(ResourceCommands, EachDeviceStatusReachesTheCommandAsItsSdkError) {
  auto d = connect_sim_device(sim::DeviceType::Zh2);
  ASSERT_TRUE(d);
  using K = sdk::SdkErrorKind;
  // Builds the text for a status that has no error kind of its own. The code is padded to four
  // upper-case hex digits: 10 becomes 0x000A and 20 becomes 0x0014.
  const auto internal = [](std::string_view text, int code) {
    return fmt::format("Internal error: Protocol error: Device returned error: {} (0x{:04X})", text, code);
  };
  const struct {
    std::uint16_t status;
    K kind;
    std::string text;
  } cases[] = {
      {1, K::Internal, internal("Internal error", 1)},
      {2, K::InvalidData, "Invalid data: Invalid argument"},
      {3, K::Internal, internal("Resource not found", 3)},
      {4, K::Internal, internal("Access denied", 4)},
      {5, K::Internal, internal("Timeout", 5)},
      {6, K::Internal, internal("Unsupported version", 6)},
      {7, K::Internal, internal("Session expired", 7)},
      {8, K::Internal, internal("Buffer overflow", 8)},
      {9, K::Internal, internal("Stream not found", 9)},
      {10, K::Internal, internal("Rate limit exceeded", 10)},
      {11, K::Internal, internal("Session limit exceeded", 11)},
      {12, K::DeviceBusy, "Device busy"},
      {13, K::Internal, internal("Serialization failed", 13)},
      {14, K::Internal, internal("Deserialization failed", 14)},
      {15, K::Internal, internal("Checksum error", 15)},
      {16, K::Internal, internal("Invalid magic number", 16)},
      {17, K::Internal, internal("Session not found", 17)},
      {18, K::Internal, internal("Invalid session", 18)},
      {19, K::SessionAlreadyExists, sdk::SdkError::session_already_exists().to_string()},
      {20, K::Internal, internal("Too many streams", 20)},
      {21, K::NodeOffline,
       "Node offline: the target node is not on the bus, so the request was never sent (check that the node is "
       "connected and powered; retrying will not help): Node offline"},
      // Past the catalog: the device's internal error.
      {22, K::Internal, internal("Internal error", 1)},
      {0xFFFF, K::Internal, internal("Internal error", 1)},
  };
  for (const auto& c : cases) {
    // A fresh set of faults for each status, so only the current refusal is in force. The rule
    // names GET, and it has to hold for two requests, since both the SDK call and the command
    // below ask for the same resource.
    sim::Faults f;
    sim::ReplyRule refuse;
    refuse.request_type = client::msg::GET;
    refuse.status = c.status;
    f.rules.push_back(refuse);
    d->sim->set_faults(f);

    auto sdk_error = d->device->get_raw("sim/counter");
    ASSERT_FALSE(sdk_error.has_value()) << c.status;
    EXPECT_EQ(sdk_error.error().kind, c.kind) << c.status << ": " << sdk_error.error().to_string();
    EXPECT_EQ(sdk_error.error().to_string(), c.text) << c.status;

    auto command = get_resource(*d->device, "sim/counter");
    ASSERT_FALSE(command.has_value()) << c.status;
    // The command may put its own context in front of the SDK's text, so only the end is compared.
    // The SDK error itself was compared in full above.
    EXPECT_TRUE(chain(command.error()).ends_with(c.text)) << c.status << ": " << chain(command.error());
    EXPECT_EQ(exit_code_for(command.error()), 1) << c.status;
  }
  d->sim->set_faults({});
  EXPECT_TRUE(d->device->get_raw("sim/counter").has_value()) << "the session outlives every refusal";
}

TEST(ResourceCommands, APayloadThatDoesNotDecodeNamesThePath) {
  // A record whose payload ends inside its first field.
  auto d = connect_sim_device(sim::DeviceType::Zh2, {.setup = [](sim::DeviceModel& m) {
    // Added through the setup hook, so the device already has the path when get looks it up. Get
    // access is needed too: without it the access check would refuse the path and the decoder
    // would not be reached.
    sim::Resource cut;
    cut.path = "test/cut";
    cut.resource_id = 410;
    cut.schema_id = 548;  // RateRequest
    cut.access = sim::Access::Get;
    // Read as a varint byte, 0xFF has its top bit set and promises another byte, but the payload
    // ends here.
    cut.value = {0xFF};
    EXPECT_TRUE(m.add_resource(cut));
  }});
  ASSERT_TRUE(d);
  auto got = get_resource(*d->device, "test/cut");
  ASSERT_FALSE(got.has_value());
  const auto messages = got.error().chain();
  // At least three messages: the two fixed ones compared below and the decoder's own reason, whose
  // wording is left open. The assertion also guards the indexing that follows.
  ASSERT_GE(messages.size(), 3u) << chain(got.error());
  EXPECT_EQ(messages[0], "failed to decode 'test/cut'");
  EXPECT_EQ(messages[1], "failed to parse data");
}

TEST(ResourceCommands, VirtualResourcesTheDeviceCannotServeAreErrors) {
  auto d = connect_sim_device(sim::DeviceType::Zh2);
  ASSERT_TRUE(d);
  // ZH2 virtual topics are subscribe-only: get is refused by the access check.
  auto got = get_resource(*d->device, "joint_states");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(chain(got.error()),
            "'joint_states' does not support get. Supported operations: sub. Run `zarn resources` to check what "
            "each resource supports");
  // Its fingertip information needs resources this device does not advertise: an error, never an empty success.
  auto missing = get_resource(*d->device, "fingertip/thumb/info");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(chain(missing.error()),
            "'fingertip/thumb/info' is not recognized; use `zarn resources` to list valid paths");
}

// ---- virtual parameters (the glove's SDK parameters, kept in the user's parameter file) ----

class VirtualParams : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's directory.
    // Tests within one process reuse the name, which works because TearDown removes the directory
    // after each of them.
    home_ = std::filesystem::temp_directory_path() / ("zarn-params-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    // The value is copied into a string before setenv runs, because the pointer from getenv may
    // not survive a change to that variable. An empty optional means that HOME was not set, which
    // differs from HOME set to an empty text.
    old_home_ = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    // Must happen before a test connects its device, or the parameters would be read from and
    // written to the real user's home.
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) setenv("HOME", old_home_->c_str(), 1);
    std::filesystem::remove_all(home_);
  }
  std::filesystem::path home_;
  std::optional<std::string> old_home_;
};

TEST_F(VirtualParams, WrittenThenReadBackThroughTheParameterFile) {
  // The serial number is given here and again for the second connection, so that both are the same
  // glove to the SDK. 0.25 is an exact binary fraction, so it prints the same after a trip through
  // a float.
  auto d = connect_sim_device(sim::DeviceType::Glove, {.sn = "ZG1K0200"});
  ASSERT_TRUE(d);
  const char* path = "algorithms.tactile_binary.sensitivity";
  auto set = set_resource(*d->device, path, "0.25");
  ASSERT_TRUE(set.has_value()) << chain(set.error());
  // A new connection reads the parameter file afresh.
  d.reset();
  auto again = connect_sim_device(sim::DeviceType::Glove, {.sn = "ZG1K0200"});
  ASSERT_TRUE(again);
  auto got = get_resource(*again->device, path);
  ASSERT_TRUE(got.has_value()) << chain(got.error());
  EXPECT_EQ(got->value->compact(), "0.25");
}

TEST_F(VirtualParams, MissingValuesAndUnstoredWritesAreErrors) {
  auto d = connect_sim_device(sim::DeviceType::Glove);
  ASSERT_TRUE(d);
  auto none = get_resource(*d->device, "calibration.hand_model_path");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(chain(none.error()),
            "virtual parameter 'calibration.hand_model_path' currently has no value (no default, and the stateless "
            "CLI does not persist set writes)");
  // The hand model's text lives in memory only: a CLI write of it would be lost when the command ends.
  auto unstored = set_resource(*d->device, "hand_model_content", "\"<robot/>\"");
  ASSERT_FALSE(unstored.has_value());
  EXPECT_TRUE(chain(unstored.error()).starts_with("virtual parameter 'hand_model_content' was not stored: "))
      << chain(unstored.error());
  // A virtual String needs its JSON quotes.
  auto unquoted = set_resource(*d->device, "hand_model_content", "plain");
  ASSERT_FALSE(unquoted.has_value());
  EXPECT_NE(chain(unquoted.error()).find("line 1"), std::string::npos) << chain(unquoted.error());
}

TEST(ResourceCommands, RebootHintOnlyForTheNetworkParameters) {
  // The hint repeats the path as given and ends with a newline, ready to print.
  EXPECT_EQ(reboot_hint("data_port"),
            "\U0001F4A1 'data_port' is saved but takes effect after device reboot (power-cycle the device); until then "
            "the running value stays unchanged\n");
  // The match is on the exact path: neither a longer path that starts with a network parameter nor
  // another letter case gets a hint.
  EXPECT_TRUE(reboot_hint("ip_address").has_value());
  EXPECT_FALSE(reboot_hint("data_port.x").has_value());
  EXPECT_FALSE(reboot_hint("IP_ADDRESS").has_value());
}

// ---- resources ----

std::string forms_of(const report::ResourceListReport& r) {
  // Joins the three output modes into one text, each under a "===" line, so that one golden file
  // covers a device and a difference shows which mode it is in.
  std::string out = "=== human\n" + report::human_text(r) + "\n";
  for (auto [name, mode] : {std::pair{"json", OutputMode::Json}, std::pair{"jsonl", OutputMode::Jsonl}}) {
    out += std::string("=== ") + name + "\n" + *report::json_text(r, mode) + "\n";
  }
  return out;
}

TEST(ResourceCommands, ListingGoldensInTheThreeModes) {
  // Colours are turned off and the locale is fixed, so that the text does not depend on the
  // terminal or the environment the test runs in.
  console::set_colors_for_tests(console::Stream::Stdout, false);
  setenv("LC_ALL", "C.UTF-8", 1);
  // The serial numbers are fixed because the report carries the device's name; a varying one would
  // change the text on each run.
  for (auto [type, file, sn] : {std::tuple{sim::DeviceType::Zh2, "resources_zh2.txt", "ZH2K0100"},
                                std::tuple{sim::DeviceType::Glove, "resources_zg1.txt", "ZG1K0100"}}) {
    auto d = connect_sim_device(type, {.sn = sn});
    ASSERT_TRUE(d);
    const std::string text = forms_of(build_resource_list(*d->device));
    const std::string path = std::string(ZARN_CLI_GOLDEN_DIR) + "/" + file;
    // With ZARN_UPDATE_GOLDEN set to a non-empty text the golden file is rewritten from the
    // current output. The stream is a temporary that closes at the end of its statement, so the
    // read below sees the new content and the comparison then passes; check the file's diff by
    // hand.
    if (const char* update = std::getenv("ZARN_UPDATE_GOLDEN"); update != nullptr && *update != '\0') {
      std::ofstream(path) << text;
    }
    std::ifstream in(path);
    std::stringstream golden;
    golden << in.rdbuf();
    // A golden file that cannot be opened reads as empty text, so it fails here instead of being
    // skipped.
    EXPECT_EQ(text, golden.str()) << file;
  }
}

TEST(ResourceCommands, ListingRowsFollowTheFlags) {
  auto d = connect_sim_device(sim::DeviceType::Zh2);
  ASSERT_TRUE(d);
  const auto r = build_resource_list(*d->device);
  EXPECT_EQ(r.sn, d->device->name());
  // Looks a path up among the parameter rows; the next helper does the same for topics. Having
  // both lets a test state that a path is in one list and absent from the other.
  const auto param = [&](std::string_view p) {
    return std::ranges::find(r.params, p, &report::ParamRow::path) != r.params.end();
  };
  const auto topic = [&](std::string_view p) {
    return std::ranges::find(r.topics, p, &report::TopicRow::path) != r.topics.end();
  };
  EXPECT_TRUE(param("sim/counter") && !topic("sim/counter"));
  EXPECT_TRUE(topic("realtime_stream") && !param("realtime_stream"));
  EXPECT_TRUE(topic("joint_command") && param("joint_command")) << "set and pub: listed in both";
  // The device's own rows come before the virtual ones.
  ASSERT_FALSE(r.topics.empty());
  // joint_diagnostics stands for the virtual rows here: being last shows that they were appended
  // after the device's own.
  EXPECT_EQ(r.topics.back().path, "joint_diagnostics");
}

}  // namespace
}  // namespace resource_commands_test
}  // namespace zarn::cli
