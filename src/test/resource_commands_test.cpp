// `get`, `set` and `resources` against the simulator: each payload encoding read and written, the refusals and
// their texts, and the listing in the three output modes.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <tuple>
#include <sstream>

#include "commands/get.hpp"
#include "commands/resources.hpp"
#include "commands/set.hpp"
#include "console/style.hpp"
#include "report/emit.hpp"
#include "sim_device.hpp"
#include "zarn/client/message_types.hpp"

namespace zarn::cli {
namespace {

using test::connect_sim;

std::string chain(const Error& e) { return e.alternate(); }

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::size_t sets_received(const sim::Simulator& s) {
  std::size_t n = 0;
  for (const auto& f : s.log().received()) n += f.header.msg_type == client::msg::SET;
  return n;
}

TEST(ResourceCommands, EachEncodingIsWrittenAndReadBackInItsOwnForm) {
  auto d = connect_sim(sim::DeviceType::Zh2);
  ASSERT_TRUE(d);
  struct Case {
    const char* path;
    const char* text;      // as typed on the command line
    const char* value;     // what get prints afterwards
    std::vector<std::uint8_t> stored;  // what the device holds, in the resource's encoding
  };
  const Case cases[] = {
      {"sim/counter", "300", "300", {0xAC, 0x02}},                 // postcard varint
      {"sim/note", "\"hi there\"", "\"hi there\"", bytes_of("\"hi there\"")},  // JSON text
      {"sim/note", "plain", "\"plain\"", bytes_of("\"plain\"")},    // no JSON: written as a string
      {"sim/raw", "[4,5,250]", "[4,5,250]", {4, 5, 250}},           // le_bytes: the bytes as they are
  };
  for (const Case& c : cases) {
    auto set = set_resource(*d->device, c.path, c.text);
    ASSERT_TRUE(set.has_value()) << c.path << ": " << chain(set.error());
    EXPECT_EQ(d->sim->model().resource(c.path)->value, c.stored) << c.path;
    auto got = get_resource(*d->device, c.path);
    ASSERT_TRUE(got.has_value()) << c.path << ": " << chain(got.error());
    EXPECT_EQ(got->path, c.path);
    ASSERT_TRUE(got->value.has_value()) << c.path;
    EXPECT_EQ(got->value->compact(), c.value) << c.path;
  }
}

TEST(ResourceCommands, AValueThatDoesNotFitTheSchemaIsNeverSent) {
  auto d = connect_sim(sim::DeviceType::Zh2);
  ASSERT_TRUE(d);
  const std::size_t before = sets_received(*d->sim);
  struct Case {
    const char* path;
    const char* text;
    const char* error;
  };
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
    EXPECT_EQ(set.error().chain().size(), 3u) << "the reader's own message below the fixed text: " << chain(set.error());
  }
  auto first = set_resource(*d->device, "sim/counter", "70000");
  EXPECT_NE(chain(first.error()).find("70000"), std::string::npos) << chain(first.error());
  // The second reading (the text as a JSON string) fails too, but its reason is not the one shown.
  EXPECT_EQ(chain(first.error()).find("string"), std::string::npos) << chain(first.error());
  EXPECT_EQ(sets_received(*d->sim), before) << "no SET reached the device";
  EXPECT_EQ(d->sim->model().resource("sim/counter")->value, (std::vector<std::uint8_t>{0}));
}

TEST(ResourceCommands, RefusalsNameThePathAsTyped) {
  auto d = connect_sim(sim::DeviceType::Zh2);
  ASSERT_TRUE(d);
  const std::size_t before = sets_received(*d->sim);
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
  EXPECT_EQ(set_error("no/such", "1"), "'no/such' is not recognized by this CLI, cannot write");
  EXPECT_EQ(set_error("handedness", "1"),
            "'handedness' does not support set. Supported operations: get. Run `zarn resources` to check what each "
            "resource supports");
  EXPECT_EQ(set_error("firmware_version", "\"9.9.9\""),
            "'firmware_version' does not support set. Supported operations: get. Run `zarn resources` to check "
            "what each resource supports");
  auto refused = set_resource(*d->device, "handedness", "1");
  ASSERT_NE(refused.error().unsupported(), nullptr);
  EXPECT_EQ(refused.error().unsupported()->device, d->device->name());
  EXPECT_EQ(sets_received(*d->sim), before);
}

TEST(ResourceCommands, APayloadThatDoesNotDecodeNamesThePath) {
  // A record whose payload ends inside its first field.
  auto d = connect_sim(sim::DeviceType::Zh2, sim::Handedness::Right, [](sim::DeviceModel& m) {
    sim::Resource cut;
    cut.path = "test/cut";
    cut.resource_id = 410;
    cut.schema_id = 548;  // RateRequest
    cut.access = sim::Access::Get;
    cut.value = {0xFF};
    EXPECT_TRUE(m.add_resource(cut));
  });
  ASSERT_TRUE(d);
  auto got = get_resource(*d->device, "test/cut");
  ASSERT_FALSE(got.has_value());
  const auto messages = got.error().chain();
  ASSERT_GE(messages.size(), 3u) << chain(got.error());
  EXPECT_EQ(messages[0], "failed to decode 'test/cut'");
  EXPECT_EQ(messages[1], "failed to parse data");
}

TEST(ResourceCommands, VirtualResourcesTheDeviceCannotServeAreErrors) {
  auto d = connect_sim(sim::DeviceType::Zh2);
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
    home_ = std::filesystem::temp_directory_path() / ("zarn-params-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    old_home_ = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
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
  auto d = connect_sim(sim::DeviceType::Glove, sim::Handedness::Right, {}, "ZG1K0200");
  ASSERT_TRUE(d);
  const char* path = "algorithms.tactile_binary.sensitivity";
  auto set = set_resource(*d->device, path, "0.25");
  ASSERT_TRUE(set.has_value()) << chain(set.error());
  // A new connection reads the parameter file afresh.
  d.reset();
  auto again = connect_sim(sim::DeviceType::Glove, sim::Handedness::Right, {}, "ZG1K0200");
  ASSERT_TRUE(again);
  auto got = get_resource(*again->device, path);
  ASSERT_TRUE(got.has_value()) << chain(got.error());
  EXPECT_EQ(got->value->compact(), "0.25");
}

TEST_F(VirtualParams, MissingValuesAndUnstoredWritesAreErrors) {
  auto d = connect_sim(sim::DeviceType::Glove);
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
  EXPECT_EQ(reboot_hint("data_port"),
            "\U0001F4A1 'data_port' is saved but takes effect after device reboot (power-cycle the device); until then "
            "the running value stays unchanged\n");
  EXPECT_TRUE(reboot_hint("ip_address").has_value());
  EXPECT_FALSE(reboot_hint("data_port.x").has_value());
  EXPECT_FALSE(reboot_hint("IP_ADDRESS").has_value());
}

// ---- resources ----

std::string forms_of(const report::ResourceListReport& r) {
  std::string out = "=== human\n" + report::human_text(r) + "\n";
  for (auto [name, mode] : {std::pair{"json", OutputMode::Json}, std::pair{"jsonl", OutputMode::Jsonl}}) {
    out += std::string("=== ") + name + "\n" + *report::json_text(r, mode) + "\n";
  }
  return out;
}

TEST(ResourceCommands, ListingGoldensInTheThreeModes) {
  console::set_colors_for_tests(console::Stream::Stdout, false);
  setenv("LC_ALL", "C.UTF-8", 1);
  for (auto [type, file, sn] : {std::tuple{sim::DeviceType::Zh2, "resources_zh2.txt", "ZH2K0100"},
                                std::tuple{sim::DeviceType::Glove, "resources_zg1.txt", "ZG1K0100"}}) {
    auto d = connect_sim(type, sim::Handedness::Right, {}, sn);
    ASSERT_TRUE(d);
    const std::string text = forms_of(build_resource_list(*d->device));
    const std::string path = std::string(ZARN_CLI_GOLDEN_DIR) + "/" + file;
    if (const char* update = std::getenv("ZARN_UPDATE_GOLDEN"); update != nullptr && *update != '\0') {
      std::ofstream(path) << text;
    }
    std::ifstream in(path);
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(text, golden.str()) << file;
  }
}

TEST(ResourceCommands, ListingRowsFollowTheFlags) {
  auto d = connect_sim(sim::DeviceType::Zh2);
  ASSERT_TRUE(d);
  const auto r = build_resource_list(*d->device);
  EXPECT_EQ(r.sn, d->device->name());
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
  EXPECT_EQ(r.topics.back().path, "joint_diagnostics");
}

}  // namespace
}  // namespace zarn::cli
